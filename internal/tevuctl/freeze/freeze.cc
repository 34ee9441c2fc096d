/*
 * Engages, lifts and shows a tenant's freeze, keeping a freeze store and a journal side by side.
 * An act passes its checks on flags, directories, operator and inputs before the stores are
 * opened, since opening may create them; it then judges the operator again and changes the record
 * only at an expected revision. Status opens the journal read-only, if one is named, and prints
 * what the freeze store reads with it. The journal has to be opened before the freeze store and
 * closed after it, because the store works through a plain pointer to it.
 */
#include "internal/tevuctl/freeze/freeze.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "internal/base/flags/flags.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/family.h"
#include "internal/tevuctl/journal/close.h"
#include "internal/tevuctl/journal/journal.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/person_act.h"
#include "internal/timeutil/timeutil.h"

namespace tevu::tevuctl::freeze {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

// Serves both the family's usage answer and the flag sets of the actions. The raw string closes on
// a line of its own, so the text ends in a line feed, which the printing code counts on.
constexpr std::string_view kFreezeUsage =
    R"(tevuctl freeze - tenant kill switch (ADR-014)

usage:
  tevuctl freeze engage --freeze <dir> --journal <dir> --tenant <id> --operator <person>
                        --identity <file> --reason <text>
                        [--bundle <id>] [--now <RFC3339>] [--at-revision <hash>] [--json]
  tevuctl freeze lift   --freeze <dir> --journal <dir> --tenant <id> --operator <person>
                        --identity <file> --reason <text>
                        [--bundle <id>] [--now <RFC3339>] [--at-revision <hash>] [--json]
  tevuctl freeze status --freeze <dir> --tenant <id> [--journal <dir>] [--json]

engage freezes the tenant's fleet: every gateway decision for the tenant is
refused until a person lifts the freeze. lift is a separate evidenced act with
its own operator and reason. status is read-only and needs no operator or
reason; with --journal it shows the freeze as the journal sealed it, also when
the freeze store is behind the journal (restored from a backup, or left by a
stopped act), which the next engage or lift puts right.

A break-glass grant does not override a freeze. An unreadable freeze record is
treated as engaged: the gateway fails closed and names the read failure.

exit codes: 0 success, 1 operation or verification failed, 2 usage or I/O error.
)";

// The JSON form of a record as engage, lift and status print it; only status
// prints the revision, after the record's keys.
struct FreezeJSON {
  bool frozen = false;
  std::string tenant_id, state, engaged_by, engaged_at, engage_reason, lifted_by, lifted_at,
      lift_reason;
  // Unset, the key is left out of the document, as after engage and lift. Status sets it even when
  // the tenant has no record, so there is a value to pass to --at-revision in that case too.
  std::optional<std::string> revision;
};

constexpr unsigned kOmitEmpty = base::json::kOmitEmpty;

// The pointer parameter only picks the overload and is never read. `frozen` and `tenant_id` lack
// kOmitEmpty on purpose of the output's shape: a tenant without a record still prints "frozen":
// false and its name, while the empty fields vanish.
const base::json::RecordCodec<FreezeJSON>& JsonCodec(const FreezeJSON*) {
  static const base::json::RecordCodec<FreezeJSON> codec(
      "tevuctl.freezeJSON", {
                                {"frozen", &FreezeJSON::frozen},
                                {"tenant_id", &FreezeJSON::tenant_id},
                                {"state", &FreezeJSON::state, kOmitEmpty},
                                {"engaged_by", &FreezeJSON::engaged_by, kOmitEmpty},
                                {"engaged_at", &FreezeJSON::engaged_at, kOmitEmpty},
                                {"engage_reason", &FreezeJSON::engage_reason, kOmitEmpty},
                                {"lifted_by", &FreezeJSON::lifted_by, kOmitEmpty},
                                {"lifted_at", &FreezeJSON::lifted_at, kOmitEmpty},
                                {"lift_reason", &FreezeJSON::lift_reason, kOmitEmpty},
                                {"revision", &FreezeJSON::revision, kOmitEmpty},
                            });
  return codec;
}

