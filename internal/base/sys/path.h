// Paths the operating system resolves: the canonical form of an existing
// path, the running program's own file, its arguments and the mode of its
// standard streams.
//
//   std::string real;
//   if (int err = RealPath("build/../README.md", real); err != 0) {
//     return fs::PathError("lstat", "build/../README.md", err);
//   }
//
// On Windows paths are UTF-8 here and wide strings at the system calls;
// the results use backslashes, carry a drive letter (or a \\server\share
// prefix) and never the \\?\ prefix.
#ifndef TEVU_INTERNAL_BASE_SYS_PATH_H_
#define TEVU_INTERNAL_BASE_SYS_PATH_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"

namespace tevu::base::sys {

#ifdef _WIN32
// The separator between the directories of PATH.
inline constexpr char kPathListSeparator = ';';
// What a program's file name ends with.
inline constexpr std::string_view kExecutableSuffix = ".exe";
// Whether the system marks programs with execute bits in the file mode;
// Windows knows a program by its name instead.
inline constexpr bool kHasExecuteBits = false;
#else
inline constexpr char kPathListSeparator = ':';
inline constexpr std::string_view kExecutableSuffix = "";
inline constexpr bool kHasExecuteBits = true;
#endif

// The absolute path of the existing file or directory `path` with every
// symbolic link, "." and ".." resolved (realpath(3); on Windows the final
// path of the opened file). Returns 0 and sets `out`, or an errno value
// and leaves `out` alone: ENOENT when a component or a link's target is
// missing, ENOTDIR, EACCES, ELOOP, ENAMETOOLONG, EINVAL (a path Windows
// cannot spell, such as invalid UTF-8), or EIO for any other failure.
[[nodiscard]] int RealPath(const std::string& path, std::string& out);

// The absolute path of the running executable (/proc/self/exe;
// GetModuleFileNameW on Windows), or the empty text when the system does
// not say.
std::string ExecutablePath();

// The running program's arguments, its own name first, exactly as its
// starter gave them: argv on Linux; on Windows the wide command line split
// by the system's rules (CommandLineToArgvW) and each argument converted to
// UTF-8, since the argv a Windows program receives went through the ANSI code
// page and lost what that page cannot spell. Fails when an argument is not
// valid UTF-16 (an unpaired surrogate).
[[nodiscard]] Result<std::vector<std::string>> ProgramArguments(int argc, char** argv);

// Makes standard input, output and error carry bytes unchanged, as they do
// on Linux: on Windows the C runtime otherwise writes "\r\n" for "\n" and
// ends input at a ^Z. Call it first in main, before anything is read or
// written. Nothing to do on Linux.
void UseBinaryStandardStreams();

}  // namespace tevu::base::sys

#endif  // TEVU_INTERNAL_BASE_SYS_PATH_H_
