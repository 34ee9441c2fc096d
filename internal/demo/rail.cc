/*
 * Answers the demo's calls in memory and keeps a record of them, so that what was sent, executed
 * and minted can be shown afterwards. PlatformExecutor looks up the capability, refuses
 * pass_through custody, sends the rest through the connector executor and keeps evidence of runs
 * that return an effect id. PlatformBindings derives its answer from the same registry through the
 * same BindingOf, so both describe a capability alike.
 */
#include "internal/demo/rail.h"

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/text/format.h"
#include "internal/demo/seams.h"

namespace tevu::demo {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;

Result<base::http::Response> PlatformRail::RoundTrip(const base::http::Request& request) {
  std::string effect_id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The number is taken and the call appended under one lock, so concurrent calls cannot share
    // an id. An empty list gives "rail_eff_0001"; the 10000th call simply gets five digits.
    effect_id = Sprintf("rail_eff_%04d", effect_ids_.size() + 1);
    // All four lists grow together under this lock, so one index means the same call in each.
    auths_.push_back(request.header.Get("Authorization"));
    methods_.push_back(request.method);
    urls_.push_back(request.url.String());
    effect_ids_.push_back(effect_id);
  }
  base::http::Response resp;
  resp.status = 200;
  resp.header.Set("X-Effect-Id", effect_id);
  resp.header.Set("Content-Length", std::to_string(kPlatformRailBody.size()));
  resp.body = std::make_unique<base::http::StringBody>(std::string(kPlatformRailBody));
  return resp;
}

RailCalls PlatformRail::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Read under one lock, so the count equals the number of auths returned.
  return RailCalls{.count = effect_ids_.size(), .auths = auths_};
}

std::vector<std::string> PlatformRail::Urls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return urls_;
}

gateway::Outcome ActorRail::Call(const gateway::ExecutionRequest& req) {
  std::string effect_id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Numbered from this rail's own list, independently of the platform rail.
    effect_id = Sprintf("actor_rail_eff_%04d", calls_.size() + 1);
    calls_.push_back(req.intent_id);
  }
  return gateway::Outcome{
      .executed = true,
      .status_code = 200,
      .rail_effect_id = std::move(effect_id),
      .rail_confirmed = true,
      .latency_added = base::Duration(),
      .response_digest = base::encoding::HexEncode(base::crypto::Sha256(kActorRailBody)),
      .result = std::nullopt,
      .result_resource_id = ""};
}

size_t ActorRail::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.size();
}

Result<gateway::Outcome> PlatformExecutor::Execute(const base::Context* ctx,
                                                   const gateway::ExecutionRequest& req) {
  // Both id and version must match a registered capability.
  std::optional<types::Capability> c = caps_.Get(req.capability_id, req.version);
  if (!c) {
    return Errorf("platform demo: capability %q version %q is not registered", req.capability_id,
                  req.version);
  }
  // Tested before the request is built, so a refusal sends nothing and leaves no evidence.
  if (c->custody == types::CustodyKind::kPassThrough) {
    return Errorf(
        "platform demo: capability %q declares pass_through custody; TEVU holds no credential "
        "and does not broker it -- the actor calls its own rail and reports through POST "
        "/v1/observe",
        c->capability_id);
  }
  // Method and URL come from the registered capability, not from the caller, who supplies the
  // payload, timeout and ids.
  connectors::Request r{.capability_id = req.capability_id,
                        .version = req.version,
                        .tenant_id = req.tenant_id,
                        .actor_id = req.actor_id,
                        .task_id = req.task_id,
                        .method = c->method,
                        .url = c->endpoint,
                        .body = req.payload,
                        .timeout = req.timeout,
                        .binding = BindingOf(*c)};
  connectors::Execution run = http_.Execute(ctx, r);
  // A failed run returns here, before any evidence is recorded.
  if (!run.ok()) return *run.error;
  Record(req.intent_id, run.outcome.rail_effect_id, kPlatformEvidenceSource);
  return OutcomeOf(run.outcome);
}

void PlatformExecutor::Record(std::string_view intent_id, std::string_view rail_effect_id,
                              std::string_view source) {
  if (intent_id.empty() || rail_effect_id.empty()) return;
  // The entry is built and the clock read before locking, so the mutex covers just the append.
  // Under concurrent calls the list follows the order of appending, which may differ slightly from
  // the timestamps.
  coverage::RailEvidence e{.intent_id = std::string(intent_id),
                           .rail_effect_id = std::string(rail_effect_id),
                           .confirmed_at = clock_.Now().UTC(),
                           .source = std::string(source)};
  std::lock_guard<std::mutex> lock(mu_);
  evidence_.push_back(std::move(e));
}

std::vector<coverage::RailEvidence> PlatformExecutor::RailEvidence() const {
  std::lock_guard<std::mutex> lock(mu_);
  return evidence_;
}

std::optional<types::CapabilityBinding> PlatformBindings::Binding(std::string_view,
                                                                  std::string_view capability_id,
                                                                  std::string_view version) const {
  std::optional<types::Capability> c = caps_.Get(capability_id, version);
  // An unregistered capability yields no binding rather than an error.
  if (!c) return std::nullopt;
  return BindingOf(*c);
}

Result<types::Grant> CountingBroker::Mint(types::Grant grant) {
  {
    // Counted before the inner broker decides, which is why refusals are included. The lock ends
    // with this block, so a slow mint does not hold up MintCount.
    std::lock_guard<std::mutex> lock(mu_);
    ++mints_;
  }
  return inner_->Mint(std::move(grant));
}

int64_t CountingBroker::MintCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mints_;
}

}  // namespace tevu::demo
