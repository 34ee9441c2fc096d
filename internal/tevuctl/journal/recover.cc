#include <memory>
#include <ostream>

#include "internal/base/flags/flags.h"
#include "internal/base/fs/path.h"
#include "internal/base/text/unicode.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/family.h"
#include "internal/tevuctl/journal/journal.h"
#include "internal/tevuctl/output.h"

namespace tevu::tevuctl::journal {
namespace {

using base::Result;

constexpr std::string_view kPrefix = "tevuctl journal recover: ";

int CmdJournalRecover(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("journal recover", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  std::string* dir = fs.String("journal", "", "journal directory to open for writing (required)");
  if (Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (base::text::TrimSpace(*dir).empty()) {
    return Fail(io, 2, kPrefix, "--journal is required");
  }
  const StoreFlag kinds[] = {{"journal", *dir, fsutil::StoreKind::kJournal}};
  if (Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return Fail(io, 2, kPrefix, k.error().Message());
  }
  // The writable open would make a missing directory; a repair never does.
  if (Result<void> d = RequireStoreDir(*dir, "journal directory", io.fs); !d) {
    return Fail(io, 2, kPrefix, d.error().Message());
  }
  // The journal is verified read-only under a shared hold that keeps
  // writers out, and opened for writing only when that finds something to
  // put right: the open re-verifies every line and puts right what an
  // interrupted writer left (a torn last line is kept in a side file, heads
  // are matched to whole lines, leftover temporary files go). A sound
  // journal in a folder this run cannot write is verified all the same.
  // Closing at once adds nothing.
  journal::OpenRepairs repaired;
  Result<std::unique_ptr<journal::JournalStore>> store =
      journal::RecoverFileStore(*dir, io.fs, repaired);
  if (!store) {
    return Fail(io, 1, kPrefix, ShownMessage(store.error().Message()));
  }
  if (Result<void> closed = (*store)->Close(); !closed) {
    return Fail(io, 1, kPrefix, "close journal: ", closed.error().Message());
  }
  if (!repaired.Any()) {
    io.out << "journal " << ShownPath(*dir)
           << " verified; nothing needed repair; nothing was added\n";
    return FinishOutput(io, kPrefix);
  }
  io.out << "journal " << *dir
         << " verified and repaired where an interrupted writer left it; nothing was added\n";
  for (const std::string& name : repaired.leftovers) {
    io.out << "removed leftover temporary file " << ShownPath(base::fs::Join(*dir, name)) << "\n";
  }
  return FinishOutput(io, kPrefix);
}

}  // namespace

int CmdJournal(std::span<const std::string> args, Io& io) {
  static const FamilyAction kActions[] = {{"recover", CmdJournalRecover}};
  static const Family kJournal{.name = "journal",
                               .actions = kActions,
                               .usage = "usage: tevuctl journal recover --journal <dir>\n",
                               .expected = "recover",
                               .missing = MissingAction::kExpected,
                               .unknown = UnknownAction::kExpected};
  return RunFamily(kJournal, args, io);
}

base::Error WithRecoveryRemedy(const base::Error& err, std::string_view journal_dir) {
  if (!base::Is(err, journal::ErrNeedsRecovery())) return err;
  return base::Error::Wrap(err.Message() + "; repair it with: tevuctl journal recover --journal " +
                               ShownValue(journal_dir),
                           {err});
}

}  // namespace tevu::tevuctl::journal
