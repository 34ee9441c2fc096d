/*
 * Releases what a departing agent holds and reports evidence of the outcome. Both revokers follow
 * the same path: look the holding up, change it, then read it back, so a successful call is not
 * taken as proof by itself. An error means the step could not be carried out or checked, while
 * Evidence that starts with false means the run finished without confirming the release. Both need
 * their store or register wired and a tenant filled in on the holding.
 */
#include "internal/lifecycle/revokers.h"

#include "internal/base/text/format.h"
#include "internal/base/time/clock.h"
#include "internal/secret/secret.h"
#include "internal/surface/file_store.h"
#include "internal/surface/surface.h"

namespace tevu::lifecycle {
namespace {

using base::text::Errorf;

// An empty function falls back to the system clock, since calling an empty std::function throws.
// Tests can pass a fixed clock to get repeatable times.
base::Time NowOf(const std::function<base::Time()>& now) {
  return (now ? now() : base::SystemClockInstance().Now()).UTC();
}

// Whether custody's access log records a deletion of the reference: a
// reference custody does not hold was released only when it was held and
// deleted. A store without an access log shows nothing.
bool DeletionLogged(secret::Store& store, std::string_view tenant_id, std::string_view locator) {
  // A store of another type gives a null pointer here, and the answer is then false: no log, no
  // claim that a deletion took place.
  auto* custody = dynamic_cast<secret::Custody*>(&store);
  if (custody == nullptr) return false;
  for (const secret::AccessEntry& e : custody->AccessLog(tenant_id)) {
    // The outcome counts as well as the operation: a delete that was tried and failed leaves an
    // entry too, and it must not pass as a release.
    if (e.secret_ref_id == locator && e.operation == "delete" && e.outcome == "ok") return true;
  }
  return false;
}

}  // namespace

base::Result<Evidence> SecretRevoker::Revoke(const base::Context*, const Holding& holding) {
  if (store == nullptr) {
    return base::Error::New("lifecycle: no custody store is wired for the secret-store revoker");
  }
  // A holding in a record may leave its tenant empty to mean the agent's own. That has to be
  // resolved before this call, because the lookup needs an explicit tenant.
  if (holding.tenant_id.empty()) {
    return Errorf("lifecycle: the credential holding %q names no tenant", holding.locator);
  }
  auto before = store->Describe(holding.tenant_id, holding.locator);
  if (!before) {
    // Not found is the one failure that can still be turned into evidence. The access log then
    // separates a reference deleted earlier, which makes a repeated run succeed, from one that
    // custody never held.
    if (base::Is(before.error(), secret::ErrNotFound())) {
      if (DeletionLogged(*store, holding.tenant_id, holding.locator)) {
        return Evidence{true,
                        "the custody store holds no such secret reference, so there was nothing "
                        "to revoke",
                        NowOf(now)};
      }
      // A locator custody never held is most likely a mistyped one: the
      // credential it was meant to name may still be in custody.
      return Evidence{false,
                      base::text::Sprintf(
                          "the custody store never held the secret reference %q, so nothing was "
                          "revoked; the credential this holding was meant to name may still be "
                          "in custody under another reference",
                          holding.locator),
                      NowOf(now)};
    }
    // Some other lookup failure: nothing has been deleted yet, and whether the secret exists is
    // unknown.
    return Errorf("describe %s in custody: %w", holding.locator, before.error());
  }
  if (auto d = store->Delete(holding.tenant_id, holding.locator); !d) {
    return Errorf("delete %s from custody: %w", holding.locator, d.error());
  }
  // Delete reported success, but the reference must also be gone on a second look. Not found is
  // the good outcome here, and a successful Describe leads to the false evidence at the end.
  auto after = store->Describe(holding.tenant_id, holding.locator);
  if (!after) {
    if (base::Is(after.error(), secret::ErrNotFound())) {
      return Evidence{true, "the custody store holds no such secret reference after Delete",
                      NowOf(now)};
    }
    return Errorf("confirm deletion of %s: %w", holding.locator, after.error());
  }
  return Evidence{false, "the custody store STILL holds the secret reference after Delete",
                  NowOf(now)};
}

base::Result<Evidence> SurfaceRevoker::Revoke(const base::Context*, const Holding& holding) {
  if (registry == nullptr) {
    return base::Error::New(
        "lifecycle: no surface register is wired for the surface-registry revoker");
  }
  if (holding.tenant_id.empty()) {
    return Errorf("lifecycle: the surface holding %q names no tenant", holding.locator);
  }
  auto current = registry->Get(holding.tenant_id, holding.locator);
  if (!current) {
    if (base::Is(current.error(), surface::ErrUnknown())) {
      return Evidence{true,
                      "the surface register holds no such surface, so there was nothing to revoke",
                      NowOf(now)};
    }
    return Errorf("read surface %s: %w", holding.locator, current.error());
  }
  // Returning early lets a repeated run succeed without asking for a transition out of the state
  // already reached.
  if (current->state == surface::State::kDeprovisioned) {
    return Evidence{true, "the surface register already records state deprovisioned", NowOf(now)};
  }
  if (auto t =
          registry->Transition(holding.tenant_id, holding.locator, surface::State::kDeprovisioned);
      !t) {
    return Errorf("deprovision surface %s: %w", holding.locator, t.error());
  }
  auto after = registry->Get(holding.tenant_id, holding.locator);
  // The transition has already been accepted, so a failed read is reported as unconfirmed evidence
  // carrying the cause, not as an error.
  if (!after) {
    return Evidence{
        false,
        base::text::Sprintf("the surface register could not be read back after the transition: %v",
                            after.error()),
        NowOf(now)};
  }
  // Confirms the register's entry and nothing beyond it, which is why the text says that the
  // provider-side release is a separate call.
  if (after->state == surface::State::kDeprovisioned) {
    return Evidence{true,
                    "the surface register records state deprovisioned; the provider-side release "
                    "is a separate call this run did not make",
                    NowOf(now)};
  }
  return Evidence{false,
                  base::text::Sprintf("the surface register records state %s after the transition",
                                      surface::String(after->state)),
                  NowOf(now)};
}

}  // namespace tevu::lifecycle
