#include "internal/identity/ports.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/base/encoding/base64.h"
#include "internal/base/sys/socket.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/identity/errors.h"

namespace tevu::identity {

using base::text::Errorf;

base::Result<void> AssertedIdentity::Validate() const {
  if (base::text::TrimSpace(subject).empty()) {
    return Errorf("%w: an asserted identity carries no subject", ErrCredential());
  }
  if (subject.size() > kMaxSubjectBytes) {
    return Errorf("%w: subject is %d bytes, the bound is %d", ErrInvalid(),
                  static_cast<int64_t>(subject.size()), static_cast<int64_t>(kMaxSubjectBytes));
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    if (base::text::TrimSpace(groups[i]).empty()) {
      return Errorf("%w: group at index %d is empty", ErrInvalid(), static_cast<int64_t>(i));
    }
  }
  return base::Ok();
}

namespace {

// `data` as raw DEFLATE (no zlib or gzip framing) at the default level.
base::Result<std::string> RawDeflate(std::string_view data) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      rc != Z_OK) {
    return Errorf("zlib: deflateInit2 failed with code %d", static_cast<int64_t>(rc));
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t n = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) {
    return Errorf("zlib: deflate failed with code %d", static_cast<int64_t>(rc));
  }
  out.resize(n);
  return out;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  const std::vector<uint8_t> ip = base::sys::ParseIP(host);
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() != 16) return false;
  // ::1, or an IPv4 loopback address mapped into IPv6 (::ffff:127.x.y.z).
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(ip.begin(), ip.end(), kLoopback)) return true;
  return std::equal(ip.begin(), ip.begin() + 12, kMapped) && ip[12] == 127;
}

base::Result<void> CheckIssuerTransport(const base::url::Url& u, bool allow_insecure) {
  if (u.scheme == "https") return base::Ok();
  if (u.scheme == "http") {
    if (allow_insecure || IsLoopbackHost(u.Hostname())) return base::Ok();
    return Errorf(
        "%w: issuer %q is plain http; an ID token read over plaintext can be rewritten in transit",
        ErrInvalid(), u.Redacted());
  }
  return Errorf("%w: issuer scheme %q is neither https nor http", ErrInvalid(), u.scheme);
}

base::Result<std::string> AuthnRequest::RedirectURL() const {
  if (base::text::TrimSpace(destination).empty()) {
    return Errorf(
        "%w: no identity provider single sign-on URL is configured, so a request cannot be "
        "redirected anywhere",
        ErrNotConfigured());
  }
  base::Result<std::string> deflated = RawDeflate(xml);
  if (!deflated) {
    return Errorf("%w: a request could not be compressed: %v", ErrInvalid(), deflated.error());
  }
  base::url::Values params{{"SAMLRequest", {base::encoding::Base64Encode(*deflated)}}};
  if (!relay_state.empty()) params["RelayState"] = {relay_state};
  base::Result<base::url::Url> u = base::url::Parse(destination);
  if (!u) return Errorf("%w: single sign-on URL %q is not a URL", ErrInvalid(), destination);
  u->raw_query = base::url::EncodeQuery(params);
  return u->String();
}

}  // namespace tevu::identity