// With `present` false only `frozen` and `tenant_id` are filled.
FreezeJSON FreezeRecordJSON(bool present, const freeze::Record& rec) {
  FreezeJSON j;
  j.tenant_id = rec.tenant_id;
  // Returning here keeps `frozen` false and leaves the state, people and times empty, so a default
  // record's values are not printed as if they had been stored.
  if (!present) return j;
  j.frozen = rec.Engaged();
  j.state = rec.state.text();
  j.engaged_by = rec.engaged_by;
  j.engaged_at = timeutil::FormatTime(rec.engaged_at);
  j.engage_reason = rec.engage_reason;
  j.lifted_by = rec.lifted_by;
  j.lifted_at = timeutil::FormatTime(rec.lifted_at);
  j.lift_reason = rec.lift_reason;
  return j;
}

// Writes one indented document and a line feed; 0, or 2 after the failure
// with `prefix`.
int WriteFreezeJSON(Io& io, const FreezeJSON& doc, std::string_view prefix) {
  // Encoded in full before the first byte is written, so a failed encoding leaves standard output
  // empty.
  Result<std::string> encoded = base::json::Encode(doc, IndentedJSON());
  if (!encoded) {
    return Fail(io, 2, prefix, " ", encoded.error().Message());
  }
  io.out << *encoded << "\n";
  return FinishOutput(io, std::string(prefix) + " ");
}

