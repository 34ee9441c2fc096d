// The `store` family: `store migrate` re-verifies every line of a
// deployment's file stores and arranges them into a migration plan, one unit
// per tenant and one per global chain, for a PostgreSQL target. The target is
// reached only through the command's outside services (Outside's
// migrate_target); this build's own neither inspects nor writes.
#ifndef TEVU_INTERNAL_TEVUCTL_STORE_MIGRATE_H_
#define TEVU_INTERNAL_TEVUCTL_STORE_MIGRATE_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/file_system.h"
#include "internal/tevuctl/io.h"

namespace tevu::tevuctl::store {

int CmdStore(std::span<const std::string> args, Io& io);

// The family's usage text.
std::string_view StoreUsage();

// The flags of one run; the texts trimmed of surrounding white space.
struct MigrateConfig {
  std::string from;    // the source directory
  std::string to;      // the target DSN as typed
  std::string tenant;  // empty: every tenant
  bool dry_run = false;
  bool resume = false;
};

// One stored line as a target row. Fields a table does not use stay empty.
struct MigrateRow {
  std::string tenant_id;
  uint64_t sequence = 0;
  std::string record_hash;
  std::string prev_hash;
  base::Time at;
  std::string digest;  // SHA-256 of payload, 32 raw bytes
  std::string intent_id;
  std::string receipt_id;
  std::string request_id;
  std::string approval_id;
  std::string state;
  std::string op;
  std::string work_id;
  std::string effect_key;
  std::string resource_id;
  std::string payload;  // the stored line exactly as read, without its line end
};

struct MigrateTable {
  std::string name;
  std::vector<MigrateRow> rows;
};

// One store of the source: "journal", "work", "approval", "resource" or
// "access".
struct MigrateComponentPlan {
  std::string name;
  std::string path;
  bool global = false;  // its sequence and hash chain run across tenants
  std::vector<MigrateTable> tables;
};

struct MigratePlan {
  std::string from;
  std::string to;
  std::string tenant;
  std::vector<MigrateComponentPlan> components;  // in reading order, none without rows
};

// What one transaction of the target writes.
struct MigrateUnit {
  std::string label;
  std::string tenant;  // empty for a global unit
  std::vector<MigrateComponentPlan> components;
};

// Reads every store under config.from into a plan, through `fs`; the first
// failing store ends the read. Writes nothing under the source; the journal is
// verified and read from a private copy in the system's temporary directory,
// made and removed through `fs` before this returns.
[[nodiscard]] base::Result<MigratePlan> BuildMigratePlan(const MigrateConfig& config,
                                                         fsutil::FileSystem& fs);

// The sorted distinct tenants of every row, global registers included.
std::vector<std::string> Tenants(const MigratePlan& plan);

// The per-tenant units in tenant order, then one unit per global component.
std::vector<MigrateUnit> Units(const MigratePlan& plan);

// What the target is asked to do.
enum class MigrateMode {
  kPlanTarget = 0,  // check the plan against the target, write nothing
  kExecute = 1,     // write
};

// A target's account of one table of one unit.
struct MigrateUnitReport {
  std::string label;
  std::string store;
  std::string table;
  int64_t source = 0;
  int64_t present = 0;
  int64_t written = 0;
  int64_t skipped = 0;
  std::string target;
};

// The target a run calls: Outside's migrate_target, or, when that is empty,
// this build's own, which answers ErrTargetNotInspected() to everything.
using MigrateHook = std::function<base::Result<std::vector<MigrateUnitReport>>(
    const MigrateConfig&, const MigratePlan&, MigrateMode)>;

// "this binary was not built with the Postgres driver; ..."
const base::Error& ErrTargetNotInspected();

std::string RenderMigratePlan(const MigratePlan& plan, const std::vector<MigrateUnit>& units,
                              const MigrateConfig& config);
std::string RenderMigrateReports(const std::vector<MigrateUnitReport>& reports, bool dry_run);

// The DSN with every password it holds replaced by "REDACTED".
std::string RedactDSN(std::string_view dsn);

}  // namespace tevu::tevuctl::store

#endif  // TEVU_INTERNAL_TEVUCTL_STORE_MIGRATE_H_
