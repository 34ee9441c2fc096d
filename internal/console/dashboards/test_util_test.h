// Record and receipt builders shared by the dashboards' tests.
#ifndef TEVU_INTERNAL_CONSOLE_DASHBOARDS_TEST_UTIL_TEST_H_
#define TEVU_INTERNAL_CONSOLE_DASHBOARDS_TEST_UTIL_TEST_H_

#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/time/time.h"
#include "internal/journal/journal.h"

namespace tevu::console::dashboards {

inline base::Time T(std::string_view rfc3339) {
  base::Result<base::Time> t = base::Time::Parse(base::kRFC3339Nano, rfc3339);
  if (!t) std::abort();
  return *t;
}

// An action record decided at `at`.
inline journal::AuditRecord Rec(std::string intent, bool allowed, base::Time at,
                                std::string actor = "a1", std::string capability = "crm.read") {
  journal::AuditRecord r;
  r.intent.intent_id = std::move(intent);
  r.intent.tenant_id = "t1";
  r.intent.actor_id = std::move(actor);
  r.intent.capability = std::move(capability);
  r.intent.action = "read";
  r.decision.allowed = allowed;
  r.decision.reason = allowed ? "ok" : "no";
  r.decision.decided_at = at;
  return r;
}

inline journal::AuditRecord Governance(std::string intent, base::Time at) {
  journal::AuditRecord r = Rec(std::move(intent), true, at, "p1", "console/work");
  r.intent.kind = "governance";
  return r;
}

// An executed receipt of `intent` under `custody`.
inline journal::Receipt Executed(std::string id, std::string intent, base::Time at,
                                 std::string custody = "inline", bool rail = false) {
  journal::Receipt r;
  r.receipt_id = std::move(id);
  r.intent_id = std::move(intent);
  r.tenant_id = "t1";
  r.custody = std::move(custody);
  r.class_ = types::EffectClass::kExecuted;
  r.effect_id = "eff-" + r.receipt_id;
  r.rail_confirmed = rail;
  r.issued_at = at;
  return r;
}

}  // namespace tevu::console::dashboards

#endif  // TEVU_INTERNAL_CONSOLE_DASHBOARDS_TEST_UTIL_TEST_H_