// Engage and lift share this body; they differ in the words of the messages, in the directory
// check made for a lift and in the flag passed on to the store. The order matters: everything that
// can be refused without the stores is refused before OpenFreezeForWrite, and whatever returns
// after that goes through `finish`, which closes them.
int CmdFreezeAct(bool engage, std::span<const std::string> args, Io& io) {
  const std::string action = engage ? "engage" : "lift";
  const std::string prefix = "tevuctl freeze " + action + ":";
  base::flags::FlagSet fs("freeze " + action, base::flags::ErrorHandling::kContinueOnError);
  SetFamilyUsage(fs, kFreezeUsage, io);
  std::string* freeze_dir = fs.String("freeze", "", "freeze store directory");
  std::string* journal_dir = fs.String("journal", "", "journal directory for the sealed evidence");
  std::string* bundle = fs.String("bundle", DefaultBundleID(), "policy bundle the evidence names");
  std::string* tenant = fs.String("tenant", "", "tenant whose fleet is frozen or lifted");
  std::string* operator_id =
      fs.String("operator", "", "the person engaging or lifting, from the operator register");
  std::string* identity_path =
      fs.String("identity", "", "operator register file (the act must be a registered person)");
  std::string* reason = fs.String("reason", "", "why the freeze is engaged or lifted");
  std::string* now_arg = fs.String("now", "", "the moment to record (RFC3339; default now)");
  std::string* at_revision =
      fs.String("at-revision", "",
                "the freeze revision this act expects (from freeze status --json); default: the "
                "revision read now, so a concurrent act is refused");
  bool* as_json = fs.Bool("json", false, "print the freeze record as JSON");
  const std::pair<const char*, const std::string*> required[] = {
      {"-freeze", freeze_dir},    {"-journal", journal_dir},    {"-tenant", tenant},
      {"-operator", operator_id}, {"-identity", identity_path}, {"-reason", reason},
  };
  base::Time now;
  // Zero is also a reason to stop here: a code of 0 or more is the exit code to return, and a
  // negative one means the flags were accepted. JudgeActiveOperator below works differently, with
  // 0 meaning go on.
  if (int code = ParsePersonActFlags(fs, args, required, now_arg, prefix, io, now); code >= 0) {
    return code;
  }
  const StoreFlag kinds[] = {{"freeze", *freeze_dir, fsutil::StoreKind::kFreeze},
                             {"journal", *journal_dir, fsutil::StoreKind::kJournal}};
  // Each directory is checked against the kind of store its flag stands for while neither has been
  // opened.
  if (Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return Fail(io, 2, prefix, " ", k.error().Message());
  }
  const std::string spaced = prefix + " ";
  // A view into the flag's string, not a copy, so that string must stay unchanged while `op` is in
  // use.
  const std::string_view op = TrimSpace(*operator_id);
  if (int code = JudgeActiveOperator(*identity_path, *tenant, op, spaced, io); code != 0) {
    return code;
  }
  // A lift ends a freeze an earlier engage stored: a store directory that
  // does not exist is a mistyped name, refused before anything is made.
  if (!engage) {
    const std::pair<const char*, const std::string*> stores[] = {{"--freeze", freeze_dir},
                                                                 {"--journal", journal_dir}};
    for (const auto& [flag, dir] : stores) {
      if (Result<void> ok = RequireStoreDir(*dir, "store directory", io.fs); !ok) {
        return Fail(io, 2, prefix, " ", flag, ": ", ok.error().Message(),
                    "; a lift ends a freeze an earlier engage stored, so nothing was opened, "
                    "created or sealed");
      }
    }
  }
  // What the act itself would refuse is refused before the open, which
  // makes the store directories of a first engage: a refusal makes nothing.
  // A store not made yet holds no record, so a revision pinned against it is
  // judged here too.
  auto refuse = [&](const base::Error& err) {
    // The error is printed for every refusal, and a revision conflict gets a second line saying
    // how to go on. Invalid input exits with 2 as a usage error; a conflict or another failure of
    // the act exits with 1. The same function answers refusals before and after the open, so both
    // give the same codes.
    io.err << prefix << " " << err.Message() << "\n";
    if (base::Is(err, freeze::ErrRevisionConflict())) {
      return Fail(io, 1, prefix,
                  " the freeze record changed since it was read; run freeze status --json and act "
                  "on the revision it prints now");
    }
    return base::Is(err, freeze::ErrInvalid()) ? 2 : 1;
  };
  if (Result<void> ok = freeze::CheckActInputs(*tenant, op, *reason, *bundle); !ok) {
    return refuse(ok.error());
  }
  // A pin of blanks counts as none. Revision(std::nullopt) is the revision of having no record, so
  // a first engage pinned to that value passes, while a pin to some stored record's revision is
  // refused here with exit code 1 and no directory made.
  if (const std::string_view pinned = TrimSpace(*at_revision);
      !pinned.empty() && !io.fs.Lstat(*freeze_dir) && pinned != freeze::Revision(std::nullopt)) {
    return refuse(freeze::ErrRevisionConflict());
  }
  // What the stores report while opening goes to standard error under the command's prefix, which
  // keeps standard output for the record. The callback refers to `io` and `prefix`, both of which
  // outlive the store.
  Result<std::unique_ptr<FreezeWithJournal>> st =
      OpenFreezeForWrite(*freeze_dir, *journal_dir, *bundle, io,
                         [&](std::string_view told) { io.err << prefix << " " << told << "\n"; });
  if (!st) {
    return Fail(io, 2, prefix, " ", st.error().Message());
  }
  std::unique_ptr<FreezeWithJournal> store = *std::move(st);
  // The argument is worked out before the call, so in `finish(refuse(...))` and
  // `finish(WriteFreezeJSON(...))` the message or record is written first and the stores are
  // closed afterwards. The destructor's later Close then finds nothing left to do.
  auto finish = [&](int code) {
    (void)store->Close();
    return code;
  };
  // Both stores are locked now: the person is judged again from the
  // register as it stands, before anything is sealed.
  if (int code = JudgeActiveOperator(*identity_path, *tenant, op, spaced, io); code != 0) {
    return finish(code);
  }
  // A blank --at-revision arrives as an empty pin, which makes FreezeActPinned use the revision it
  // reads itself.
  Result<freeze::Record> rec =
      FreezeActPinned(*store, engage, *tenant, *operator_id, *reason, now, TrimSpace(*at_revision));
  if (!rec) return finish(refuse(rec.error()));
  if (*as_json) return finish(WriteFreezeJSON(io, FreezeRecordJSON(true, *rec), prefix));
  io.out << FreezeRecordText(*rec) << "\n";
  return finish(FinishOutput(io, prefix + " "));
}

