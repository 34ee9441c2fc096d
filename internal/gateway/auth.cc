#include "internal/gateway/auth.h"

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/secret/secret.h"

namespace tevu::gateway {

const base::Error& ErrUnauthenticated() {
  static const base::Error e = base::Error::New("gateway: caller is not authenticated");
  return e;
}

base::Result<HMACTokenAuthenticator> NewHMACTokenAuthenticator(std::string key) {
  if (key.size() < kMinAuthenticatorKeyBytes) {
    return base::Error::New("gateway: authenticator key must be at least 32 bytes");
  }
  return HMACTokenAuthenticator(std::move(key));
}

std::string HMACTokenAuthenticator::Mac(std::string_view tenant, std::string_view actor) const {
  std::string message;
  message.reserve(tenant.size() + 1 + actor.size());
  message.append(tenant);
  message.push_back('\x1f');
  message.append(actor);
  return base::encoding::HexEncode(base::crypto::HmacSha256(key_, message));
}

std::string HMACTokenAuthenticator::Token(std::string_view tenant, std::string_view actor) const {
  std::string token;
  token.append(tenant).append(":").append(actor).append(":").append(Mac(tenant, actor));
  return token;
}

base::Result<Caller> HMACTokenAuthenticator::Authenticate(std::string_view token) const {
  const size_t first = token.find(':');
  if (first == std::string_view::npos) return ErrUnauthenticated();
  const size_t second = token.find(':', first + 1);
  if (second == std::string_view::npos) return ErrUnauthenticated();
  if (token.find(':', second + 1) != std::string_view::npos) return ErrUnauthenticated();
  const std::string_view tenant = token.substr(0, first);
  const std::string_view actor = token.substr(first + 1, second - first - 1);
  const std::string_view mac = token.substr(second + 1);
  if (tenant.empty() || actor.empty()) return ErrUnauthenticated();
  // ConstantTimeEqual examines every byte; a length mismatch leaks only the
  // length, which is fixed and public.
  if (!base::crypto::ConstantTimeEqual(mac, Mac(tenant, actor))) return ErrUnauthenticated();
  return Caller{.tenant_id = std::string(tenant), .actor_id = std::string(actor)};
}

namespace {

bool HasBearerScheme(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  if (authorization.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = authorization[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

std::string TokenFromRequest(std::string_view authorization, std::string_view fallback) {
  if (HasBearerScheme(authorization)) {
    return std::string(base::text::TrimSpace(authorization.substr(7)));
  }
  return std::string(base::text::TrimSpace(fallback));
}

base::Result<std::string> LoadAuthenticatorKey(std::string_view path) {
  base::Result<std::string> stored = secret::ReadGuardedFile(path);
  if (!stored) return stored.error();
  const std::string_view trimmed = base::text::TrimSpace(*stored);
  if (base::Result<std::string> decoded = base::encoding::Base64Decode(trimmed);
      decoded && decoded->size() >= kMinAuthenticatorKeyBytes) {
    return *std::move(decoded);
  }
  if (trimmed.empty()) return base::text::Errorf("gateway: key at %s is empty", path);
  if (stored->size() >= kMinAuthenticatorKeyBytes) return *std::move(stored);
  return base::text::Errorf(
      "gateway: key at %s is neither base64 of at least 32 bytes nor 32 raw bytes (got %d bytes)",
      path, stored->size());
}

}  // namespace tevu::gateway
