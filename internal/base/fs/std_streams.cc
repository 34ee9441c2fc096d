#include "internal/base/fs/std_streams.h"

#include <cerrno>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tevu::base::fs {

#ifdef _WIN32

int OpenMissingStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // A descriptor the starter gave no handle answers -1 or -2 here.
    if (_get_osfhandle(fd) >= 0) continue;
    const int null = _open("NUL", _O_RDONLY | _O_BINARY);
    if (null < 0) return errno;
    if (null != fd) {
      const int moved = _dup2(null, fd);
      _close(null);
      if (moved != 0) return errno;
    }
  }
  return 0;
}

#else

int OpenMissingStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself when those below it are
    // open, which the loop has made sure of.
    int null = -1;
    do {
      null = ::open("/dev/null", O_RDONLY);
    } while (null < 0 && errno == EINTR);
    if (null < 0) return errno;
    if (null != fd) {
      const bool moved = ::dup2(null, fd) == fd;
      const int err = errno;
      ::close(null);
      if (!moved) return err;
    }
  }
  return 0;
}

#endif

}  // namespace tevu::base::fs
