/*
 * Prints a policy bundle, either as its marshalled JSON or as a summary with a table of rules.
 * LoadVerifiedEnvelope parses the arguments and checks the envelope first, so nothing below runs
 * for a bundle that failed verification.
 */
#include <ostream>

#include "internal/base/text/format.h"
#include "internal/tevuctl/bundle/bundle.h"
#include "internal/tevuctl/output.h"
#include "internal/types/tier.h"

namespace tevu::tevuctl::bundle {

using base::text::Sprintf;

int CmdBundleShow(std::span<const std::string> args, Io& io) {
  int code = 0;
  std::optional<VerifiedEnvelope> v = LoadVerifiedEnvelope(args, io, "show", &code);
  // The exit code was set by the loader, which also covers reporting, so nothing is printed here.
  if (!v) return code;
  const policy::Envelope& env = v->env;
  if (v->json) {
    base::Result<std::string> canonical = policy::MarshalEnvelope(&env);
    if (!canonical) {
      return Fail(io, 2, "tevuctl bundle show: ", canonical.error().Message());
    }
    io.out << *canonical;
    return FinishOutput(io, "tevuctl bundle show: ");
  }
  WriteEnvelopeSummary(io, env);
  io.out << "verified:  OK\n"
         << "rules:     " << env.rules.size() << "\n"
         << Sprintf("%-28s %-18s %-9s %-10s %s", "rule", "capability", "allow", "max tier",
                    "approval / dual control / step-up")
         << "\n";
  for (const policy::Rule& r : env.rules) {
    // A rule without a max_tier shows `*`, which keeps it distinct from a rule limited to tier 0.
    const std::string tier = r.max_tier ? types::String(*r.max_tier) : "*";
    io.out << Sprintf("%-28s %-18s %-9v %-10s approval>%.2f dual>%.2f step-up=%v", r.rule_id,
                      r.capability, r.allow, tier, r.require_human_approval_above_usd,
                      r.require_dual_control_above_usd, r.require_step_up)
           << "\n";
  }
  return FinishOutput(io, "tevuctl bundle show: ");
}

}  // namespace tevu::tevuctl::bundle
