// The journal family: `journal recover`, the writable open that puts right
// what an interrupted writer left and adds nothing, and the remedy every
// read-only reader names when a journal needs it.
#ifndef TEVU_INTERNAL_TEVUCTL_JOURNAL_JOURNAL_H_
#define TEVU_INTERNAL_TEVUCTL_JOURNAL_JOURNAL_H_

#include <span>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/tevuctl/io.h"

namespace tevu::journal {}

namespace tevu::tevuctl::journal {

// Inside the family, journal:: names the package it drives.
namespace journal = ::tevu::journal;
// Elsewhere in the commands, where this family's journal:: is found first,
// a name it does not declare is the package's, so that journal:: keeps
// naming the package there too.
using namespace ::tevu::journal;  // NOLINT: the package the family drives

// "journal recover": the only action.
int CmdJournal(std::span<const std::string> args, Io& io);

// `err` itself unless it Is journal::ErrNeedsRecovery(); then an error that
// wraps it and adds "; repair it with: tevuctl journal recover --journal
// DIR", so that a read-only refusal names the command that repairs it.
base::Error WithRecoveryRemedy(const base::Error& err, std::string_view journal_dir);

}  // namespace tevu::tevuctl::journal

#endif  // TEVU_INTERNAL_TEVUCTL_JOURNAL_JOURNAL_H_
