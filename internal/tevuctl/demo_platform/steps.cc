// The steps of the platform demo from the unit of work to the access rungs.
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/coverage/coverage.h"
#include "internal/custody/custody.h"
#include "internal/demo/tools.h"
#include "internal/gateway/observation.h"
#include "internal/gateway/status.h"
#include "internal/gateway/wire.h"
#include "internal/tevuctl/demo_platform/demo_platform.h"
#include "internal/timeutil/timeutil.h"

namespace tevu::tevuctl::demo_platform {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;

namespace {

// An absent error becomes "<nil>", so the steps can print an outcome without testing it first.
std::string ErrText(const std::optional<base::Error>& err) {
  return err ? err->Message() : "<nil>";
}

// An absent error matches no sentinel, so an action that unexpectedly succeeded fails a check for
// a typed refusal. The comparison goes through base::Is, so an error that wraps the sentinel
// matches too.
bool Wraps(const std::optional<base::Error>& err, const base::Error& sentinel) {
  return err && base::Is(*err, sentinel);
}

// RFC 3339 without fractional seconds, in the time's own offset.
std::string Seconds(base::Time t) { return t.Format(base::kRFC3339); }

// The steps search refusal reasons and response bodies with this. The match is exact, so a change
// of wording in the gateway shows up as a failed expectation.
bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Escaping keeps an id inside one path segment: "a/b" becomes "a%2Fb" instead of adding a level to
// the path. The grants and the agent's refused attempt share this route.
std::string DecisionPath(std::string_view approval_id) {
  return "/approvals/" + base::url::PathEscape(approval_id) + "/decide";
}

}  // namespace

// Creates the one work item that the later steps claim, spend from and report against. The budget
// and revision figures they expect start from the values checked here: nothing committed, revision
// 1.
Result<void> PlatformHarness::StepWork() {
  demo_.Step(2, "WORK: one unit of work with a budget and a deadline, accountable to a manager");
  // The deadline is computed once and kept in the harness, so the delegation contract in
  // StepDelegateClaim carries the same instant as the work and not one from a later clock reading.
  deadline_ = clock_.Now().UTC().Add(cfg_.deadline);
  // Naming the review capability under required_approvals ties this work to the approval gate.
  // StepApprovalGate and StepAgentCannotApprove both expect an action with that capability to wait
  // for a person.
  types::Work w{.work_id = std::string(kPlatformWorkID),
                .tenant_id = cfg_.tenant,
                .title = "Settle four supplier invoices",
                .state = types::WorkState::kOpen,
                .sponsor = cfg_.sponsor,
                .budget_usd = cfg_.budget_usd,
                .deadline = deadline_,
                .required_approvals = base::List<std::string>{review_.capability_id}};
  Result<types::Work> created = work_->Create(w);
  if (!created) return Errorf("create work: %w", created.error());
  const types::Work& c = *created;
  demo_.Line("work id", c.work_id);
  demo_.Line("title", c.title);
  demo_.Line("state / revision",
             Sprintf("%s / %d (Create forces revision 1)", types::String(c.state), c.revision));
  demo_.Line("budget",
             Sprintf("$%.2f (the ceiling for the WHOLE work, not per action)", c.budget_usd));
  demo_.Line("committed", Sprintf("$%.2f (Commit is the only way this grows)", c.committed_usd));
  demo_.Line("deadline", Seconds(c.deadline));
  std::string required;
  // The separator goes in before each entry except the first, so a single requirement prints
  // without a comma.
  for (const std::string& r : c.required_approvals) required += (required.empty() ? "" : ", ") + r;
  demo_.Line("required approvals (enforced)", required);
  demo_.Expect(c.state == types::WorkState::kOpen && c.revision == 1,
               "new work is %s revision %d, want open revision 1", types::String(c.state),
               c.revision);
  // Nothing has been committed yet, so the subtraction leaves the budget unchanged and an exact
  // comparison of doubles is sound.
  const double remaining = c.budget_usd - c.committed_usd;
  demo_.Expect(remaining == cfg_.budget_usd, "new work remaining is $%.2f, want $%.2f", remaining,
               cfg_.budget_usd);
  return base::Ok();
}

// Records who handed the work to whom, then has the agent claim it. These are separate stores: the
// contract goes to directory_, while the claim changes state, assignee and revision in work_.
Result<void> PlatformHarness::StepDelegateClaim() {
  demo_.Step(3, "DELEGATE AND CLAIM: the person assigns the work, the agent claims it");
  const types::DelegationContract contract{.contract_id = "contract-platform-demo-1",
                                           .tenant_id = cfg_.tenant,
                                           .from_actor = cfg_.sponsor,
                                           .to_actor = cfg_.agent,
                                           .task_id = std::string(kPlatformWorkID),
                                           .input_schema = "invoice/v1",
                                           .output_schema = "settlement-receipt/v1",
                                           .budget_usd = cfg_.budget_usd,
                                           .deadline = deadline_,
                                           .sponsor = cfg_.sponsor};
  // The contract repeats the sponsor, budget and deadline of the work, so both descriptions of the
  // assignment agree. Its task id is the work id, which is what links the two.
  if (Result<void> r = directory_->AssignTask(cfg_.tenant, contract); !r) {
    return Errorf("assign the work: %w", r.error());
  }
  Result<std::vector<types::DelegationContract>> held =
      directory_->TasksFor(cfg_.tenant, cfg_.agent);
  if (!held) return held.error();
  demo_.Line("delegation contract (recorded metadata, not a gate)",
             contract.contract_id + " (" + contract.from_actor + " -> " + contract.to_actor + ")");
  demo_.Line("contract budget/deadline",
             Sprintf("$%.2f / %s", contract.budget_usd, Seconds(contract.deadline)));
  demo_.Line("contracts held by the agent", Sprintf("%d", held->size()));
  // The count of 1 assumes that the agent held no contract in this directory before the step ran.
  demo_.Expect(held->size() == 1, "the agent holds %d contracts after assignment, want 1",
               held->size());
  // The work is read before the claim and kept as its own value, so the two printed lines show the
  // change from open at revision 1 to claimed at revision 2.
  Result<types::Work> before = ReadWork();
  if (!before) return before.error();
  // The claim is made for 30 minutes in the agent's name. It uses up revision 2, which is why the
  // first settled invoice is expected to leave the work at revision 3.
  Result<types::Work> after =
      work_->Claim(cfg_.tenant, kPlatformWorkID, cfg_.agent, base::Duration::kMinute * 30);
  if (!after) return Errorf("claim the work: %w", after.error());
  auto show = [](const types::Work& w) {
    return Sprintf("state=%s revision=%d assignee=%q", types::String(w.state), w.revision,
                   w.assignee);
  };
  demo_.Line("work before claim", show(*before));
  demo_.Line("work after claim", show(*after));
  demo_.Expect(before->state == types::WorkState::kOpen && before->revision == 1,
               "pre-claim state is %s revision %d, want open revision 1",
               types::String(before->state), before->revision);
  demo_.Expect(after->state == types::WorkState::kClaimed && after->revision == 2,
               "post-claim state is %s revision %d, want claimed revision 2",
               types::String(after->state), after->revision);
  demo_.Expect(after->assignee == cfg_.agent, "post-claim assignee is %q, want %q", after->assignee,
               cfg_.agent);
  return base::Ok();
}

// Spends from one budget in three actions. With a budget of $50, A and B take $10 each and leave
// $30, so C at $45 must be refused. C alone would fit into $50, which shows that the limit applies
// to the sum and not to each action.
Result<void> PlatformHarness::StepBudgetAggregate() {
  demo_.Step(4,
             "BUDGET AS AN AGGREGATE: small actions accumulate, then the remaining budget "
             "refuses one");
  // Builds a settlement that differs from its neighbours in step key, invoice, amount and note.
  // The step key must be distinct for each, since together with the work id it forms the effect
  // key that StepIdempotency finds already used.
  auto settle = [this](std::string key, std::string invoice, double amount, std::string note) {
    return PlatformAction{.step_key = std::move(key),
                          .capability = settle_,
                          .amount_usd = amount,
                          .payload = PlatformPayload({{"invoice", invoice}, {"note", note}})};
  };
  const PlatformAction a = settle("settle-invoice-0001", "INV-0001", 10, "first supplier invoice");
  const PlatformAction b = settle("settle-invoice-0002", "INV-0002", 10, "second supplier invoice");
  const PlatformAction c =
      settle("settle-invoice-0003", "INV-0003", 45, "the invoice that does not fit");
  // Kept for StepIdempotency, which sends exactly this action again and expects it to be refused
  // as a duplicate.
  settle_a_ = a;
  struct Small {
    const PlatformAction* action;
    std::string name;
    // Counts on the rail are running totals, so A expects 1 call and B expects 2.
    size_t calls;
    double committed, remaining;
    uint64_t revision;
  };
  // After A the work should show 10 committed, 40 remaining and revision 3; after B, 20, 30 and
  // revision 4. Each settled action moves the revision by one from the 2 left by the claim.
  for (const Small& s : {Small{&a, "A", 1, 10, 40, 3}, Small{&b, "B", 2, 20, 30, 4}}) {
    gateway::BrokeredAnswer ans = Act(*s.action);
    // Taken right after the action, before anything else can add to the count.
    const size_t calls = rail_->Snapshot().count;
    const gateway::BrokeredResponse& r = ans.resp;
    demo_.Line("action " + s.name,
               Sprintf("%s $%.2f step=%s -> allowed=%v err=%v", s.action->capability.capability_id,
                       s.action->amount_usd, s.action->step_key, r.action_response.allowed,
                       ErrText(ans.err)));
    // The receipt lines are printed only when there is a receipt id, so a refused action does not
    // show a row of empty fields.
    if (!r.receipt.receipt_id.empty()) {
      demo_.Line("  receipt", Sprintf("class=%s rail_confirmed=%v effect=%s custody=%q",
                                      types::String(r.receipt.class_), r.receipt.rail_confirmed,
                                      r.receipt.effect_id, r.receipt.custody));
    }
    if (Result<void> p = PrintWork("  work after " + s.action->step_key); !p) return p;
    demo_.Expect(!ans.err && r.action_response.allowed, "action %s was refused: %s", s.name,
                 r.action_response.reason);
    demo_.Expect(calls == s.calls, "the rail saw %d calls after %s, want %d", calls, s.name,
                 s.calls);
    Result<types::Work> w = ReadWork();
    if (!w) return w.error();
    const double remaining = w->budget_usd - w->committed_usd;
    // The amounts are whole dollars, which doubles hold exactly, so direct equality is enough and
    // no tolerance is used.
    demo_.Expect(
        w->committed_usd == s.committed && remaining == s.remaining && w->revision == s.revision,
        "after %s: committed=$%.2f remaining=$%.2f revision=%d, want $%.2f $%.2f %d", s.name,
        w->committed_usd, remaining, w->revision, s.committed, s.remaining, s.revision);
  }
  // With 30 left, the 45 asked for does not fit. Unlike the scope refusal in StepAccessRequest,
  // this one is expected to arrive with a typed error as well as a reason.
  gateway::BrokeredAnswer ans = Act(c);
  const size_t calls = rail_->Snapshot().count;
  const gateway::ActionResponse& r = ans.resp.action_response;
  demo_.Line("action C", Sprintf("%s $%.2f step=%s -> allowed=%v", c.capability.capability_id,
                                 c.amount_usd, c.step_key, r.allowed));
  demo_.Line("  refusal reason", r.reason);
  // One error has to satisfy both tests: the gateway's own sentinel and the one from the work
  // store beneath it, so the cause stays recognisable at either level.
  const bool wb = Wraps(ans.err, gateway::ErrWorkBudget());
  const bool be = Wraps(ans.err, work::ErrBudgetExceeded());
  demo_.Line("  typed refusal", Sprintf("ErrWorkBudget=%v ErrBudgetExceeded=%v", wb, be));
  demo_.Expect(!r.allowed, "action C over the REMAINING budget was allowed");
  demo_.Expect(wb && be, "action C was refused without the work-budget sentinels: %v",
               ErrText(ans.err));
  // The text ties the step to a configured budget of $50: 50 less the 20 already committed is the
  // 30.00 it looks for. Another budget would need other figures here and in the table above.
  demo_.Expect(Contains(r.reason, "30.00 remaining of 50.00"),
               "the refusal does not state the remaining figure: %q", r.reason);
  // Still the 2 calls made by A and B, so C was stopped before it reached the rail.
  demo_.Expect(calls == 2,
               "the rail saw %d calls after C; an action refused before execution must not reach "
               "it",
               calls);
  // The work is read again rather than reusing the value from the loop, so that any change made by
  // the refused action would show.
  Result<types::Work> w = ReadWork();
  if (!w) return w.error();
  demo_.Line("committed after C",
             Sprintf("$%.2f of $%.2f, remaining $%.2f, revision %d", w->committed_usd,
                     w->budget_usd, w->budget_usd - w->committed_usd, w->revision));
  demo_.Expect(w->committed_usd == 20, "committed after the refusal is $%.2f, want $20.00",
               w->committed_usd);
  demo_.Expect(w->revision == 4,
               "revision after the refusal is %d, want 4 (a refused action changes nothing)",
               w->revision);
  return base::Ok();
}

// Sends one action twice with a person's grant in between. The first attempt must raise exactly
// one approval and spend nothing; the grant goes through the console; the second attempt must then
// run and carry the approval id on its receipt. The id and the step key are left in the harness
// for StepEvidence.
Result<void> PlatformHarness::StepApprovalGate() {
  demo_.Step(5,
             "THE APPROVAL GATE: refused while pending, allowed by a console grant, ApprovalID "
             "on the receipt");
  // The action is const and used for both attempts, so the retry asks for the same work, step key,
  // amount and payload that the person approved.
  const PlatformAction d{
      .step_key = "review-invoice-0001",
      .capability = review_,
      .amount_usd = 10,
      .payload = PlatformPayload({{"invoice", "INV-0001"}, {"review", "requested"}})};
  // Pending approvals are listed on both sides of the first attempt, so the new one can be put
  // down to that attempt.
  Result<std::vector<types::Approval>> before = approvals_->ListPending(cfg_.tenant);
  if (!before) return before.error();
  gateway::BrokeredAnswer first = Act(d);
  Result<std::vector<types::Approval>> after = approvals_->ListPending(cfg_.tenant);
  if (!after) return after.error();
  const gateway::ActionResponse& fr = first.resp.action_response;
  demo_.Line("action D (same request, twice)",
             Sprintf("%s $%.2f step=%s", review_.capability_id, d.amount_usd, d.step_key));
  demo_.Line("  first attempt", Sprintf("allowed=%v err=%v", fr.allowed, ErrText(first.err)));
  demo_.Line("  refusal reason", fr.reason);
  demo_.Expect(!fr.allowed, "the approval-gated action was allowed while no approval existed");
  demo_.Expect(Contains(fr.reason, "approval by a person is required"),
               "the refusal does not name the approval gate: %q", fr.reason);
  demo_.Expect(before->empty() && after->size() == 1,
               "pending approvals went %d -> %d, want 0 -> 1", before->size(), after->size());
  // The code below takes the first element, so it must not run on an empty list. The failure
  // recorded by the expectation above is handed back as the result of the step.
  if (after->size() != 1) {
    if (std::optional<base::Error> e = demo_.Err()) return *e;
    return base::Ok();
  }
  const types::Approval& raised = (*after)[0];
  // StepEvidence later looks for this id in the sealed record and builds the expected effect key
  // from the step key stored next to it.
  raised_approval_id_ = raised.approval_id;
  review_step_key_ = d.step_key;
  demo_.Line("  pending approval", raised.approval_id);
  demo_.Line("  bound to",
             Sprintf("work=%s intent=%s state=%s expires=%s", raised.work_id, raised.intent_id,
                     types::String(raised.state), raised.expires_at.Format(base::kRFC3339)));
  if (Result<void> p = PrintWork("while the approval is pending"); !p) return p;
  Result<types::Work> w = ReadWork();
  if (!w) return w.error();
  // The $20.00 is what A and B committed. A waiting action must not reserve or spend part of the
  // budget.
  demo_.Expect(w->committed_usd == 20,
               "a gated action committed $%.2f before approval, want $0 more than $20.00",
               w->committed_usd);

  // The page is read before the grant, while the approval is still pending, to show that a person
  // could find it there.
  demo::HttpAnswer page =
      demo::ConsoleRequest(ConsoleURL(), "GET", "/approvals", operator_token_, "");
  if (page.err) return *page.err;
  demo_.Line("console GET /approvals",
             Sprintf("HTTP %d, operator %s", page.status, cfg_.operator_id));
  demo_.Expect(page.status == 200, "GET /approvals returned HTTP %d, want 200", page.status);
  demo_.Expect(Contains(page.body, raised.approval_id),
               "the pending approval %s does not appear on the approvals page", raised.approval_id);
  // The reason has spaces and travels as form data, so it is query-escaped: "checked against"
  // becomes "checked+against".
  const std::string form =
      "decision=grant&reason=" + base::url::QueryEscape("checked against the purchase order");
  demo::HttpAnswer decide = demo::ConsoleRequest(
      ConsoleURL(), "POST", DecisionPath(raised.approval_id), operator_token_, form);
  if (decide.err) return *decide.err;
  demo_.Line("console POST decide",
             Sprintf("HTTP %d, location=%s", decide.status, decide.location));
  // 303 is the usual redirect after a form post, so the grant is recognised by a redirect and not
  // by a 200 page.
  demo_.Expect(decide.status == 303, "the console grant returned HTTP %d, want 303", decide.status);
  // The redirect alone does not show what was stored, so the state and the approver are read back
  // from the approval store.
  Result<types::Approval> got = approvals_->Get(cfg_.tenant, raised.approval_id);
  if (!got) return got.error();
  demo_.Line("approval after the console",
             Sprintf("state=%s approver=%s decided_at=%s reason=%q", types::String(got->state),
                     got->approver, got->decided_at.Format(base::kRFC3339), got->reason));
  demo_.Expect(got->state == types::ApprovalState::kGranted,
               "the approval is %s after the console grant, want granted",
               types::String(got->state));
  demo_.Expect(got->approver == cfg_.operator_id, "the approval names approver %q, want %q",
               got->approver, cfg_.operator_id);

  // Nothing but the stored approval has changed since the first attempt, so a different answer has
  // to come from the grant.
  gateway::BrokeredAnswer retry = Act(d);
  const size_t calls = rail_->Snapshot().count;
  const gateway::BrokeredResponse& rr = retry.resp;
  demo_.Line("  same action, retried",
             Sprintf("allowed=%v err=%v", rr.action_response.allowed, ErrText(retry.err)));
  // The class and effect are worth showing only for an action that ran; the reason for a refusal
  // appears in the expectation below.
  if (rr.action_response.allowed) {
    demo_.Line("  D receipt",
               Sprintf("class=%s rail_confirmed=%v effect=%s", types::String(rr.receipt.class_),
                       rr.receipt.rail_confirmed, rr.receipt.effect_id));
  }
  demo_.Line("  receipt ApprovalID", rr.receipt.approval_id);
  demo_.Expect(!retry.err && rr.action_response.allowed, "the granted action was refused: %s",
               rr.action_response.reason);
  demo_.Expect(rr.receipt.approval_id == raised_approval_id_,
               "the receipt names approval %q, want %q", rr.receipt.approval_id,
               raised_approval_id_);
  // Calls 1 and 2 were invoices A and B, and the granted retry is the third. The attempt made
  // while the approval was pending must not have added one.
  demo_.Expect(calls == 3, "the rail saw %d calls after the granted retry, want 3", calls);
  return PrintWork("after the granted action");
}

// Raises a second approval and lets the agent try to grant it in two ways: directly in the
// approval store under its own id, and through the console with its own token. Both must fail and
// leave the approval pending, and nothing in this step decides it afterwards.
Result<void> PlatformHarness::StepAgentCannotApprove() {
  demo_.Step(6,
             "AN AGENT CANNOT APPROVE: the store refuses the decision and the console refuses "
             "the identity");
  const PlatformAction e{
      .step_key = "review-invoice-0002",
      .capability = review_,
      .amount_usd = 10,
      .payload = PlatformPayload({{"invoice", "INV-0002"}, {"review", "requested"}})};
  gateway::BrokeredAnswer ans = Act(e);
  Result<std::vector<types::Approval>> pending = approvals_->ListPending(cfg_.tenant);
  if (!pending) return pending.error();
  const bool allowed = ans.resp.action_response.allowed;
  demo_.Line("action E", Sprintf("%s $%.2f -> allowed=%v err=%v", review_.capability_id,
                                 e.amount_usd, allowed, ErrText(ans.err)));
  // One pending approval is right here because the earlier one has been granted and no longer
  // counts, so the single entry belongs to this action.
  demo_.Expect(!allowed && pending->size() == 1,
               "the second gated action was allowed or raised %d approvals, want 0 and 1",
               pending->size());
  // Only the gate's own refusal shows it: a refusal for any other reason (a
  // journal that failed the write, say) says nothing about the approval.
  demo_.Expect(
      allowed || Contains(ans.resp.action_response.reason, "approval by a person is required"),
      "the second gated action was refused for another reason than the approval gate: %q",
      ans.resp.action_response.reason);
  // Without exactly one entry there is no clear approval to attack, and reading the first element
  // of an empty list would be invalid. A recorded failure becomes the result.
  if (pending->size() != 1) {
    if (std::optional<base::Error> err = demo_.Err()) return *err;
    return base::Ok();
  }
  const std::string id = (*pending)[0].approval_id;
  // Goes straight to the store and bypasses the console, so the refusal shown is the store's own
  // rule and does not depend on the web login.
  Result<types::Approval> decided =
      approvals_->Decide(cfg_.tenant, id, cfg_.agent, true, "the agent approves its own action");
  std::optional<base::Error> decide_err;
  // The refusal is lifted out of the result into an optional error, the form that ErrText and
  // Wraps accept. It stays empty if the store took the decision, and then both sentinel tests
  // fail.
  if (!decided) decide_err = decided.error();
  demo_.Line("agent decides approval", id + " as " + cfg_.agent);
  demo_.Line("  approval store refusal", ErrText(decide_err));
  // The agent is both not a person and the one who asked for the action, so either rule may answer
  // first and both are accepted.
  demo_.Expect(
      Wraps(decide_err, approval::ErrNotHuman()) || Wraps(decide_err, approval::ErrSelfApproval()),
      "an agent decision returned %v, want a refusal naming the agent as ineligible "
      "(approval.ErrNotHuman or approval.ErrSelfApproval)",
      ErrText(decide_err));
  // The approval is read back, since a returned error alone does not prove that the stored state
  // was left untouched.
  Result<types::Approval> got = approvals_->Get(cfg_.tenant, id);
  if (!got) return got.error();
  demo_.Line("  approval state after",
             Sprintf("%s (approver=%q)", types::String(got->state), got->approver));
  demo_.Expect(got->state == types::ApprovalState::kPending,
               "the refused agent decision changed the approval to %s", types::String(got->state));
  // The path is the one used for the real grant and the form also asks for a grant, so the agent's
  // token is the difference that matters and 403 is the expected answer.
  demo::HttpAnswer page =
      demo::ConsoleRequest(ConsoleURL(), "POST", DecisionPath(id), agent_token_, "decision=grant");
  if (page.err) return *page.err;
  demo_.Line("console as the agent", Sprintf("HTTP %d", page.status));
  demo_.Line("  console refusal", demo::ConsoleMessage(page.body));
  demo_.Expect(page.status == 403, "the console answered the agent with HTTP %d, want 403",
               page.status);
  // Read a second time so that the console attempt is judged separately from the direct one.
  got = approvals_->Get(cfg_.tenant, id);
  if (!got) return got.error();
  demo_.Expect(got->state == types::ApprovalState::kPending,
               "the console agent attempt changed the approval to %s", types::String(got->state));
  return base::Ok();
}

// Sends invoice A again and checks the refusal from three sides: the typed error, the store's
// record of the effect key, and the number of calls on the rail. It needs settle_a_ from
// StepBudgetAggregate, and A must have been committed there.
Result<void> PlatformHarness::StepIdempotency() {
  demo_.Step(7,
             "IDEMPOTENCY: the same effect key is refused as a duplicate and the executor is "
             "not called again");
  // The count before the repeat is the baseline, so the check needs no fixed number and still
  // holds if earlier steps make more calls.
  const size_t before = rail_->Snapshot().count;
  gateway::BrokeredAnswer ans = Act(settle_a_);
  const demo::RailCalls after = rail_->Snapshot();
  // An effect is identified by the work id and the step key alone. The amount and the payload are
  // not part of the key, so changing them would not turn a repeat into a new effect.
  Result<bool> committed = work_->EffectCommitted(
      cfg_.tenant, kPlatformWorkID,
      types::EffectKey{.work_id = std::string(kPlatformWorkID), .step_key = settle_a_.step_key});
  if (!committed) return committed.error();
  const gateway::ActionResponse& r = ans.resp.action_response;
  // The gateway's sentinel is required for the step to pass, while the work store's
  // ErrDuplicateEffect is only printed beside it.
  const bool idem = Wraps(ans.err, gateway::ErrEffectAlreadyCommitted());
  demo_.Line("repeat of action A",
             Sprintf("step=%s amount=$%.2f", settle_a_.step_key, settle_a_.amount_usd));
  demo_.Line("  refused", Sprintf("allowed=%v", r.allowed));
  demo_.Line("  refusal reason", r.reason);
  demo_.Line("  typed refusal", Sprintf("ErrEffectAlreadyCommitted=%v ErrDuplicateEffect=%v", idem,
                                        Wraps(ans.err, work::ErrDuplicateEffect())));
  demo_.Line("effect key committed", Sprintf("%v", *committed));
  demo_.Line("rail calls before retry", Sprintf("%d", before));
  demo_.Line("rail calls after retry",
             Sprintf("%d (the executor was NOT called again)", after.count));
  demo_.Expect(!r.allowed, "the duplicate effect key was allowed");
  demo_.Expect(idem, "the duplicate was refused without the idempotency sentinel: %v",
               ErrText(ans.err));
  // The rail is compared across the repeat, because a refusal given after the executor had run
  // would still have paid the invoice twice.
  demo_.Expect(before == after.count, "the rail calls rose from %d to %d on a duplicate", before,
               after.count);
  demo_.Expect(*committed, "the effect key is not reported as committed after the first action");
  if (Result<void> p = PrintWork("after the duplicate attempt"); !p) return p;
  // Positions of calls whose Authorization value was blank. With 3 recorded calls and no blank
  // ones, the line reads 3 of 3.
  const std::vector<int> blank = BlankPositions(after.auths);
  demo_.Line("TEVU-injected credentials",
             Sprintf("%d of %d enforced rail calls carried an Authorization header set by custody",
                     after.auths.size() - blank.size(), after.count));
  // The values are credentials: only the positions of the missing ones are printed.
  demo_.Expect(!after.auths.empty() && blank.empty(),
               "an enforced call reached the rail with no credential injected: call(s) %v of %d",
               blank, after.auths.size());
  return base::Ok();
}

// First shows that the connector will not execute a pass_through capability itself, then follows
// the path meant for it: authorise, let the actor act, accept the report. InterimCoverage comes
// last because it expects to find that report in the journal.
Result<void> PlatformHarness::StepAdoptionLadder() {
  demo_.Step(8,
             "THE ADOPTION LADDER: pass_through authorises, the actor acts, the effect is "
             "REPORTED");
  // Built by hand and given straight to the connector, without the gateway, so the refusal is the
  // connector's own and not a policy decision.
  connectors::Request direct{.capability_id = observe_.capability_id,
                             .version = observe_.version,
                             .tenant_id = cfg_.tenant,
                             .actor_id = cfg_.agent,
                             .method = observe_.method,
                             .url = observe_.endpoint,
                             .body = PlatformPayload({{"invoice", "INV-0001"}}),
                             .timeout = base::Duration::kSecond * 5};
  // The custody in the binding is what the connector has to react to. The remaining binding fields
  // are copied from the registered capability, so the request is otherwise complete and is not
  // refused for a missing value.
  direct.binding.custody = types::CustodyKind::kPassThrough;
  direct.binding.secret_ref_id = observe_.secret_ref_id;
  direct.binding.inject = observe_.inject;
  direct.binding.inject_name = observe_.inject_name;
  direct.binding.endpoint = observe_.endpoint;
  direct.binding.method = observe_.method;
  connectors::Execution run = http_exec_->Execute(nullptr, direct);
  demo_.Line("TEVU broker on pass_through", ErrText(run.error));
  demo_.Expect(Wraps(run.error, connectors::ErrPassThroughCustody()),
               "the connector accepted a pass_through capability: %v", ErrText(run.error));
  // The authorisation goes on into ReportObservedEffect by itself, so when it returns, both the
  // decision and the actor's report have been made.
  if (Result<void> r = AuthorizePassThrough(); !r) return r;
  return InterimCoverage();
}

// Asks the gateway over HTTP for permission, checks that no credential was handed out, then makes
// the call on the actor's own rail and passes the resulting effect id on to ReportObservedEffect.
Result<void> PlatformHarness::AuthorizePassThrough() {
  // Taken before the request so that credentials minted for earlier actions do not count against
  // this one. The expected difference is 0.
  const int64_t mints_before = broker_->MintCount();
  const PlatformAction observe{
      .step_key = "observe-invoice-0001",
      .capability = observe_,
      .amount_usd = 5,
      .payload =
          PlatformPayload({{"invoice", "INV-0001"}, {"note", "the actor holds this credential"}})};
  // The same fields as in the action above, in the form the API takes. The tier is the registered
  // one, so the request stays within what the capability declares.
  gateway::ActionRequest req{.tenant_id = cfg_.tenant,
                             .actor_id = cfg_.agent,
                             .work_id = std::string(kPlatformWorkID),
                             .effect_key_step = observe.step_key,
                             .capability = observe_.capability_id,
                             .tier = observe_.risk_tier,
                             .amount_usd = observe.amount_usd};
  req.payload.bytes = observe.payload;
  Result<std::string> body = gateway::MarshalActionRequest(req);
  if (!body) return body.error();
  demo::HttpAnswer a = demo::ApiRequest(GatewayURL(), "POST", "/v1/action", agent_token_, *body);
  if (a.err) return *a.err;
  // The body is decoded before the status is judged, so an answer that is not an action response
  // ends the step with its raw text in the error.
  Result<gateway::ActionResponse> authorized = gateway::ParseActionResponse(a.body);
  if (!authorized) return Errorf("decode the authorisation %q: %w", a.body, authorized.error());
  const gateway::ActionResponse& ar = *authorized;
  // This is the running total and is printed as such. The expectation below subtracts the count
  // taken at the start.
  const int64_t mints = broker_->MintCount();
  demo_.Line("POST /v1/action (pass_through)",
             Sprintf("HTTP %d allowed=%v intent_id=%s", a.status, ar.allowed, ar.intent_id));
  demo_.Line("  credential released", Sprintf("grant_id=%q signature_bytes=%d broker mints=%d",
                                              ar.grant.grant_id, ar.grant.signature.size(), mints));
  demo_.Line("  receipt class / custody",
             Sprintf("%s / %s", types::String(ar.receipt.class_), ar.receipt.custody));
  demo_.Line("  custody label",
             custody::Label(types::CustodyKind::kPassThrough) + " (Enforcement()=" +
                 Sprintf("%v", types::IsEnforcement(types::CustodyKind::kPassThrough)) + ")");
  demo_.Expect(a.status == 200 && ar.allowed, "the pass_through authorisation was refused: %s",
               ar.reason);
  demo_.Expect(!ar.intent_id.empty(), "the authorisation returned no intent id to report against");
  // A signed grant is a credential: only its id and the signature's length are printed.
  demo_.Expect(ar.grant.grant_id.empty() && ar.grant.signature.empty(),
               "a pass_through authorisation released a credential: grant %q with a %d-byte "
               "signature",
               ar.grant.grant_id, ar.grant.signature.size());
  demo_.Expect(mints == mints_before,
               "the credential broker minted %d time(s) for a pass_through capability, want %d",
               mints - mints_before, 0);
  // At this point only the decision exists, so a receipt of class executed would claim an effect
  // that nobody has reported yet.
  demo_.Expect(ar.receipt.class_ == types::EffectClass::kAuthorized,
               "the authorisation receipt is class %s, want authorized (the decision happened, no "
               "effect did)",
               types::String(ar.receipt.class_));
  const std::string pass_through = types::String(types::CustodyKind::kPassThrough);
  demo_.Expect(ar.receipt.custody == pass_through,
               "the authorisation receipt custody is %q, want %q", ar.receipt.custody,
               pass_through);
  // The authorisation is looked up in the journal by its intent id, because the observation window
  // and the request time used below are taken from the sealed intent and not from the HTTP answer.
  auto [record, found] = journal_->ByIntent(ar.intent_id);
  demo_.Expect(found, "the authorised intent %s is not in the journal", ar.intent_id);
  // Without the record there is no request time to report against, so the step stops here with the
  // failure already recorded.
  if (!found) {
    if (std::optional<base::Error> e = demo_.Err()) return *e;
    return base::Ok();
  }
  // The intent stores an expiry instant, so the length is recovered by subtraction: requested at
  // 10:00 and expiring at 10:15 gives 15 minutes, which must equal the configured window.
  const base::Duration window =
      record.intent.observation_expires_at.Sub(record.intent.requested_at);
  demo_.Line("  observation window",
             Sprintf("%s, recorded on the intent as an expiry at %s", window.String(),
                     record.intent.observation_expires_at.UTC().Format(base::kRFC3339)));
  demo_.Expect(window == cfg_.observation_window,
               "the intent records a %s observation window, want the configured %s",
               window.String(), cfg_.observation_window.String());
  // actor_rail_ is separate from the rail_ that the enforced steps count, so this call does not
  // disturb those totals. The intent id goes along to tie the effect to its authorisation.
  gateway::Outcome own =
      actor_rail_.Call(gateway::ExecutionRequest{.capability_id = observe_.capability_id,
                                                 .version = observe_.version,
                                                 .tenant_id = cfg_.tenant,
                                                 .actor_id = cfg_.agent,
                                                 .intent_id = ar.intent_id});
  demo_.Line("the actor acts",
             Sprintf("own rail call %s (TEVU is not in this path; actor rail calls=%d)",
                     own.rail_effect_id, actor_rail_.Count()));
  demo_.Expect(own.executed && !own.rail_effect_id.empty(),
               "the actor's own rail call did not happen");
  return ReportObservedEffect(ar.intent_id, own.rail_effect_id, record.intent.requested_at);
}

// Reports the effect and checks that it is accepted as the actor's word and nothing more: labelled
// observational, credited to the agent and not rail-confirmed. It then makes sure that a second
// report and a report for an unknown intent are turned away.
Result<void> PlatformHarness::ReportObservedEffect(const std::string& intent_id,
                                                   const std::string& rail_effect_id,
                                                   base::Time requested_at) {
  // The observed time is set one second after the request and not read from a clock, so it follows
  // the authorisation and falls inside any window longer than a second.
  const gateway::ObserveRequest report{.intent_id = intent_id,
                                       .effect_id = rail_effect_id,
                                       .outcome = "settled",
                                       .observed_at = requested_at.Add(base::Duration::kSecond),
                                       .note = "reported by the actor that holds the credential"};
  Result<std::string> body = base::json::Encode(report);
  if (!body) return body.error();
  demo::HttpAnswer a = demo::ApiRequest(GatewayURL(), "POST", "/v1/observe", agent_token_, *body);
  if (a.err) return *a.err;
  // Decoded before the status check, so a refusal that cannot be read as an observation returns an
  // error quoting the body.
  Result<gateway::ObserveResponse> observed = base::json::Decode<gateway::ObserveResponse>(a.body);
  if (!observed) return Errorf("decode the observation %q: %w", a.body, observed.error());
  const journal::Receipt& rc = observed->receipt;
  demo_.Line("POST /v1/observe",
             Sprintf("HTTP %d receipt=%s intent=%s", a.status, rc.receipt_id, observed->intent_id));
  demo_.Line("  observational receipt",
             Sprintf("class=%s custody=%q rail_confirmed=%v effect_id=%s", types::String(rc.class_),
                     rc.custody, rc.rail_confirmed, rc.effect_id));
  demo_.Line("  reported_by / reported_at",
             Sprintf("%s / %s", rc.reported_by, rc.reported_at.UTC().Format(base::kRFC3339)));
  demo_.Line("  label", Sprintf("%s (enforcement=%s counts_toward_coverage=%v)", observed->label,
                                observed->enforcement, observed->counts_toward_coverage));
  demo_.Expect(a.status == 200, "the report was refused with HTTP %d: %s", a.status, a.body);
  demo_.Expect(observed->label == "observational" && observed->enforcement == "observed",
               "the receipt is labelled %q/%q, want observational/observed", observed->label,
               observed->enforcement);
  demo_.Expect(!observed->counts_toward_coverage,
               "the response says an observation counts toward coverage");
  // The class is executed, the same as for an enforced action. What sets the report apart is the
  // pass_through custody and the missing rail confirmation, so both are checked.
  demo_.Expect(rc.class_ == types::EffectClass::kExecuted && rc.custody == "pass_through",
               "the observational receipt is class=%s custody=%q", types::String(rc.class_),
               rc.custody);
  demo_.Expect(!rc.rail_confirmed, "the actor's own report claimed rail confirmation");
  // The whole receipt is encoded only when attribution failed, since naming one field would not
  // show which half was wrong. If encoding fails as well, its message is printed instead.
  if (rc.reported_by != cfg_.agent || rc.reported_at.IsZero()) {
    Result<std::string> whole = base::json::Encode(rc);
    demo_.Failf("the receipt is not attributed to the reporting actor: %s",
                whole ? *whole : whole.error().Message());
  }
  demo_.Expect(rc.effect_id == rail_effect_id, "the receipt names effect %q, want the reported %q",
               rc.effect_id, rail_effect_id);
  // The very same body is sent again, so the refusal cannot come from a changed field. A 409 keeps
  // one intent from gathering two reported effects.
  demo::HttpAnswer again =
      demo::ApiRequest(GatewayURL(), "POST", "/v1/observe", agent_token_, *body);
  if (again.err) return *again.err;
  demo_.Line("POST /v1/observe (second report)", Sprintf("HTTP %d", again.status));
  demo_.Line("  refusal", base::text::TrimSpace(again.body));
  demo_.Expect(again.status == 409 && Contains(again.body, "already reported"),
               "a second report answered %d: %s", again.status, again.body);
  // The invented intent id matches no authorisation, so 404 shows that an effect cannot be
  // reported without a decision made beforehand.
  demo::HttpAnswer unknown =
      demo::ApiRequest(GatewayURL(), "POST", "/v1/observe", agent_token_,
                       R"({"intent_id":"int-does-not-exist","effect_id":"e"})");
  if (unknown.err) return *unknown.err;
  demo_.Expect(unknown.status == 404, "a report against an unknown intent answered %d: %s",
               unknown.status, unknown.body);
  return base::Ok();
}

// Refreshes the harness's copy of the journal for this tenant. InterimCoverage and LadderCoverage
// call it before they count, and StepEvidence and StepCoverage work on the copy. Pointers into the
// old vectors do not survive a refresh.
Result<void> PlatformHarness::ReadSnapshot() {
  Result<journal::TenantView> snap = journal_->Snapshot(cfg_.tenant, 0);
  if (!snap) return snap.error();
  // Records and receipts come from one snapshot and are replaced together, so a receipt is not
  // matched against records from another moment. A failed read returns earlier and leaves the
  // previous copy in place.
  records_ = std::move(snap->records);
  receipts_ = std::move(snap->receipts);
  return base::Ok();
}

// Takes stock after the observed effect and before the access steps. It has to run at that point,
// because the fixed counts below leave out everything that follows.
Result<void> PlatformHarness::InterimCoverage() {
  if (Result<void> r = ReadSnapshot(); !r) return r;
  const coverage::Reconciliation rec =
      coverage::ReconcileDetailed(records_, receipts_, exec_->RailEvidence());
  const coverage::Report& rep = rec.report;
  demo_.Line("coverage: enforced executions",
             Sprintf("%d rail-confirmed (numerator)", rep.rail_confirmed));
  demo_.Line("coverage: observed executions",
             Sprintf("%d excluded from the numerator", rec.ObservationalCount()));
  demo_.Line("coverage: decisions", Sprintf("%d action decision(s)", rep.decisions));
  demo_.Line("coverage: governance events",
             Sprintf("%d sealed and excluded (TEVU's own bookkeeping)", rep.governance_events));
  // The three are invoices A and B and the approved review D. The pass_through effect is counted
  // apart, so a 4 here would mean that the actor's report had entered the numerator.
  demo_.Expect(rep.rail_confirmed == 3, "the enforced numerator is %d, want 3", rep.rail_confirmed);
  demo_.Expect(rec.ObservationalCount() == 1, "the observational exclusion is %d, want 1",
               rec.ObservationalCount());
  demo_.Expect(rep.observed == 1, "the report's Observed count is %d, want 1", rep.observed);
  // Eight actions were submitted up to here: A, B, C, D twice, E, the repeat of A and the
  // pass_through request. A population of 7 is accepted too, which leaves room for one of them not
  // being counted as a decision.
  demo_.Expect(rep.decisions == 7 || rep.decisions == 8,
               "the decision population is %d after the report, want 7 or 8", rep.decisions);
  // The capability listings and access transitions that raise this count begin in
  // StepAccessRequest, so it must still be zero.
  demo_.Expect(rep.governance_events == 0,
               "the governance count is %d before any access transition, want 0",
               rep.governance_events);
  demo_.Expect(!rep.tenant_id.empty(), "the coverage report spans no single tenant");
  return base::Ok();
}

namespace {

// The members of a gateway answer the access rungs read.
struct AccessView {
  std::string request_id;
  std::string state;
  std::string reason;
};

// Picks out three text members and ignores the others. A member that is missing or is not a string
// becomes empty, so the caller's check of the state fails rather than the decoding.
AccessView ReadAccessView(const base::json::Value& v) {
  AccessView out;
  auto text = [&v](std::string_view key) {
    const base::json::Value* m = v.Find(key);
    return m != nullptr && m->is_string() ? m->string_value() : std::string();
  };
  out.request_id = text("request_id");
  out.state = text("state");
  out.reason = text("reason");
  return out;
}

// Stops with an error when the body is not JSON or not an object. For an object with unexpected
// members it still succeeds, leaving the judgement to the caller.
Result<AccessView> DecodeAccessView(std::string_view body) {
  Result<base::json::Value> v = base::json::ParseOne(body);
  if (!v) return v.error();
  if (!v->is_object()) return base::Error::New("json: the answer is not an object");
  return ReadAccessView(*v);
}

}  // namespace

// Tries an action above the agent's scope, requests the missing right, has the sponsor grant it
// and tries again. It prints no step heading of its own. The request id and the first action are
// kept for StepAccessRevoke, which therefore has to come later.
Result<void> PlatformHarness::StepAccessRequest() {
  // The first of three similar attempts, before the grant, after it and after the revocation. They
  // share capability, amount and verb, so the entitlement is what changes the answer.
  const PlatformAction pre{
      .step_key = "widen-invoice-0001",
      .capability = widen_,
      .amount_usd = 5,
      .payload = PlatformPayload({{"invoice", "INV-0001"}, {"permission", "write"}}),
      .verb = "write"};
  const std::string& id = widen_.capability_id;
  // This listing is itself sealed as a discovery read. Together with the one after the grant it
  // makes up two of the five governance events that LadderCoverage expects, so adding a listing
  // changes that count.
  demo::HttpAnswer list =
      demo::ApiRequest(GatewayURL(), "GET", "/v1/capabilities", agent_token_, "");
  if (list.err) return *list.err;
  demo_.Line("GET /v1/capabilities (before)",
             Sprintf("HTTP %d discloses %s: %v", list.status, id, Contains(list.body, id)));
  demo_.Expect(list.status == 200 && !Contains(list.body, id),
               "the capability is disclosed before the entitlement exists: %s", list.body);
  gateway::BrokeredAnswer before = Act(pre);
  const gateway::ActionResponse& br = before.resp.action_response;
  demo_.Line("action before the grant", Sprintf("%s %s at %s -> allowed=%v", id, pre.verb,
                                                types::String(widen_.risk_tier), br.allowed));
  demo_.Line("  refusal reason", br.reason);
  // The refusal must arrive as an ordinary answer with no error set, so that a failed request is
  // not mistaken for a decision about scope.
  demo_.Expect(!before.err && !br.allowed,
               "an action above the actor's scope was allowed before any entitlement: %s",
               br.reason);
  // The agent is expected to hold the tier just below the registered one. With consecutive tier
  // values, a capability at R2 gives R1 and the search is for "allows up to R1". The subtraction
  // needs a registered tier above the lowest.
  const auto below = static_cast<types::RiskTier>(static_cast<int>(widen_.risk_tier) - 1);
  demo_.Expect(Contains(br.reason, "allows up to " + types::String(below)),
               "the refusal does not name the scope the actor holds: %q", br.reason);

  // The request asks for just the verb and the tier that the refused action needed, tied to the
  // same work and limited to 600 seconds, which is ten minutes.
  base::json::Value body = base::json::Value::EmptyObject();
  body.Set("actions", base::json::Value::FromArray({base::json::Value::FromString("write")}));
  body.Set("budget_usd", base::json::Value::FromInt(0));
  body.Set("capability", base::json::Value::FromString(id));
  body.Set("justification",
           base::json::Value::FromString(
               "the settlement run needs the registered tier for this capability"));
  body.Set("tier", base::json::Value::FromString(types::String(widen_.risk_tier)));
  body.Set("ttl_seconds", base::json::Value::FromInt(600));
  body.Set("work_id", base::json::Value::FromString(std::string(kPlatformWorkID)));
  Result<std::string> encoded = base::json::Encode(body);
  if (!encoded) return encoded.error();
  demo::HttpAnswer created =
      demo::ApiRequest(GatewayURL(), "POST", "/v1/access-requests", agent_token_, *encoded);
  if (created.err) return *created.err;
  Result<AccessView> view = DecodeAccessView(created.body);
  if (!view) return Errorf("decode the access request %q: %w", created.body, view.error());
  demo_.Line("POST /v1/access-requests", Sprintf("HTTP %d request_id=%s state=%s", created.status,
                                                 view->request_id, view->state));
  // A 201 with the state pending shows that asking grants nothing by itself; a person still has to
  // decide.
  demo_.Expect(created.status == 201 && view->state == "pending",
               "the access request was not created: %s", created.body);
  // The HTTP answer is read only for id, state and reason, so the approval that has to be decided
  // is fetched from the access store.
  Result<access::Request> request = access_->Get(cfg_.tenant, view->request_id);
  if (!request) return Errorf("read the access request: %w", request.error());
  demo_.Line("  approval", request->approval_id + " (a registered person must decide it)");
  // The sponsor decides here, with a token issued for that identity. The agent who asked cannot do
  // so, as StepAgentCannotApprove showed, and the operator appears later for the revocation.
  Result<std::string> sponsor_token = auth_->Token(cfg_.tenant, cfg_.sponsor);
  if (!sponsor_token) return sponsor_token.error();
  const std::string form =
      "decision=grant&reason=" + base::url::QueryEscape("checked against the purchase order");
  demo::HttpAnswer grant = demo::ConsoleRequest(
      ConsoleURL(), "POST", DecisionPath(request->approval_id), *sponsor_token, form);
  if (grant.err) return *grant.err;
  // Read again after the grant, since the earlier copy still shows the pending request and has no
  // deciders.
  Result<access::Request> granted = access_->Get(cfg_.tenant, view->request_id);
  if (!granted) return Errorf("read the granted request: %w", granted.error());
  std::vector<std::string> deciders(granted->decided_by.begin(), granted->decided_by.end());
  demo_.Line("console grant (access request)",
             Sprintf("HTTP %d state=%s tier=%s decided_by=%v", grant.status,
                     access::String(granted->state), types::String(granted->tier), deciders));
  demo_.Expect(grant.status == 303, "the console grant answered %d, want 303", grant.status);
  demo_.Expect(access::String(granted->state) == "granted",
               "the request is %s after the console grant, want granted",
               access::String(granted->state));
  std::vector<std::string> actions;
  for (types::Action a : granted->actions) actions.push_back(types::String(a));
  demo_.Line("  entitlement", Sprintf("capability=%s tier=%s actions=%v expires=%s",
                                      granted->capability, types::String(granted->tier), actions,
                                      granted->expires_at.UTC().Format(base::kRFC3339)));
  // The same call with the same token as before the grant. It must now disclose the capability, so
  // the entitlement governs what the agent can see as well as what it can do.
  list = demo::ApiRequest(GatewayURL(), "GET", "/v1/capabilities", agent_token_, "");
  if (list.err) return *list.err;
  demo_.Line("GET /v1/capabilities (after)",
             Sprintf("HTTP %d discloses %s: %v", list.status, id, Contains(list.body, id)));
  demo_.Expect(list.status == 200 && Contains(list.body, id),
               "the entitlement did not disclose the capability: %s", list.body);
  // A copy of the refused action with its own step key and invoice, which makes it a separate
  // effect and keeps duplicate detection out of the comparison.
  PlatformAction after = pre;
  after.step_key = "widen-invoice-0002";
  after.payload = PlatformPayload({{"invoice", "INV-0002"}, {"permission", "write"}});
  gateway::BrokeredAnswer w = Act(after);
  const gateway::BrokeredResponse& wr = w.resp;
  demo_.Line("action after the grant", Sprintf("%s %s -> allowed=%v err=%v", id, after.verb,
                                               wr.action_response.allowed, ErrText(w.err)));
  demo_.Line("  receipt",
             Sprintf("class=%s rail_confirmed=%v effect=%s", types::String(wr.receipt.class_),
                     wr.receipt.rail_confirmed, wr.receipt.effect_id));
  // This is the fourth rail-confirmed execution, after A, B and D, and the later coverage checks
  // count on it.
  demo_.Expect(!w.err && wr.action_response.allowed,
               "the entitlement did not authorise the action: %s", wr.action_response.reason);
  if (Result<void> p = PrintWork("after the entitled action"); !p) return p;
  // Stored at the end, so a step that returned early leaves no half-filled state. StepAccessRevoke
  // needs both values.
  widen_pre_ = pre;
  access_request_id_ = view->request_id;
  return base::Ok();
}

// Takes the entitlement away and shows that it no longer helps. The agent tries first, while the
// right is still in force, then the operator revokes it twice, and a last attempt at the action
// must be refused.
Result<void> PlatformHarness::StepAccessRevoke() {
  const std::string path =
      "/v1/access-requests/" + base::url::PathEscape(access_request_id_) + "/revoke";
  const std::string& id = widen_.capability_id;
  // Sent before the operator's request, so the 403 is about who is asking and not about an
  // entitlement that has already gone.
  demo::HttpAnswer agent = demo::ApiRequest(GatewayURL(), "POST", path, agent_token_, "{}");
  if (agent.err) return *agent.err;
  demo_.Line("agent POST revoke", Sprintf("HTTP %d", agent.status));
  demo_.Line("  refusal", base::text::TrimSpace(agent.body));
  demo_.Expect(agent.status == 403, "an agent revoked an entitlement: HTTP %d %s", agent.status,
               agent.body);
  demo::HttpAnswer op = demo::ApiRequest(GatewayURL(), "POST", path, operator_token_,
                                         R"({"reason":"the settlement run is over"})");
  if (op.err) return *op.err;
  Result<AccessView> revoked = DecodeAccessView(op.body);
  if (!revoked) return Errorf("decode the revocation %q: %w", op.body, revoked.error());
  demo_.Line("operator POST revoke",
             Sprintf("HTTP %d state=%s reason=%q", op.status, revoked->state, revoked->reason));
  demo_.Expect(op.status == 200 && revoked->state == "revoked", "the revocation answered %d: %s",
               op.status, op.body);
  // A repeat must answer like the first revocation and not as an error, so a caller who lost the
  // first answer can simply send it again.
  demo::HttpAnswer again = demo::ApiRequest(GatewayURL(), "POST", path, operator_token_, "{}");
  if (again.err) return *again.err;
  demo_.Line("operator POST revoke (again)", Sprintf("HTTP %d", again.status));
  // The body is searched as text, so the member has to appear in compact form, with no space after
  // the colon.
  demo_.Expect(again.status == 200 && Contains(again.body, R"("state":"revoked")"),
               "a repeated revocation answered %d: %s", again.status, again.body);
  // Starts again from the first refused action and takes a third step key, so neither of the
  // earlier attempts can be the reason for the refusal.
  PlatformAction last = widen_pre_;
  last.step_key = "widen-invoice-0003";
  last.payload = PlatformPayload({{"invoice", "INV-0003"}, {"permission", "write"}});
  gateway::BrokeredAnswer r = Act(last);
  const gateway::ActionResponse& rr = r.resp.action_response;
  demo_.Line("action after the revocation",
             Sprintf("%s %s -> allowed=%v", id, last.verb, rr.allowed));
  demo_.Line("  refusal reason", rr.reason);
  // As before the grant, the refusal has to come as a plain answer without an error.
  demo_.Expect(!r.err && !rr.allowed, "a revoked entitlement still authorised the action");
  // The reason must mention the revocation and the operator, which tells it apart from the first
  // refusal, where the reason named the scope of the agent.
  demo_.Expect(Contains(rr.reason, "revoked at") && Contains(rr.reason, cfg_.operator_id),
               "the refusal does not name the revocation and the operator: %q", rr.reason);
  return LadderCoverage();
}

// Refreshes the snapshot and recounts after the access steps. StepCoverage expects the same
// totals, so a change to the actions in between has to be carried into both places.
Result<void> PlatformHarness::LadderCoverage() {
  if (Result<void> r = ReadSnapshot(); !r) return r;
  const coverage::Reconciliation rec =
      coverage::ReconcileDetailed(records_, receipts_, exec_->RailEvidence());
  const coverage::Report& rep = rec.report;
  demo_.Line("coverage: decisions", Sprintf("%d action decision(s)", rep.decisions));
  demo_.Line("coverage: rail-confirmed", Sprintf("%d (numerator)", rep.rail_confirmed));
  demo_.Line("coverage: observed, excluded",
             Sprintf("%d (reported by the actor, never rail-confirmed)", rec.ObservationalCount()));
  demo_.Line("coverage: governance events, excluded",
             Sprintf("%d (discovery reads and access transitions; TEVU's own bookkeeping)",
                     rep.governance_events));
  demo_.Line("coverage: basis points",
             Sprintf("%d (%.2f%%)", rep.coverage_basis_points, rep.CoveragePercent()));
  // The agent's refused revocation and the operator's repeated one must leave no event behind,
  // otherwise the count would be above 5.
  demo_.Expect(rep.governance_events == 5,
               "the governance count is %d, want 5 (two discovery reads, and "
               "created/granted/revoked)",
               rep.governance_events);
  // The three widen attempts are added to the earlier 7 or 8 decisions, refused ones included,
  // which gives 10 or 11.
  demo_.Expect(rep.decisions == 10 || rep.decisions == 11,
               "the decision population is %d, want 10 or 11", rep.decisions);
  // One more than the 3 of InterimCoverage, for the single widen attempt that was allowed. The
  // observed effect stays at 1 because nothing new was reported.
  demo_.Expect(rep.rail_confirmed == 4 && rec.ObservationalCount() == 1,
               "after the ladder: %d rail-confirmed and %d observational, want 4 and 1",
               rep.rail_confirmed, rec.ObservationalCount());
  return base::Ok();
}

}  // namespace tevu::tevuctl::demo_platform
