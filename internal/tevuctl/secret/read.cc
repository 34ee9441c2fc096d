/*
 * Reads a credential from a stream into a buffer the caller owns, with a size cap, and strips one
 * line ending.
 */
#include <istream>

#include "internal/base/crypto/crypto.h"
#include "internal/base/text/format.h"
#include "internal/tevuctl/secret/secret.h"

namespace tevu::tevuctl::secret {

void TrimOneTrailingNewline(std::string& value) {
  if (!value.empty() && value.back() == '\n') value.pop_back();
  if (!value.empty() && value.back() == '\r') value.pop_back();
}

base::Result<void> ReadSecretStdin(std::istream& in, std::string& out) {
  constexpr size_t kLimit = kMaxCredentialBytes + 1;
  std::string chunk(64 * 1024, '\0');
  secret::WipeOnExit wipe_chunk(chunk);
  out.reserve(kLimit);  // one buffer: growing it would leave copies behind
  while (out.size() < kLimit && in) {
    in.read(chunk.data(),
            static_cast<std::streamsize>(std::min(chunk.size(), kLimit - out.size())));
    out.append(chunk.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return base::Error::New("read standard input: input/output error");
  // Size is judged before trimming: 1048576 bytes plus a line feed make 1048577 and are refused,
  // although the value alone would fit.
  if (out.size() >= kLimit) {
    return base::text::Errorf("credential exceeds %d bytes; refusing to store a truncated prefix",
                              kMaxCredentialBytes);
  }
  TrimOneTrailingNewline(out);
  return base::Ok();
}

}  // namespace tevu::tevuctl::secret
