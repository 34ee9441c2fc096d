// The OAuth scopes a Google plan's calls need, checked against the scopes the
// operator declares as granted to the service account. A Workspace
// credential works through domain-wide delegation, which the system cannot
// see; so the operator declares the granted scopes in spec "scopes" (and the
// impersonated administrator in "delegated_admin"), and a plan states the
// comparison as a required precondition: it fails closed when the
// declaration is absent or short.
//
//   google::ScopeCheck check = google::ScopeCheckFrom(request,
//   {google::ScopeURL("gmail.readonly")});
//   plan.preconditions.push_back(check.Precondition(delegated_admin));
//   if (std::string r = check.Refusal(); !r.empty()) plan.refusals.push_back(r);
//
// Scopes are compared as whole, exact text. Everything here is pure.
#ifndef TEVU_INTERNAL_SURFACE_GOOGLE_SCOPES_H_
#define TEVU_INTERNAL_SURFACE_GOOGLE_SCOPES_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/surface/provider.h"

namespace tevu::surface::google {

// Google's OAuth scope prefix, and a scope's full published form.
inline constexpr std::string_view kScopePrefix = "https://www.googleapis.com/auth/";
std::string ScopeURL(std::string_view name);

// A set of scope identifiers.
struct ScopeSet {
  std::set<std::string> scopes;
  // Exact membership.
  bool Has(std::string_view scope) const { return scopes.contains(std::string(scope)); }
};

// A declaration split at every comma, space, tab and newline (runs count as
// one), each piece trimmed, blanks dropped.
ScopeSet ParseScopes(std::string_view raw);

struct ScopeCheck {
  std::vector<std::string> required;  // trimmed, no blanks or repeats, ascending
  ScopeSet declared;                  // empty when nothing was declared
  std::vector<std::string> missing;   // of `required`, in its order
  bool declared_ok = false;           // spec "scopes" is present

  bool Satisfied() const { return declared_ok && missing.empty(); }
  // Kind "api", named "domain-wide delegation: " and the required scopes,
  // required, satisfied exactly when Satisfied().
  surface::Precondition Precondition(std::string_view delegated_admin) const;
  // Empty when satisfied; otherwise what to grant or declare.
  std::string Refusal() const;
};

// The check of `required` against a declaration (nullopt: none declared).
ScopeCheck ScopeCheckOf(const std::optional<std::string>& declared,
                        const std::vector<std::string>& required);

// The check of `required` against spec "scopes" of a request, plan or surface.
template <typename Src>
ScopeCheck ScopeCheckFrom(const Src& src, const std::vector<std::string>& required) {
  return ScopeCheckOf(src.SpecValue("scopes"), required);
}

}  // namespace tevu::surface::google

#endif  // TEVU_INTERNAL_SURFACE_GOOGLE_SCOPES_H_
