// The `lifecycle` command family: an agent treated like an employee.
// `lifecycle onboard` records the agent document an operator wrote, sealed in
// the journal (when one is given) before it is stored in the agent lifecycle
// register; `lifecycle offboard` plans the offboarding from that record and
// what the approval and access registers say, and with --apply revokes what
// a wired revoker can, lists what a person must release, seals and stores the
// outcome. A source that cannot be read refuses the offboarding: "I could not
// look" never reads as "nothing there". Every store and file goes through
// io.fs, and every instant not fixed by --now is io.clock's.
#ifndef TEVU_INTERNAL_TEVUCTL_LIFECYCLE_LIFECYCLE_H_
#define TEVU_INTERNAL_TEVUCTL_LIFECYCLE_LIFECYCLE_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"
#include "internal/lifecycle/offboard.h"
#include "internal/lifecycle/record.h"
#include "internal/lifecycle/revokers.h"
#include "internal/lifecycle/store.h"
#include "internal/secret/secret.h"
#include "internal/surface/file_store.h"
#include "internal/tevuctl/io.h"

namespace tevu::tevuctl::lifecycle {

// Inside the family, lifecycle:: names the package it drives, and secret::
// and surface:: the packages its revokers release holdings in, not the
// families of those names.
namespace lifecycle = ::tevu::lifecycle;
namespace secret = ::tevu::secret;
namespace surface = ::tevu::surface;

// The family entry: "onboard" or "offboard", then that action's flags.
int CmdLifecycle(std::span<const std::string> args, Io& io);
int CmdLifecycleOnboard(std::span<const std::string> args, Io& io);
int CmdLifecycleOffboard(std::span<const std::string> args, Io& io);

// The family's usage text, printed whole; it carries an example agent
// document.
std::string_view LifecycleUsageText();

// The agent document at `agent_path`, read through `fs`, completed for
// storing: onboarded_at from `now` (RFC 3339; blank: `clock`'s current time)
// when the document has none,
// onboarded_by from the trimmed `operator_id` when blank, policy_bundle_id
// from `bundle` when empty, sealed_at = onboarded_at; then validated.
// Errors: "read agent document: %w", the draft parser's, "--now: %w", the
// record's own validation. `from_clock`, when given, says whether
// onboarded_at is the clock's.
[[nodiscard]] base::Result<lifecycle::Record> ParseOnboardingRecord(
    std::string_view agent_path, std::string_view now, std::string_view operator_id,
    std::string_view bundle, fsutil::FileSystem& fs, const base::Clock& clock,
    bool* from_clock = nullptr);

// One "label value" line of the text forms appended to `out`, the label
// padded to `width` characters:
//
//   std::string out;
//   LabelRows row{out, 22};
//   row("agent:", rec.agent_id);
struct LabelRows {
  std::string& out;
  int width;
  void operator()(std::string_view label, const std::string& value) const;
};

// Reports on standard error, each line after `prefix`, what a writer put
// right that an earlier one left staged in the register.
void ReportResolved(std::span<const lifecycle::Store::Resolved> resolved, std::string_view prefix,
                    Io& io);

// The text forms: one "label value" line each, times in UTC without a
// fraction.
std::string RenderOnboarding(const lifecycle::Record& rec);
std::string RenderOffboardPlan(const lifecycle::OffboardPlan& plan);
std::string RenderOffboarding(const lifecycle::Offboarding& off);

// The revokers the offboard flags wire, with the stores they own.
struct LifecycleRevokers {
  std::unique_ptr<secret::Custody> custody;
  std::unique_ptr<surface::Registry> surfaces;
  std::unique_ptr<lifecycle::SecretRevoker> secret_revoker;
  std::unique_ptr<lifecycle::SurfaceRevoker> surface_revoker;

  // The wired revokers, secret-store first; borrowed from this value.
  std::vector<lifecycle::Revoker*> List() const;
};

// Wires "secret-store" with `secret_dir` and `master_key_path` (both or
// neither) and "surface-registry" with `surfaces_path`. An empty text is not
// given. A custody directory or surface register file that does not exist
// is refused and nothing is created: a revoker over a store made empty on
// the spot would confirm as released what it never saw. With `plan_only`
// the surface register is not opened (its open takes the register's lock
// file, which a dry run must not create): the revoker is wired by name only,
// which is all a plan asks of it, and must not revoke. Both stores go
// through io.fs and take their times from io.clock.
[[nodiscard]] base::Result<LifecycleRevokers> WireLifecycleRevokers(
    std::string_view secret_dir, std::string_view master_key_path, std::string_view surfaces_path,
    bool plan_only, const Io& io);

}  // namespace tevu::tevuctl::lifecycle

#endif  // TEVU_INTERNAL_TEVUCTL_LIFECYCLE_LIFECYCLE_H_
