#include "internal/base/sys/address_space.h"

#include <cerrno>
#include <cstdio>

#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "internal/base/sys/internal.h"
#include "internal/base/text/format.h"

namespace tevu::base::sys {

#ifdef __linux__

Result<void> LimitAddressSpace(uint64_t headroom) {
  // The first field of statm is the size of every mapping, in pages: what
  // the limit counts. A sanitizer's reserved shadow is part of it, so the
  // limit is taken from there rather than from zero.
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) {
    return text::Errorf("limit address space: read /proc/self/statm: %s",
                        internal::ErrnoReason(errno));
  }
  unsigned long long pages = 0;
  const int read = std::fscanf(statm, "%llu", &pages);
  std::fclose(statm);
  if (read != 1) return Error::New("limit address space: /proc/self/statm holds no size");
  const long page = sysconf(_SC_PAGESIZE);
  rlimit lim{};
  if (getrlimit(RLIMIT_AS, &lim) != 0) {
    return text::Errorf("limit address space: %s", internal::ErrnoReason(errno));
  }
  rlim_t want = static_cast<rlim_t>(pages) * static_cast<rlim_t>(page) + headroom;
  if (lim.rlim_max != RLIM_INFINITY && want > lim.rlim_max) want = lim.rlim_max;
  lim.rlim_cur = want;
  if (setrlimit(RLIMIT_AS, &lim) != 0) {
    return text::Errorf("limit address space: %s", internal::ErrnoReason(errno));
  }
  return {};
}

#else

Result<void> LimitAddressSpace(uint64_t) {
  return Error::New("limit address space: not supported on this system");
}

#endif

}  // namespace tevu::base::sys
