// The standard streams a process is started with, made sure of before it
// opens anything.
//
//   if (tevu::base::fs::OpenMissingStandardStreams() != 0) return 2;
#ifndef TEVU_INTERNAL_BASE_FS_STD_STREAMS_H_
#define TEVU_INTERNAL_BASE_FS_STD_STREAMS_H_

namespace tevu::base::fs {

// Makes sure descriptors 0, 1 and 2 are open: each one a starter left
// closed is opened on the null device ("/dev/null", on Windows "NUL"), for
// reading only, so that the next file the program opens cannot take the
// place of standard output and receive what is printed, and a write to a
// stream that was closed fails as it would on a full device. Call it first
// in main, before anything is opened. Returns 0, or the errno value of the
// open that failed (the streams opened before it stay open).
[[nodiscard]] int OpenMissingStandardStreams();

}  // namespace tevu::base::fs

#endif  // TEVU_INTERNAL_BASE_FS_STD_STREAMS_H_