// Needs no operator and makes no act. Failures before the record is read exit with 2; a record
// that cannot be read exits with 1. Notes about the journal go to standard error and leave the
// exit code alone.
int CmdFreezeStatus(std::span<const std::string> args, Io& io) {
  constexpr std::string_view kPrefix = "tevuctl freeze status:";
  base::flags::FlagSet fs("freeze status", base::flags::ErrorHandling::kContinueOnError);
  SetFamilyUsage(fs, kFreezeUsage, io);
  std::string* freeze_dir = fs.String("freeze", "", "freeze store directory");
  std::string* tenant = fs.String("tenant", "", "tenant whose freeze state is printed");
  std::string* journal_dir =
      fs.String("journal", "", "journal directory: show the freeze as its sealed acts left it");
  bool* as_json = fs.Bool("json", false, "print the freeze state as JSON");
  if (Result<void> parsed = fs.Parse(args); !parsed) {
    // A request for help comes back from Parse as an error too, but it is the one that exits with
    // 0.
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  const std::pair<const char*, const std::string*> required[] = {
      {"-freeze", freeze_dir},
      {"-tenant", tenant},
  };
  // Null means that no required flag is missing; otherwise the first thing to report is the name
  // returned.
  if (const char* missing = MissingFlag(required)) {
    return Fail(io, 2, kPrefix, " ", missing, " is required");
  }
  std::vector<StoreFlag> kinds = {{"freeze", *freeze_dir, fsutil::StoreKind::kFreeze}};
  if (!journal_dir->empty())
    kinds.push_back({"journal", *journal_dir, fsutil::StoreKind::kJournal});
  if (Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return Fail(io, 2, kPrefix, " ", k.error().Message());
  }
  // A read: a mistyped directory is an error, never an empty store made for it.
  if (Result<void> dir = RequireStoreDir(*freeze_dir, "freeze store directory", io.fs); !dir) {
    return Fail(io, 2, kPrefix, " ", dir.error().Message());
  }
  // Stays null without --journal, and the store is then opened without one. Declared ahead of
  // `store`, it is also destroyed after it, which the store's pointer to it needs.
  std::unique_ptr<journal::JournalStore> journal;
  if (!journal_dir->empty()) {
    if (Result<void> dir = RequireStoreDir(*journal_dir, "journal directory", io.fs); !dir) {
      return Fail(io, 2, kPrefix, " ", dir.error().Message());
    }
    Result<std::unique_ptr<journal::JournalStore>> j =
        journal::NewFileStoreReadOnly(*journal_dir, io.fs);
    if (!j) {
      return Fail(io, 2, kPrefix, " open the journal: ",
                  journal::WithRecoveryRemedy(j.error(), *journal_dir).Message());
    }
    journal = *std::move(j);
  }
  Result<std::unique_ptr<freeze::FileStore>> st =
      OpenFreezeForStatus(*freeze_dir, io, journal.get());
  if (!st) {
    // `finish` does not exist yet at this point, so the journal opened above is closed by hand.
    if (journal) (void)journal->Close();
    return Fail(io, 2, kPrefix, " ", st.error().Message());
  }
  std::unique_ptr<freeze::FileStore> store = *std::move(st);
  // The freeze store goes first because it holds a pointer to the journal.
  auto finish = [&](int code) {
    (void)store->Close();
    if (journal) (void)journal->Close();
    return code;
  };
  Result<freeze::Reading> read = store->Read(*tenant);
  if (!read) {
    return finish(Fail(io, 1, kPrefix, " the freeze record for tenant ", *tenant,
                       " could not be read (", read.error().Message(), ")"));
  }
  // A reference into `read`, which therefore has to live until the record is printed.
  const std::optional<freeze::Record>& cur = read->record;
  const std::string_view trimmed = TrimSpace(*tenant);
  // Written to standard error, so that with --json standard output still holds a single document.
  if (const std::optional<freeze::Reading::Act>& b = read->behind) {
    io.err << kPrefix << " the freeze store is behind the journal: it does not hold the " << b->word
           << " of tenant " << trimmed << " sealed as " << b->intent_id
           << "; shown is the state the journal sealed, which the next freeze engage or freeze "
              "lift stores\n";
  }
  // The record shown is not altered by such an act; the note gives the other store's id, and its
  // path when one is known.
  if (const std::optional<freeze::Reading::Act>& e = read->elsewhere) {
    io.err << kPrefix << " the last act of tenant " << trimmed << " in the journal, the " << e->word
           << " sealed as " << e->intent_id << ", was sealed against another freeze store ("
           << e->store_id << (e->path.empty() ? "" : " at " + e->path)
           << "): shown is this store's own state, which that act did not change\n";
  }
  if (*as_json) {
    // Without a record there is no stored tenant name to print, so the trimmed flag value is
    // filled in: --tenant " acme " gives "tenant_id": "acme" with "frozen": false.
    freeze::Record shown = cur.value_or(freeze::Record{});
    if (!cur.has_value()) shown.tenant_id = std::string(trimmed);
    FreezeJSON doc = FreezeRecordJSON(cur.has_value(), shown);
    // Taken from `cur` and not from `shown`: the revision of no record must not be mistaken for
    // that of a default record.
    doc.revision = freeze::Revision(cur);
    return finish(WriteFreezeJSON(io, doc, kPrefix));
  }
  // A lifted freeze still has a record, so it prints who lifted it and why. The "is not frozen"
  // line is for a tenant with no record at all.
  if (cur.has_value()) {
    io.out << FreezeRecordText(*cur) << "\n";
  } else {
    io.out << "the fleet for tenant " << *tenant << " is not frozen\n";
  }
  return finish(FinishOutput(io, std::string(kPrefix) + " "));
}

}  // namespace

