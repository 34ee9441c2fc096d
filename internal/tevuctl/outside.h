// The services outside this process that commands reach: the providers'
// APIs, the HTTP client that reaches them, the pause between retries, and the
// deployment's approval policies. The entry leaves Io::outside null, which is
// the real ones; a test hands in loopback fakes and its own policies. There
// is no flag or environment variable for any of them.
#ifndef TEVU_INTERNAL_TEVUCTL_OUTSIDE_H_
#define TEVU_INTERNAL_TEVUCTL_OUTSIDE_H_

#include <functional>
#include <string>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"

namespace tevu::base {
class Context;
}  // namespace tevu::base

namespace tevu::base::http {
class Client;
}  // namespace tevu::base::http

namespace tevu::approval {
class PolicyLookup;
}  // namespace tevu::approval

namespace tevu::tevuctl::store {
struct MigrateConfig;
struct MigratePlan;
struct MigrateUnitReport;
enum class MigrateMode;
}  // namespace tevu::tevuctl::store

namespace tevu::tevuctl {

struct Io;

struct Outside {
  // Where the providers' live clients point; empty: each provider's own.
  std::string graph_base_url;
  std::string google_base_url;
  std::string browser_base_url;
  // The client the live adapters send through; null: a libcurl client.
  const base::http::Client* http_client = nullptr;
  // Waits `d`, or answers the context's error when it ends first; empty: a
  // real pause.
  std::function<base::Result<void>(const base::Context*, base::Duration)> sleep;
  // The approval policies the approval and access registers resolve; null:
  // the deployment's one-person default.
  const approval::PolicyLookup* approval_policies = nullptr;
  // The database `store migrate` plans against and writes (a
  // store::MigrateHook); empty: this build's, which has no driver and answers
  // store::ErrTargetNotInspected().
  std::function<base::Result<std::vector<store::MigrateUnitReport>>(
      const store::MigrateConfig&, const store::MigratePlan&, store::MigrateMode)>
      migrate_target;
};

// The command's outside services: io.outside, or the real ones when it is null.
const Outside& OutsideOf(const Io& io);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_OUTSIDE_H_
