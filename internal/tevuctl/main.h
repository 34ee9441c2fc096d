// The command entry: the command table, which RegisterCommands fills once with
// every command and command family, and the router that picks the command for
// the first argument.
#ifndef TEVU_INTERNAL_TEVUCTL_MAIN_H_
#define TEVU_INTERNAL_TEVUCTL_MAIN_H_

#include <span>
#include <string>
#include <string_view>

#include "internal/tevuctl/io.h"

namespace tevu::tevuctl {

// Binds `name` to `fn` in the process-wide command table. A name registered
// twice is a defect of the build: it writes "tevuctl: duplicate subcommand "
// and the name to standard error and ends the process with exit code 2.
// Called only at start-up, before Run.
void Command(std::string_view name, CommandFunc fn);

// Fills the command table: every command and command family, the tool's help
// forms and the version's spellings. Idempotent: a second call does nothing.
// The entry calls it before Run; Run calls it too.
void RegisterCommands();

// Routes one invocation (the arguments after the program's own name) through
// the command table and returns its exit code.
int Run(std::span<const std::string> args, Io& io);

// The usage text, written unchanged.
std::string_view UsageText();

// The `prove` command: the inclusion proof of one sequence of an export.
int CmdProve(std::span<const std::string> args, Io& io);

// The `keygen` command: a new Ed25519 key pair for the ledger service.
int CmdKeygen(std::span<const std::string> args, Io& io);

// The `verify` command: offline verification of an exported log.
int CmdVerify(std::span<const std::string> args, Io& io);

// The `version` command.
int CmdVersion(std::span<const std::string> args, Io& io);

// The `inspect` command: an unverified export summary, or one sealed record
// read through the journal or a records sidecar.
int CmdInspect(std::span<const std::string> args, Io& io);

// The `coverage` command: one tenant's journal reconciled with rail evidence.
int CmdCoverage(std::span<const std::string> args, Io& io);

// The `report` command: the evidence report of a verified export.
int CmdReport(std::span<const std::string> args, Io& io);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_MAIN_H_
