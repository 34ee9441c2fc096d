// A limit on this process's address space, for a test that must show what a
// program does when memory is short (a container's limit, `ulimit -v`).
//
//   if (!base::sys::LimitAddressSpace(size_t{1} << 30)) GTEST_SKIP();
//   ... an allocation past the headroom now fails (std::bad_alloc).
#ifndef TEVU_INTERNAL_BASE_SYS_ADDRESS_SPACE_H_
#define TEVU_INTERNAL_BASE_SYS_ADDRESS_SPACE_H_

#include <cstdint>

#include "internal/base/errors/errors.h"

namespace tevu::base::sys {

// Limits the address space of this process to what it has mapped now plus
// `headroom` bytes (never above the system's hard limit), so that a later
// allocation beyond it fails while what runs now goes on running. It lasts
// for the life of the process and its children inherit it. Fails with
// "limit address space: not supported on this system" where the system
// offers no such limit (Windows), or with the system's reason.
[[nodiscard]] Result<void> LimitAddressSpace(uint64_t headroom);

}  // namespace tevu::base::sys

#endif  // TEVU_INTERNAL_BASE_SYS_ADDRESS_SPACE_H_
