// The write-set guard: the one place that decides whether a write computed
// from a read may be sent, so that no other principal's entry is dropped or
// added, and the labels the broker prints.
#include <algorithm>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/ids/ids.h"
#include "internal/provision/internal.h"

namespace tevu::provision::internal_provision {

using base::Error;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

// Joins kind and id with one blank, as in "saas_share doc-1"; neither part is trimmed.
std::string TargetLabel(const GrantRequest& req) { return req.target_kind + " " + req.target_id; }

// Identity used to compare a read with a write: id and ref, trimmed and lower-cased, so " ALICE "
// equals "alice". The 0x1F separator keeps the boundary between them, so id "ab" with no ref
// differs from id "a" with ref "b". The role is not part of the key.
std::string EntryKey(const Entry& e) {
  return base::text::ToLower(TrimSpace(e.id)) + '\x1f' + base::text::ToLower(TrimSpace(e.ref));
}

// The first name that is not blank wins; an entry without one is shown by its id.
std::string EntryLabel(const Entry& e) {
  for (const std::string& n : e.names) {
    if (!TrimSpace(n).empty()) return std::string(TrimSpace(n));
  }
  return std::string(TrimSpace(e.id));
}

bool ContainsEntry(const std::vector<Entry>& entries, const Entry& want) {
  const std::string key = EntryKey(want);
  return std::any_of(entries.begin(), entries.end(),
                     [&key](const Entry& e) { return EntryKey(e) == key; });
}

// Builds the full list a list-scope write would send. Every entry matching the principal is left
// out, so several entries for one principal collapse into one on a grant and vanish on a removal;
// the others go back as they were read, in their order.
std::vector<Entry> WriteSet(const Roster& roster, const GrantRequest& req, bool removing) {
  std::vector<Entry> write;
  for (const Entry& e : roster.entries) {
    if (!e.Matches(req.principal)) write.push_back(e);
  }
  if (!removing) {
    // The new entry carries no ref, so later checks recognise it by its id.
    Entry own;
    own.id = std::string(TrimSpace(req.principal));
    own.role = std::string(TrimSpace(req.role));
    write.push_back(std::move(own));
  }
  return write;
}

// Gathers every refusal instead of stopping at the first, in a fixed order: missing revision,
// partial read, dropped entries, added entries. An empty result means the guard has no objection.
std::vector<Refusal> GuardMutation(Scope scope, bool has_revision, const Roster& roster,
                                   const GrantRequest& req, const std::vector<Entry>& write) {
  std::vector<Refusal> out;
  // With entry scope the roster and the write set are not looked at, since the call does not send
  // a whole list.
  if (scope != Scope::kList) return out;
  const std::string principal(TrimSpace(req.principal));
  const std::string target = TargetLabel(req);
  if (!has_revision) {
    out.push_back({"no_conflict_check",
                   Sprintf("%s writes the whole access list of %s and offers no revision to make "
                           "the write conditional, so a write computed from this read could strip "
                           "an entry that arrived in between; refusing rather than racing",
                           req.target_kind, target)});
  }
  if (roster.more) {
    out.push_back({"read_truncated",
                   Sprintf("%s holds more entries than one read returns, so a write would strip "
                           "every entry this read did not see; refusing",
                           target)});
  }
  // The principal's own entries may disappear, on a revoke or when a grant replaces them; any
  // other entry must be found in the write set by its key.
  for (const Entry& e : roster.entries) {
    if (e.Matches(principal) || ContainsEntry(write, e)) continue;
    out.push_back({"shared_target",
                   Sprintf("the write set would drop %s, which is not %s's own entry; a write that "
                           "removes another principal's access is never performed",
                           EntryLabel(e), principal)});
  }
  // The reverse direction: an entry in the write set must be the principal's own or have been
  // read. A blank principal matches nothing, so the blank entry WriteSet appends for it is refused
  // here unless the read held one too.
  const std::vector<Entry>& read = roster.entries.vector();
  for (const Entry& e : write) {
    if (e.Matches(principal) || ContainsEntry(read, e)) continue;
    out.push_back({"shared_target",
                   Sprintf("the write set would add %s, which nobody asked for; a write may add "
                           "only %s",
                           e.id, principal)});
  }
  return out;
}

std::string OtherPrincipals(const Roster& roster, std::string_view principal) {
  const std::vector<Entry> others = roster.Others(principal);
  std::vector<std::string> labels;
  // At most eight labels are listed and the rest counted: ten others give eight labels and "and 2
  // more".
  for (size_t i = 0; i < others.size() && i < 8; ++i) labels.push_back(EntryLabel(others[i]));
  if (others.size() > 8) labels.push_back(Sprintf("and %d more", others.size() - 8));
  return base::text::Join(labels, ", ");
}

base::Result<void> CheckMode(const GrantRequest& req) {
  const std::string mode = req.ModeOrDefault();
  if (mode == "grant" || mode == "revoke") return base::Ok();
  // "replace" is a known mode but gets its own sentinel, so callers can tell it from a misspelt
  // one.
  if (mode == "replace") {
    return Errorf(
        "%w: mode %s would make %s's access list exactly %s's own entry, which strips every other "
        "principal on it; this package has no such operation and will not acquire one -- grant "
        "with mode %s and revoke with mode %s, and let the provider's own list stay the list",
        ErrReplaceRefused(), "replace", TargetLabel(req), req.principal, "grant", "revoke");
  }
  return Errorf("%w: mode %q is not one this package knows; the modes are %s", ErrBadRequest(),
                req.mode, base::text::Join(Modes(), ", "));
}

// Kinds are compared exactly, without trimming or case folding.
base::Result<void> CheckTargetKind(const RosterAPI& api, const GrantRequest& req) {
  const std::vector<std::string> kinds = api.TargetKinds();
  if (std::find(kinds.begin(), kinds.end(), req.target_kind) != kinds.end()) return base::Ok();
  // Without this branch the message below would end in an empty list.
  if (kinds.empty()) {
    return Errorf("%w: adapter %s serves no target kind", ErrBadRequest(), api.ProviderName());
  }
  return Errorf("%w: adapter %s does not serve target kind %q; it serves %s", ErrBadRequest(),
                api.ProviderName(), req.target_kind, base::text::Join(kinds, ", "));
}

std::string MembershipObject(const GrantRequest& req) {
  return Sprintf("membership of %s in %s", req.principal, TargetLabel(req));
}

std::string IdempotencyKey(const GrantRequest& req) {
  return "membership:" + req.target_kind + ":" + req.target_id + ":" +
         std::string(TrimSpace(req.principal));
}

// The role the entry holds comes first; the requested role stands in only when that is blank.
std::string RoleOf(const Entry& e, const GrantRequest& req) {
  const std::string_view r = TrimSpace(e.role);
  return r.empty() ? req.role : std::string(r);
}

std::string PlanIDFor(std::string_view tenant_id, std::string_view grant_id,
                      std::string_view provider) {
  return ids::Deterministic("grantplan",
                            {std::string(tenant_id), std::string(grant_id), std::string(provider)});
}

Error RefusalError(const std::vector<Refusal>& reasons) {
  // ErrSharedTarget() is put in front whatever the codes are, so base::Is finds it even for an
  // empty list or a code without a sentinel.
  std::vector<Error> sentinels = {ErrSharedTarget()};
  std::vector<std::string> texts;
  for (const Refusal& r : reasons) {
    if (auto s = SentinelFor(r.code)) sentinels.push_back(*s);
    texts.push_back(r.reason);
  }
  return Errorf("%w: %s", base::Join(std::move(sentinels)), base::text::Join(texts, "; "));
}

// The error for a moved list is built afresh from the sentinel and does not wrap err, which keeps
// the provider's own text out of the message.
Error WriteError(const Error& err) {
  if (base::Is(err, ErrRosterChanged())) {
    return Errorf(
        "%w: the provider refused the write because the access list changed since it was read; "
        "re-plan, because a write computed from the stale read could have stripped whoever was "
        "added in between",
        ErrRosterChanged());
  }
  return SafeError(err);
}

}  // namespace tevu::provision::internal_provision
