// The Google group and SaaS share adapters.
#include "internal/provision/adapters.h"

#include <string_view>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::provision {

using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

// Compared with target_kind byte for byte, so a kind in other letter case or with outer spaces is
// refused.
constexpr std::string_view kGoogleKind = "google_group";
constexpr std::string_view kShareKind = "saas_share";

// The trimmed target id as one URL path segment: unreserved characters and
// "$&+:=@" stay, every other byte is %XX.
std::string PathSegment(std::string_view target_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : TrimSpace(target_id)) {
    // The unsigned cast matters for bytes above 0x7F: where char is signed they are negative, and
    // the shift below would index kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    // A slash is not in the kept set, so a target id cannot add a path level of its own: "team/a
    // b" becomes "team%2Fa%20b".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      // The high four bits come first, so a slash, 0x2F, gives "2" and then "F".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

// Google groups.

namespace {

// The kind check runs before the check for a wired directory, so a request of the wrong kind gets
// ErrBadRequest even when dir_ is null.
base::Result<void> GoogleServes(const GrantRequest& req) {
  if (req.target_kind == kGoogleKind) return base::Ok();
  return Errorf("%w: the Google Workspace adapter grants on a %s, not a %s", ErrBadRequest(),
                kGoogleKind, req.target_kind);
}

}  // namespace

std::vector<std::string> GoogleGroups::APIVersions() const {
  return {"admin.directory_v1 (Google Workspace)"};
}

std::string GoogleGroups::ProviderName() const { return "google_workspace"; }

std::vector<std::string> GoogleGroups::TargetKinds() const { return {std::string(kGoogleKind)}; }

base::Result<Scope> GoogleGroups::ScopeFor(const GrantRequest& req) const {
  if (auto r = GoogleServes(req); !r) return r.error();
  return Scope::kEntry;
}

// Group writes name one member and carry no version. The broker asks for a token in list scope
// only, so this answer does not block a group grant.
bool GoogleGroups::RevisionToken(const GrantRequest&) const { return false; }

base::Result<std::pair<Endpoint, Endpoint>> GoogleGroups::Endpoints(const GrantRequest& req) const {
  if (auto r = GoogleServes(req); !r) return r.error();
  std::string segment = PathSegment(req.target_id);
  // A blank id would leave "groups//members", a path with its group level missing. An escaped
  // space keeps the level in place, and PathSegment cannot yield it alone because it trims first.
  if (segment.empty()) segment = "%20";
  const std::string add = "/admin/directory/v1/groups/" + segment + "/members";
  // "{memberKey}" is literal text that describes the call. The real key is chosen in Remove and
  // handed to DeleteMember.
  return std::pair{Endpoint{"POST", add}, Endpoint{"DELETE", add + "/{memberKey}"}};
}

std::vector<std::string> GoogleGroups::Notes(const GrantRequest&) const {
  return {
      "the Google Directory insert and delete calls name one member each, so this grant cannot "
      "change another member's access",
      "Directory members.update (PUT) replaces a member's ROLE and is deliberately not called: a "
      "role change is neither a grant nor a revocation, and another administrator may be "
      "managing it",
  };
}

base::Result<Roster> GoogleGroups::Read(const Context* ctx, const GrantRequest& req) {
  if (auto r = GoogleServes(req); !r) return r.error();
  if (dir_ == nullptr) return Errorf("%w: no Google Directory is wired", ErrProviderUnavailable());
  auto members = dir_->ListMembers(ctx, req.target_id);
  if (!members) return members.error();
  Roster roster;
  // Called before the loop, so a group without members is marked present too.
  roster.entries.MakePresent();
  for (const GoogleMember& m : *members) {
    Entry e;
    // The email becomes the entry's id because Remove later passes that id back as the member key.
    // The directory's own id is kept for display only.
    e.id = m.email;
    e.role = m.role;
    e.display = m.id;
    roster.entries.push_back(std::move(e));
  }
  return roster;
}

// The write list and revision go unused, since InsertMember sends one member. A confirmed receipt
// means only that the directory answered without an error; the broker reads the roster again
// before it calls the grant applied.
base::Result<Receipt> GoogleGroups::Add(const Context* ctx, const GrantRequest& req,
                                        const std::vector<Entry>&, const std::string&) {
  if (auto r = GoogleServes(req); !r) return r.error();
  if (dir_ == nullptr) return Errorf("%w: no Google Directory is wired", ErrProviderUnavailable());
  auto got = dir_->InsertMember(ctx, req.target_id, GoogleMember{req.principal, req.role, ""});
  if (!got) return got.error();
  // An answer with an empty email or a blank role falls back to what the request asked for.
  const std::string ref = got->email.empty() ? req.principal : got->email;
  const std::string role = TrimSpace(got->role).empty() ? req.role : got->role;
  return Receipt{true, ref, Sprintf("Google Directory returned the member %s as %s", ref, role)};
}

base::Result<Receipt> GoogleGroups::Remove(const Context* ctx, const GrantRequest& req,
                                           const Entry& existing, const std::vector<Entry>&,
                                           const std::string&) {
  if (auto r = GoogleServes(req); !r) return r.error();
  if (dir_ == nullptr) return Errorf("%w: no Google Directory is wired", ErrProviderUnavailable());
  // The id the roster listed is preferred, so the delete names the member as the directory does.
  // The request's principal serves only when that id is blank.
  std::string key(TrimSpace(existing.id));
  if (key.empty()) key = std::string(TrimSpace(req.principal));
  if (auto r = dir_->DeleteMember(ctx, req.target_id, key); !r) return r.error();
  return Receipt{true, req.principal, "Google Directory accepted the member removal"};
}

// SaaS shares.

namespace {

// The counterpart of GoogleServes for shares, likewise run ahead of the null check on api_.
base::Result<void> ShareServes(const GrantRequest& req) {
  if (req.target_kind == kShareKind) return base::Ok();
  return Errorf("%w: the SaaS share adapter grants on a %s, not a %s", ErrBadRequest(), kShareKind,
                req.target_kind);
}

// Picks the ending by count: 1 gives "1 entry", while 0 and 3 give "0 entries" and "3 entries".
std::string EntryCount(size_t n) { return Sprintf("%d entr%s", n, n == 1 ? "y" : "ies"); }

}  // namespace

std::vector<std::string> SaasShare::APIVersions() const { return {"saas-share acl v1"}; }

std::string SaasShare::ProviderName() const { return "saas_share"; }

std::vector<std::string> SaasShare::TargetKinds() const { return {std::string(kShareKind)}; }

base::Result<Scope> SaasShare::ScopeFor(const GrantRequest& req) const {
  if (auto r = ShareServes(req); !r) return r.error();
  // List scope is what makes the broker ask RevisionToken and plan a revision precondition.
  return Scope::kList;
}

bool SaasShare::RevisionToken(const GrantRequest&) const {
  // The null test must come first, because planning calls this on an adapter that may have no API.
  // Without one the answer is false, the same as for a tool that has no versions.
  return api_ != nullptr && api_->Conditional();
}

base::Result<std::pair<Endpoint, Endpoint>> SaasShare::Endpoints(const GrantRequest& req) const {
  if (auto r = ShareServes(req); !r) return r.error();
  const std::string path = "/shares/" + PathSegment(req.target_id) + "/permissions";
  // Granting and revoking are the same PUT on the same path; only the list that is sent differs.
  return std::pair{Endpoint{"PUT", path}, Endpoint{"PUT", path}};
}

std::vector<std::string> SaasShare::Notes(const GrantRequest& req) const {
  // Notes does not check the target kind, and an adapter without an API gets the two notes for an
  // unversioned tool below.
  if (api_ != nullptr && api_->Conditional()) {
    return {Sprintf(
        "the tool writes the whole permission list of %s %s; TEVU writes the union of every "
        "entry it read plus the agent's own, conditional on the version it read, so no other "
        "principal's access is touched",
        req.target_kind, req.target_id)};
  }
  return {
      Sprintf("the tool writes the whole permission list of %s %s and hands out no version for "
              "it, so TEVU will not write it at all: a write that cannot be made conditional can "
              "strip a permission that arrived between the read and the write",
              req.target_kind, req.target_id),
      "a live adapter for a tool that versions its ACL answers Conditional() true, and then TEVU "
      "reads the list, adds the agent's own entry to it and writes the union back under the "
      "version it read",
  };
}

base::Result<Roster> SaasShare::Read(const Context* ctx, const GrantRequest& req) {
  if (auto r = ShareServes(req); !r) return r.error();
  if (api_ == nullptr) return Errorf("%w: no share API is wired", ErrProviderUnavailable());
  auto acl = api_->ACL(ctx, req.target_id);
  if (!acl) return acl.error();
  Roster roster;
  roster.entries = base::List<Entry>(acl->entries);
  // The version goes out as the roster's revision and comes back through Add or Remove into
  // SetACL, which lets a conditional share notice a change made after this read.
  roster.revision = acl->version;
  return roster;
}

// `write` is the complete list to store and not just the new entry: SetACL replaces everything, so
// an entry left out of it loses its access.
base::Result<Receipt> SaasShare::Add(const Context* ctx, const GrantRequest& req,
                                     const std::vector<Entry>& write, const std::string& revision) {
  if (auto r = ShareServes(req); !r) return r.error();
  if (api_ == nullptr) return Errorf("%w: no share API is wired", ErrProviderUnavailable());
  if (auto r = api_->SetACL(ctx, req.target_id, write, revision); !r) return r.error();
  return Receipt{true, req.principal,
                 Sprintf("the share accepted the whole list (%s, the agent's own included)",
                         EntryCount(write.size()))};
}

// The existing entry is ignored because the removal is expressed by its absence from `write`. The
// receipt therefore counts the entries that remain, and an empty list is sent on as it is.
base::Result<Receipt> SaasShare::Remove(const Context* ctx, const GrantRequest& req, const Entry&,
                                        const std::vector<Entry>& write,
                                        const std::string& revision) {
  if (auto r = ShareServes(req); !r) return r.error();
  if (api_ == nullptr) return Errorf("%w: no share API is wired", ErrProviderUnavailable());
  if (auto r = api_->SetACL(ctx, req.target_id, write, revision); !r) return r.error();
  return Receipt{true, req.principal,
                 Sprintf("the share accepted the whole list (%s, the agent's own removed)",
                         EntryCount(write.size()))};
}

}  // namespace tevu::provision
