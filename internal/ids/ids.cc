#include "internal/ids/ids.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/sys/process.h"

namespace tevu::ids {
namespace {

std::atomic<uint64_t> counter{0};

// Six bytes for the random part. When the system source fails, the bytes are
// derived from the process id, a monotonic reading and the full counter value,
// which still keeps identifiers apart across processes and within this one.
std::string RandomPart(uint64_t n) {
  base::Result<std::string> r = base::crypto::RandomBytes(6);
  if (r.has_value()) return *std::move(r);
  char seed[64];
  int len = std::snprintf(
      seed, sizeof seed, "%ld/%lld/%llu", static_cast<long>(base::sys::ProcessId()),
      static_cast<long long>(std::chrono::steady_clock::now().time_since_epoch().count()),
      static_cast<unsigned long long>(n));
  return base::crypto::Sha256(std::string_view(seed, static_cast<size_t>(len))).substr(0, 6);
}

}  // namespace

std::string New(std::string_view prefix) {
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string random = RandomPart(n);
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  char digits[48];
  std::snprintf(digits, sizeof digits, "%013llx%04x", static_cast<unsigned long long>(ms),
                static_cast<unsigned>(n & 0xffff));
  std::string id(prefix);
  id += '_';
  id += digits;
  id += base::encoding::HexEncode(random);
  return id;
}

std::string Deterministic(std::string_view prefix, const std::vector<std::string>& parts) {
  base::crypto::Sha256Hasher h;
  h.Update(prefix);
  for (const std::string& part : parts) {
    h.Update(std::string_view("\x1f", 1));
    h.Update(part);
  }
  std::string id(prefix);
  id += '_';
  id += base::encoding::HexEncode(h.Final()).substr(0, 16);
  return id;
}

}  // namespace tevu::ids