std::string_view FreezeUsageText() { return kFreezeUsage; }

// For "engage --json" the action receives just "--json". The tables are static because the Family
// holds a span over kActions. `expected` can stay unset, since the default answers to a missing or
// unknown word print the usage text and do not read it.
int CmdFreeze(std::span<const std::string> args, Io& io) {
  static const FamilyAction kActions[] = {
      {"engage",
       [](std::span<const std::string> rest, Io& io) { return CmdFreezeAct(true, rest, io); }},
      {"lift",
       [](std::span<const std::string> rest, Io& io) { return CmdFreezeAct(false, rest, io); }},
      {"status", CmdFreezeStatus},
  };
  static const Family kFreeze{.name = "freeze", .actions = kActions, .usage = kFreezeUsage};
  return RunFamily(kFreeze, args, io);
}

// Takes over both objects. The store is expected to have been opened on this same journal, as
// OpenFreezeForWrite does it.
FreezeWithJournal::FreezeWithJournal(std::unique_ptr<freeze::Store> store,
                                     std::unique_ptr<journal::JournalStore> journal)
    : store_(std::move(store)), journal_(std::move(journal)) {}

// Covers callers that return without closing; after an explicit Close it does nothing.
FreezeWithJournal::~FreezeWithJournal() { (void)Close(); }

// `closed_` is set before the work, so the stores are closed once, and a second call returns Ok
// even if the first one failed.
Result<void> FreezeWithJournal::Close() {
  if (closed_) return base::Ok();
  closed_ = true;
  // The store's Close runs first, as an argument, and its result is handed on with the journal.
  // The reverse order would take the journal away from a store still using it.
  return journal::CloseJournalAfter(store_->Close(), journal_.get());
}

// Passes straight through with no expected revision; the command goes through ChangeAtRevision
// instead.
Result<freeze::Record> FreezeWithJournal::Engage(std::string_view tenant_id, std::string_view op,
                                                 std::string_view reason, base::Time at) {
  return store_->Engage(tenant_id, op, reason, at);
}

Result<std::optional<freeze::Record>> FreezeWithJournal::Get(std::string_view tenant_id) {
  return store_->Get(tenant_id);
}

Result<freeze::Record> FreezeWithJournal::Lift(std::string_view tenant_id, std::string_view op,
                                               std::string_view reason, base::Time at) {
  return store_->Lift(tenant_id, op, reason, at);
}

Result<void> FreezeWithJournal::Ready() { return store_->Ready(); }

// The held store has to support the comparison itself. One that does not is refused with an error,
// not served by a plain Engage or Lift, which could overwrite an act made since the caller's read.
Result<freeze::Record> FreezeWithJournal::ChangeAtRevision(std::string_view tenant_id,
                                                           std::string_view op,
                                                           std::string_view reason, base::Time at,
                                                           bool engage, std::string_view revision) {
  auto* rs = dynamic_cast<freeze::RevisionStore*>(store_.get());
  if (rs == nullptr) {
    return base::Error::New(
        "this freeze store cannot compare-and-swap; refusing an unpinned engage or lift");
  }
  return rs->ChangeAtRevision(tenant_id, op, reason, at, engage, revision);
}

