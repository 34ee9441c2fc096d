// What the sign-in tests share: a browser that keeps cookies against a
// loopback console, readers of the answers' cookies and page texts, and
// in-process identity providers.
#ifndef TEVU_INTERNAL_CONSOLE_SIGNIN_FIXTURE_TEST_H_
#define TEVU_INTERNAL_CONSOLE_SIGNIN_FIXTURE_TEST_H_

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/encoding/base64.h"
#include "internal/base/http/header.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/console/console.h"
#include "internal/console/testing/console_testing.h"
#include "internal/identity/errors.h"
#include "internal/identity/totp.h"

namespace tevu::console::signin_testing {

// One "Set-Cookie" field, its attributes keyed by their lower-cased names.
struct SetCookie {
  std::string name;
  std::string value;
  std::map<std::string, std::string> attrs;
  // Tells a valueless attribute such as HttpOnly from a missing one, which Attr cannot do since
  // both give the empty text. Names must be passed in lower case, as the keys are stored.
  bool Has(std::string_view a) const { return attrs.contains(std::string(a)); }
  std::string Attr(std::string_view a) const {
    auto it = attrs.find(std::string(a));
    return it == attrs.end() ? "" : it->second;
  }
};

// Folds ASCII letters only, whatever the locale: 'A' is 65 and becomes 97, 'a'. Other bytes pass
// unchanged.
inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return out;
}

