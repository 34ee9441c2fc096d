// Record and receipt builders shared by the dashboards' tests.
#ifndef TEVU_INTERNAL_CONSOLE_DASHBOARDS_TEST_UTIL_TEST_H_
#define TEVU_INTERNAL_CONSOLE_DASHBOARDS_TEST_UTIL_TEST_H_

#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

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

// A snapshot owning `records` and `receipts`, as a journal would hand it over.
inline journal::TenantView Snap(std::vector<journal::AuditRecord> records,
                                std::vector<journal::Receipt> receipts = {}) {
  return {journal::Chain<journal::AuditRecord>::Of(std::move(records)),
          journal::Chain<journal::Receipt>::Of(std::move(receipts))};
}

// Keeps `values` until the test binary exits and names each by pointer, as
// the dashboards' inputs name a journal snapshot's values.
template <typename T>
std::vector<const T*> Held(std::vector<T> values) {
  static std::deque<std::vector<T>> kept;
  kept.push_back(std::move(values));
  std::vector<const T*> out;
  for (const T& v : kept.back()) out.push_back(&v);
  return out;
}
template <typename T>
const T* Held(T value) {
  return Held(std::vector<T>{std::move(value)}).front();
}

}  // namespace tevu::console::dashboards

#endif  // TEVU_INTERNAL_CONSOLE_DASHBOARDS_TEST_UTIL_TEST_H_