// The journal comes first because the freeze store's options need its address. On success the
// result owns both; on failure nothing stays open.
Result<std::unique_ptr<FreezeWithJournal>> OpenFreezeForWrite(
    std::string_view freeze_dir, std::string_view journal_dir, std::string_view bundle_id,
    const Io& io, std::function<void(std::string_view)> tell) {
  Result<std::unique_ptr<journal::JournalStore>> j = journal::NewFileStore(journal_dir, io.fs);
  if (!j) return Errorf("open the journal: %w", j.error());
  freeze::Options o;
  o.dir = std::string(freeze_dir);
  o.journal = j->get();
  o.bundle_id = std::string(bundle_id);
  // Kept as a pointer, so the clock in `io` must outlive the returned store.
  o.clock = &io.clock;
  // With an empty `tell` neither callback is set, because calling an empty std::function would
  // throw. The lambda captures a copy, so it does not depend on this function's parameter.
  if (tell) {
    o.unproven = [tell](const base::Error& left) { tell(left.Message()); };
    o.settled = tell;
  }
  Result<std::unique_ptr<freeze::FileStore>> st = freeze::NewFileStore(o, io.fs);
  if (!st) {
    (void)(*j)->Close();
    return Errorf("open the freeze record: %w", st.error());
  }
  // Moving the unique_ptr does not move the journal it points to, so the address given to the
  // store as `o.journal` stays valid.
  return std::make_unique<FreezeWithJournal>(*std::move(st), *std::move(j));
}

// The caller keeps ownership of `journal`, which may be null, and must keep it alive until the
// store is closed. No bundle and no callbacks are set, as this store is opened to show a state and
// not to act.
Result<std::unique_ptr<freeze::FileStore>> OpenFreezeForStatus(std::string_view freeze_dir,
                                                               const Io& io,
                                                               journal::Store* journal) {
  freeze::Options o;
  o.dir = std::string(freeze_dir);
  o.journal = journal;
  o.clock = &io.clock;
  Result<std::unique_ptr<freeze::FileStore>> st = freeze::NewFileStore(o, io.fs);
  if (!st) return Errorf("open the freeze record: %w", st.error());
  return st;
}

// Reads the record, then asks for the change only if the revision is still the expected one. For
// instance, if this run reads revision A and another act stores B before the change, the change
// still names A and is refused, so the other act is not overwritten unseen.
Result<freeze::Record> FreezeActPinned(freeze::Store& store, bool engage, std::string_view tenant,
                                       std::string_view op, std::string_view reason, base::Time at,
                                       std::string_view pinned) {
  // Read even when a pin is given, so a record that cannot be read stops the act with this error.
  Result<std::optional<freeze::Record>> cur = store.Get(tenant);
  if (!cur) return Errorf("read the current freeze record before acting: %w", cur.error());
  // With no pin, the expectation is what was just read, and a tenant without a record has a
  // revision too. A given pin is used as it is, so a record changed since the person looked at it
  // is refused.
  const std::string expected = pinned.empty() ? freeze::Revision(*cur) : std::string(pinned);
  // The cast judges the object passed in. For a FreezeWithJournal that is the wrapper, whose
  // ChangeAtRevision makes the same test on the store it holds.
  auto* rs = dynamic_cast<freeze::RevisionStore*>(&store);
  if (rs == nullptr) {
    return base::Error::New(
        "this freeze store cannot compare-and-swap; refusing an unpinned engage or lift");
  }
  return rs->ChangeAtRevision(tenant, op, reason, at, engage, expected);
}

// An engaged record gives its refusal text; anything else is worded as a lift, so a record must
// exist before this is called. The text has no line feed of its own, and callers add it.
std::string FreezeRecordText(const freeze::Record& rec) {
  if (rec.Engaged()) return rec.Refusal();
  return Sprintf("the freeze for tenant %s was lifted by %s at %s because %s", rec.tenant_id,
                 rec.lifted_by, timeutil::FormatTime(rec.lifted_at), rec.lift_reason);
}

}  // namespace tevu::tevuctl::freeze