// Splits each field at its semicolons. "a=b; Path=/; HttpOnly" gives name a, value b, and the
// attributes path with "/" and httponly with the empty text.
inline std::vector<SetCookie> SetCookies(const base::http::Header& h) {
  std::vector<SetCookie> out;
  const std::vector<std::string>* lines = h.Values("Set-Cookie");
  if (lines == nullptr) return out;
  for (const std::string& line : *lines) {
    SetCookie c;
    std::string_view rest = line;
    bool first = true;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view part = base::text::TrimSpace(rest.substr(0, semi));
      // The last part has no semicolon after it; emptying rest ends the loop.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // Only the first '=' separates, so a value that itself contains '=', such as base64 padding,
      // stays whole.
      const size_t eq = part.find('=');
      std::string key(part.substr(0, eq));
      std::string value(eq == std::string_view::npos ? "" : part.substr(eq + 1));
      // The first part is the cookie itself and keeps its case; later parts are attributes, where
      // a repeated name overwrites the earlier value.
      if (first) {
        c.name = key;
        c.value = value;
        first = false;
      } else {
        c.attrs[Lower(key)] = value;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Returns a copy of the first match. If one answer sets a name twice, this gives the first while
// the Browser's jar ends with the last.
inline std::optional<SetCookie> FindSet(const std::vector<SetCookie>& cs, std::string_view name) {
  for (const SetCookie& c : cs) {
    if (c.name == name) return c;
  }
  return std::nullopt;
}

// Undoes the entities in a single pass, so output is not read again: "&amp;lt;" becomes "&lt;",
// not "<".
inline std::string Unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&#34;", '"'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    bool replaced = false;
    for (const auto& [entity, ch] : kEntities) {
      if (text.substr(i).starts_with(entity)) {
        out += ch;
        // Skips all but one character of the entity, and the loop's own increment skips that one.
        i += entity.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i];
  }
  return out;
}

// The text between `open` and the next `close`, entities undone; empty when
// `open` is absent.
inline std::string Between(const std::string& body, std::string_view open, std::string_view close) {
  size_t at = body.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  // The cut is made before entities are undone, so an escaped quote inside an attribute value does
  // not end it. When `close` is missing, the length is huge and substr clamps it to the rest of
  // the body.
  return Unescape(std::string_view(body).substr(at, body.find(close, at) - at));
}

// The message of the console's error page.
inline std::string ErrorMessage(const std::string& body) {
  return Between(body, "<div class=\"notice bad\">", "</div>");
}
// The value attribute of the first input named `name`.
inline std::string InputValue(const std::string& body, std::string_view name) {
  // Matches only when the value attribute directly follows the name, separated by one space, as
  // the sign-in pages write their hidden inputs. Changing that order in a page makes this return
  // the empty text.
  return Between(body, "name=\"" + std::string(name) + "\" value=\"", "\"");
}

// A browser against a loopback console: it keeps the cookies answers set and
// sends them back, and drops those an answer clears.
class Browser {
 public:
  // Keeps a reference, so the loopback must outlive the browser.
  explicit Browser(const testing::Loopback& loop) : loop_(loop) {}

  testing::Answer Get(std::string_view path, base::http::Header h = {}) {
    return Send("GET", path, std::move(h), "");
  }
  testing::Answer Post(std::string_view path, const base::url::Values& form,
                       base::http::Header h = {}) {
    h.Set("Content-Type", "application/x-www-form-urlencoded");
    return Send("POST", path, std::move(h), base::url::EncodeQuery(form));
  }
  testing::Answer Send(std::string_view method, std::string_view path, base::http::Header h,
                       std::string body) {
    std::string cookie;
    // Joins the jar into one header line, in name order because the jar is a sorted map: "a=1;
    // b=2".
    for (const auto& [name, value] : jar)
      cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
    if (!cookie.empty()) h.Set("Cookie", cookie);
    base::Result<testing::Answer> a = loop_.Send(method, path, h, std::move(body));
    EXPECT_TRUE(a.has_value()) << a.error().Message();
    // A transport failure is recorded as a test failure and answered with an empty Answer, so the
    // test goes on without reading a missing value. The jar and `last` stay as the previous answer
    // left them.
    if (!a) return {};
    last = SetCookies(a->header);
    for (const SetCookie& c : last) {
      // Either sign counts as clearing, which covers the form DropCookie sends. Path, Secure and
      // other attributes are not applied: the jar is keyed by name alone.
      if (c.Attr("max-age") == "0" || c.value.empty()) {
        jar.erase(c.name);
      } else {
        jar[c.name] = c.value;
      }
    }
    return *a;
  }

  // Public, so a test can inspect or change what the next request will carry.
  std::map<std::string, std::string> jar;
  std::vector<SetCookie> last;  // the cookies of the last answer

 private:
  const testing::Loopback& loop_;
};

// A direct-credential authenticator: each credential names one identity.
class FakeLogin final : public identity::CredentialAuthenticator {
 public:
  // Adding a credential again replaces its identity.
  void Add(std::string credential, identity::AssertedIdentity id) {
    std::lock_guard<std::mutex> lock(mu_);
    ids_[std::move(credential)] = std::move(id);
  }
  base::Result<identity::AssertedIdentity> Authenticate(const base::Context*,
                                                        std::string_view credential) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = ids_.find(std::string(credential));
    if (it == ids_.end()) {
      // Wraps ErrCredential with %w, so base::Is still recognises it, and leaves the credential
      // out of the message.
      return base::text::Errorf("%w: fake login: unknown credential", identity::ErrCredential());
    }
    // The entry stays in the map, so the same credential can sign in repeatedly.
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, identity::AssertedIdentity> ids_;
};

inline identity::AssertedIdentity Subject(std::string subject) {
  return identity::AssertedIdentity{.subject = std::move(subject)};
}

// The current authenticator code of a secret, `offset` steps away.
inline std::string CodeAt(std::string_view secret, base::Time now, int64_t offset = 0) {
  base::Result<std::string> bytes = identity::DecodeTOTPSecret(secret);
  EXPECT_TRUE(bytes) << bytes.error().Message();
  if (!bytes) return "";
  // The code depends on the counter of the time step, so offset 1 gives the next step's code and
  // -1 the previous one's. That lets a test get a different step's code without moving its clock.
  // The digits and hash are fixed at 6 and SHA1.
  base::Result<std::string> c = identity::HOTPAt(
      *bytes, identity::TOTPCounter(now, identity::kTOTPDefaultStep) + offset, 6, "SHA1");
  EXPECT_TRUE(c);
  return c ? *c : "";
}

}  // namespace tevu::console::signin_testing

#endif  // TEVU_INTERNAL_CONSOLE_SIGNIN_FIXTURE_TEST_H_
