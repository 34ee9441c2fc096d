// A directory source read from a SCIM 2.0 service: every user and every
// group, page by page, with a bearer token. It only reads.
//
//   auto src = NewSCIM(SCIMConfig{.base_url = "https://dir.example.com/scim/v2",
//                                 .token = token, .transport = &curl});
//   Result<std::vector<Human>> people = (*src)->Users(ctx);
//
// A read is bounded: at most kSCIMMaxPages pages per resource, at most 1000
// resources asked for per page, at most 1 MiB read per answer, a time limit
// per request (15 seconds unless configured). Redirects follow the pinned
// redirect rule. Nothing is retried. A source answers the whole directory or
// an error: any page, decoding or conversion failure refuses the read.
// Unreachable services and non-200 answers wrap ErrCredential; malformed
// answers and the page ceiling ErrInvalid.
//
// Holds no state that changes after it is built; safe for concurrent use
// when its transport is.
#ifndef TEVU_INTERNAL_IDENTITY_SCIM_H_
#define TEVU_INTERNAL_IDENTITY_SCIM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/base/time/duration.h"
#include "internal/identity/ports.h"
#include "internal/identity/redirect.h"

namespace tevu::identity {

inline constexpr int64_t kSCIMDefaultPageSize = 100;
inline constexpr int64_t kSCIMMaxPageSize = 1000;
inline constexpr int kSCIMMaxPages = 100;
inline constexpr int64_t kSCIMMaxBodyBytes = 1 << 20;

struct SCIMConfig {
  std::string base_url;  // the service root holding Users and Groups
  std::string token;     // empty sends no Authorization
  // The transport requests go through (required); it must outlive the source.
  base::http::Transport* transport = nullptr;
  base::Duration timeout;       // per request; zero or less means 15 seconds
  RedirectRule check_redirect;  // the caller's own redirect rule, asked last
  int64_t page_size = 0;        // <= 0: 100; above 1000: 1000
  bool allow_insecure_http = false;
};

class SCIM final : public DirectoryImport {
 public:
  // Use NewSCIM.
  SCIM(std::string base_url, std::string token, base::http::Transport& transport,
       base::http::ClientOptions options, base::Duration timeout, int64_t page_size)
      : base_url_(std::move(base_url)),
        token_(std::move(token)),
        client_(transport, std::move(options)),
        timeout_(timeout),
        page_size_(page_size) {}

  base::Result<std::vector<Human>> Users(const base::Context* ctx) override;
  base::Result<std::vector<Group>> Groups(const base::Context* ctx) override;

 private:
  // One page of `resource` ("Users" or "Groups") from `start`: its body.
  base::Result<std::string> list(const base::Context* ctx, std::string_view resource,
                                 int64_t start) const;

  std::string base_url_;
  std::string token_;
  base::http::Client client_;
  base::Duration timeout_;
  int64_t page_size_;
};

// Refusals: a blank base URL ("%w: no directory URL configured",
// ErrNotConfigured); one that is not a URL with a host ("%w: directory URL %q
// is not a URL"); the transport rule's refusal, unchanged; no transport
// (ErrNotConfigured).
[[nodiscard]] base::Result<std::unique_ptr<SCIM>> NewSCIM(SCIMConfig config);

}  // namespace tevu::identity

#endif  // TEVU_INTERNAL_IDENTITY_SCIM_H_
