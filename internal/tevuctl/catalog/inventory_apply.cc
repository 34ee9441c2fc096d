// `inventory --apply`: every new, fully decided candidate becomes a registry
// entry through the registry's own validators, all of them or none; a
// capability id the registry already holds is never written over.
#include "internal/capability/registry_file.h"
#include "internal/tevuctl/catalog/inventory.h"

namespace tevu::tevuctl::catalog {

int ApplyInventory(InventoryReport& report, const InventoryRequest& req, Io& io,
                   const InventorySeams& seams) {
  base::Result<ApplyPlan> plan = PlanApply(kInventoryCommand, req.registry, report.candidates,
                                           report.duplicates, report.blockers, io.fs, io.clock);
  if (!plan) return Fail(kInventoryCommand, io, plan.error().Message(), 1);
  if (!plan->refusals.empty()) {
    report.refusals = std::move(plan->refusals);
    report.applied = false;
    PrintInventoryReport(report, req.json_out, io);
    return RefuseApply(kInventoryCommand, io, report.refusals, req.registry);
  }
  report.applied = true;
  report.written = static_cast<int64_t>(plan->writes.size());
  if (seams.before_save) seams.before_save();
  if (base::Result<void> saved = capability::SaveCapabilityFile(req.registry, plan->merged, io.fs);
      !saved) {
    return Fail(kInventoryCommand, io, saved.error().Message(), 1);
  }
  PrintInventoryReport(report, req.json_out, io);
  return 0;
}

}  // namespace tevu::tevuctl::catalog
