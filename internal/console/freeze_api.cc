// The tenant freeze as JSON: its state at a revision, and the engage or lift
// of an administrator made conditional on that revision. The freeze store
// seals its own evidence for every act, so nothing is sealed here.
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json/codec.h"
#include "internal/base/text/unicode.h"
#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/freeze/freeze.h"

namespace tevu::console {

using base::http::ResponseWriter;
using base::http::ServerRequest;

namespace {

// Measured in bytes, not characters, and after trimming. A reason of 1024 bytes with a space at
// each end is accepted.
constexpr size_t kMaxFreezeReasonBytes = 1024;
constexpr size_t kMaxFreezeRevisionBytes = 64;

// The freeze record with its fields named as the record's own.
using FreezeRecordView = freeze::FieldNamedRecord;

// The default values are themselves an answer: they are sent unchanged when no freeze store is
// connected.
struct FreezeSnapshot {
  bool available = false;
  bool can_change = false;
  std::string revision;
  bool present = false;
  FreezeRecordView record;
};

// The pointer parameter only selects the overload and is never read. The codec is built once, on
// first use, and shared by later calls.
const base::json::RecordCodec<FreezeSnapshot>& JsonCodec(const FreezeSnapshot*) {
  static const base::json::RecordCodec<FreezeSnapshot> codec(
      "console.freezeSnapshot", {
                                    {"available", &FreezeSnapshot::available},
                                    {"can_change", &FreezeSnapshot::can_change},
                                    {"revision", &FreezeSnapshot::revision},
                                    {"present", &FreezeSnapshot::present},
                                    {"record", &FreezeSnapshot::record},
                                });
  return codec;
}

// A time that was never set stays the zero time, so a record that has not been lifted still
// carries a lifted_at of year 1.
FreezeRecordView ViewOf(const freeze::Record& rec) {
  return FreezeRecordView{.tenant_id = rec.tenant_id,
                          .state = rec.state.text(),
                          .engaged_by = rec.engaged_by,
                          .engaged_at = rec.engaged_at.UTC(),
                          .engage_reason = rec.engage_reason,
                          .lifted_by = rec.lifted_by,
                          .lifted_at = rec.lifted_at.UTC(),
                          .lift_reason = rec.lift_reason};
}

void WriteFreezeError(ResponseWriter& w, int status, std::string_view code,
                      std::string_view message) {
  WriteJSON(w, status, APIErrorView{std::string(code), std::string(message)});
}

}  // namespace

void Server::HandleFreezeStatus(ResponseWriter& w, ServerRequest& r) {
  FreezeSnapshot snap;
  if (deps_.freeze == nullptr) {
    WriteJSON(w, 200, snap);
    return;
  }
  // There are two layers here: a failed result means the state is unreadable, while a successful
  // but empty one means that no record exists for the tenant.
  auto current = deps_.freeze->Get(Operator(r).tenant_id);
  if (!current) {
    // The gateway refuses every action of a tenant whose freeze it cannot
    // read; the console says so rather than guessing a state.
    WriteFreezeError(w, 503, "freeze_unknown",
                     "The freeze state cannot be read. The gateway treats unreadable freeze "
                     "state as engaged.");
    return;
  }
  snap.available = true;
  // This tells the client whether to offer the control. HandleFreezeChange repeats both checks and
  // does not rely on it.
  snap.can_change =
      dynamic_cast<freeze::RevisionStore*>(deps_.freeze) != nullptr && CanAdminister(r);
  snap.revision = freeze::Revision(*current);
  snap.present = current->has_value();
  if (*current) snap.record = ViewOf(**current);
  WriteJSON(w, 200, snap);
}

// The role is checked before the store, so a caller without it gets 403 whether or not a store is
// connected. The form is parsed only after both.
void Server::HandleFreezeChange(ResponseWriter& w, ServerRequest& r) {
  if (!CanAdminister(r)) {
    WriteFreezeError(w, 403, "forbidden",
                     "Changing the tenant freeze requires a configured administrator role.");
    return;
  }
  // The cast gives null both for a missing store and for one that cannot check revisions, so one
  // branch answers for the two.
  auto* store = dynamic_cast<freeze::RevisionStore*>(deps_.freeze);
  if (store == nullptr) {
    WriteFreezeError(w, 503, "not_available",
                     "Revision-checked freeze control is not connected to this installation.");
    return;
  }
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    WriteFreezeError(w, 400, "bad_request", "The freeze command could not be read.");
    return;
  }
  const std::string operation = r.PostFormValue("operation");
  // Only the reason is trimmed, and the trimmed text is copied before the temporary it came from
  // is gone. Operation and revision are compared as sent, so " engage" is refused.
  const std::string reason(base::text::TrimSpace(r.PostFormValue("reason")));
  const std::string revision = r.PostFormValue("revision");
  // An empty revision is the observed state of a tenant never frozen, so
  // only the key's absence means the operator sent no observation.
  const bool observed = r.post_form.contains("revision");
  if (!observed || revision.size() > kMaxFreezeRevisionBytes || reason.empty() ||
      reason.size() > kMaxFreezeReasonBytes || (operation != "engage" && operation != "lift")) {
    WriteFreezeError(w, 400, "bad_request",
                     "Choose engage or lift, supply the observed revision, and give a reason of "
                     "at most 1024 bytes.");
    return;
  }
  const Caller op = Operator(r);
  // The observed revision goes to the store along with the change. Comparing it here first would
  // leave a gap in which another administrator could act.
  auto changed = store->ChangeAtRevision(op.tenant_id, op.actor_id, reason, Now().UTC(),
                                         operation == "engage", revision);
  if (!changed) {
    const base::Error& err = changed.error();
    // All three mean that the command does not fit the current state, so the operator gets the
    // same advice to reload.
    if (base::Is(err, freeze::ErrRevisionConflict()) ||
        base::Is(err, freeze::ErrAlreadyEngaged()) || base::Is(err, freeze::ErrNotEngaged())) {
      WriteFreezeError(
          w, 409, "conflict",
          "Freeze state changed. Reload and review the current state before trying again.");
    } else if (base::Is(err, freeze::ErrInvalid())) {
      WriteFreezeError(w, 422, "invalid_command", "The freeze command contains invalid values.");
    } else {
      // Any other failure may have come before or after the change took effect, so the reply
      // claims neither.
      WriteFreezeError(w, 503, "outcome_unknown",
                       "The freeze change could not be confirmed. Reload its state and inspect "
                       "the journal before retrying.");
    }
    return;
  }
  // The reply is a new read of the store, which gives the client the revision for its next
  // command. If that read fails, the answer is 503 even though the change succeeded.
  HandleFreezeStatus(w, r);
}

}  // namespace tevu::console
