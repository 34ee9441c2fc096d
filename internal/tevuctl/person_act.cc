/*
 * Turns flag text into what a person act needs before it writes: an instant, a register matched to
 * its tenant, and a verdict on the operator. The loaded views and the judgements both get their
 * register through ReadOperatorRegister, so a blank path or a foreign tenant is refused alike in
 * each. Nothing is cached between calls, so judging again reads the register again. Refusals
 * travel as errors up to the functions that take an Io, which turn them into exit codes.
 */
#include "internal/tevuctl/person_act.h"

#include "internal/approval/directory_lookup.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/identity/seed.h"
#include "internal/policy/bundle.h"
#include "internal/tevuctl/args.h"

namespace tevu::tevuctl {

using base::Result;
using base::text::Errorf;
using base::text::TrimSpace;

Result<std::unique_ptr<identity::Register>> ReadOperatorRegister(std::string_view path,
                                                                 std::string_view tenant,
                                                                 fsutil::FileSystem& fs,
                                                                 const base::Clock& clock) {
  std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) {
    return base::Error::New(
        "--identity is required: a person act must be attributed to a principal the operator "
        "register holds, and this command will not assert one from a flag");
  }
  Result<std::unique_ptr<identity::Register>> reg = identity::LoadRegister(trimmed, clock, fs);
  if (!reg) return reg.error();
  // The match is exact, and tenant is not trimmed although the path is.
  if ((*reg)->TenantID() != tenant) {
    return Errorf("register %s is for tenant %q, not %q", trimmed, (*reg)->TenantID(), tenant);
  }
  return reg;
}

Result<OperatorRegister> LoadOperatorRegister(std::string_view path, std::string_view tenant,
                                              fsutil::FileSystem& fs, const base::Clock& clock) {
  Result<std::unique_ptr<identity::Register>> reg = ReadOperatorRegister(path, tenant, fs, clock);
  if (!reg) return reg.error();
  OperatorRegister out;
  // Moved before seeding, because SeedDirectory is given the register through out.reg.
  out.reg = *std::move(reg);
  out.directory = directory::NewMemRegistry();
  if (Result<void> ok = identity::SeedDirectory(out.directory.get(), out.reg.get()); !ok) {
    return Errorf("seed the directory from the register: %w", ok.error());
  }
  // The lookup is built over the heap object, not over the pointer to it, so returning out by move
  // leaves the directory at the address the lookup was given.
  out.lookup = approval::HumanLookupFromDirectory(*out.directory);
  return out;
}

Result<void> RequireActiveOperator(const identity::Register& reg, std::string_view tenant,
                                   std::string_view operator_id) {
  std::optional<identity::RegisterActor> a = reg.Actor(operator_id);
  if (!a) {
    return Errorf("actor %q is not in the operator register for tenant %q", operator_id, tenant);
  }
  // Kind is checked before standing, so an inactive agent is refused for being an agent. Case is
  // ignored: a kind of "Human" passes.
  if (!base::text::EqualFold(a->kind, "human")) {
    return Errorf("actor %q is registered as %q; a review or a decision is a person act",
                  operator_id, a->kind);
  }
  if (!a->active) {
    return Errorf(
        "operator %q is inactive in the register for tenant %q; engage, lift, approve, review "
        "and decide are acts of an active operator only -- reactivate the person before "
        "recording the act in their name",
        operator_id, tenant);
  }
  return base::Ok();
}

int JudgeOperator(std::string_view path, std::string_view tenant, const OperatorJudgement& judge,
                  std::string_view prefix, Io& io, std::unique_ptr<identity::Register>* read) {
  Result<std::unique_ptr<identity::Register>> reg =
      ReadOperatorRegister(path, tenant, io.fs, io.clock);
  if (!reg) return Fail(io, 2, prefix, reg.error().Message());
  if (Result<void> ok = judge(**reg); !ok) return Fail(io, 1, prefix, ok.error().Message());
  // Handed over only once the judge has accepted, so a refused caller finds its pointer as it left
  // it.
  if (read != nullptr) *read = *std::move(reg);
  return 0;
}

int JudgeActiveOperator(std::string_view path, std::string_view tenant,
                        std::string_view operator_id, std::string_view prefix, Io& io) {
  // The lambda can capture by reference because JudgeOperator calls it before returning and keeps
  // no copy.
  return JudgeOperator(
      path, tenant,
      [&](const identity::Register& reg) {
        return RequireActiveOperator(reg, tenant, operator_id);
      },
      prefix, io);
}

Result<base::Time> ActInstant(std::string_view raw, const base::Clock& clock) {
  std::string_view text = TrimSpace(raw);
  if (text.empty()) return clock.Now().UTC();
  Result<base::Time> t = base::Parse(base::kRFC3339, text);
  if (!t) return Errorf("--now must be RFC3339: %v", t.error().Message());
  return t->UTC();
}

int ParsePersonActFlags(base::flags::FlagSet& flags, std::span<const std::string> args,
                        std::span<const std::pair<const char*, const std::string*>> required,
                        const std::string* now_arg, std::string_view prefix, Io& io,
                        base::Time& now) {
  // Neither outcome goes through Fail here: a help request ends the act with 0, another parse
  // error with 2.
  if (Result<void> parsed = flags.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(flags, io)) return 2;
  if (const char* missing = MissingFlag(required)) {
    return Fail(io, 2, prefix, " ", missing, " is required");
  }
  // now_arg must not be null; it is read only here, after Parse has had its chance to set the
  // string behind it.
  Result<base::Time> t = ActInstant(*now_arg, io.clock);
  if (!t) {
    return Fail(io, 2, prefix, " ", t.error().Message());
  }
  now = *t;
  // 0 already means that help was asked for, so going on needs a value that is no exit code.
  return -1;
}

std::string DefaultBundleID() {
  Result<policy::Bundle> b = policy::DefaultBundle();
  return b ? b->BundleID() : std::string();
}

}  // namespace tevu::tevuctl
