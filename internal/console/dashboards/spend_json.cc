// The stored form of the spend document, declared once.
#include "internal/base/json/codec.h"
#include "internal/console/dashboards/spend.h"

namespace tevu::console::dashboards {

using base::json::RecordCodec;

const RecordCodec<SpendAmount>& JsonCodec(const SpendAmount*) {
  static const RecordCodec<SpendAmount> codec("dashboards.Amount",
                                              {
                                                  {"value", &SpendAmount::value},
                                                  {"declared", &SpendAmount::declared},
                                              });
  return codec;
}

const RecordCodec<GroupSpend>& JsonCodec(const GroupSpend*) {
  static const RecordCodec<GroupSpend> codec(
      "dashboards.GroupSpend", {
                                   {"key", &GroupSpend::key},
                                   {"kind", &GroupSpend::kind},
                                   {"works", &GroupSpend::works},
                                   {"cap", &GroupSpend::cap},
                                   {"committed", &GroupSpend::committed},
                                   {"remaining", &GroupSpend::remaining},
                                   {"burn_in_window", &GroupSpend::burn_in_window},
                                   {"released_more", &GroupSpend::released_more},
                                   {"rate_per_day", &GroupSpend::rate_per_day},
                                   {"projected_breach_at", &GroupSpend::projected_breach_at},
                                   {"projection_note", &GroupSpend::projection_note},
                               });
  return codec;
}

const RecordCodec<CapabilitySpend>& JsonCodec(const CapabilitySpend*) {
  static const RecordCodec<CapabilitySpend> codec(
      "dashboards.CapabilitySpend",
      {
          {"capability", &CapabilitySpend::capability},
          {"committed", &CapabilitySpend::committed},
          {"keys", &CapabilitySpend::keys},
          {"burn_in_window", &CapabilitySpend::burn_in_window},
          {"per_action_ceiling", &CapabilitySpend::per_action_ceiling},
          {"cap_note", &CapabilitySpend::cap_note},
      });
  return codec;
}

const RecordCodec<CeilingRefusal>& JsonCodec(const CeilingRefusal*) {
  static const RecordCodec<CeilingRefusal> codec(
      "dashboards.CeilingRefusal", {
                                       {"intent_id", &CeilingRefusal::intent_id},
                                       {"actor_id", &CeilingRefusal::actor_id},
                                       {"work_id", &CeilingRefusal::work_id},
                                       {"capability", &CeilingRefusal::capability},
                                       {"amount_at_risk_usd", &CeilingRefusal::amount_at_risk_usd},
                                       {"reason", &CeilingRefusal::reason},
                                       {"at", &CeilingRefusal::at},
                                       {"kind", &CeilingRefusal::kind},
                                   });
  return codec;
}

const RecordCodec<WorkProjection>& JsonCodec(const WorkProjection*) {
  static const RecordCodec<WorkProjection> codec(
      "dashboards.WorkProjection",
      {
          {"work_id", &WorkProjection::work_id},
          {"title", &WorkProjection::title},
          {"sponsor", &WorkProjection::sponsor},
          {"assignee", &WorkProjection::assignee},
          {"state", &WorkProjection::state},
          {"cap", &WorkProjection::cap},
          {"committed", &WorkProjection::committed},
          {"remaining", &WorkProjection::remaining},
          {"burn_in_window", &WorkProjection::burn_in_window},
          {"released_more", &WorkProjection::released_more},
          {"rate_per_day", &WorkProjection::rate_per_day},
          {"projected_breach_at", &WorkProjection::projected_breach_at},
          {"projection_note", &WorkProjection::projection_note},
      });
  return codec;
}

const RecordCodec<Spend>& JsonCodec(const Spend*) {
  static const RecordCodec<Spend> codec(
      "dashboards.Spend",
      {
          {"tenant_id", &Spend::tenant_id},
          {"window", &Spend::window},
          {"currency", &Spend::currency},
          {"currency_known", &Spend::currency_known},
          {"currency_note", &Spend::currency_note},
          {"works", &Spend::works},
          {"cap", &Spend::cap},
          {"committed", &Spend::committed},
          {"remaining", &Spend::remaining},
          {"works_with_cap", &Spend::works_with_cap},
          {"works_without_cap", &Spend::works_without_cap},
          {"agents", &Spend::agents},
          {"teams", &Spend::teams},
          {"capabilities", &Spend::capabilities},
          {"top", &Spend::top},
          {"unattributed", &Spend::unattributed},
          {"unattributed_keys", &Spend::unattributed_keys},
          {"unattributed_works", &Spend::unattributed_works},
          {"ledger_discrepancies", &Spend::ledger_discrepancies},
          {"unattributed_note", &Spend::unattributed_note},
          {"ceiling_hit_refusals", &Spend::ceiling_hit_refusals},
          {"ceiling_hit_refusal_total", &Spend::ceiling_hit_refusal_total},
          {"amount_at_risk", &Spend::amount_at_risk},
          {"allowed_decisions", &Spend::allowed_decisions},
          {"allowed_decisions_with_amount", &Spend::allowed_decisions_with_amount},
          {"projections", &Spend::projections},
      });
  return codec;
}

}  // namespace tevu::console::dashboards
