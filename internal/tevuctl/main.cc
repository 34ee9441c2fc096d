#include "internal/tevuctl/main.h"

#include <cstdlib>
#include <iostream>
#include <map>
#include <ostream>

#include "internal/base/text/quote.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/bundle.h"
#include "internal/tevuctl/demo.h"
#include "internal/tevuctl/demo_platform.h"
#include "internal/tevuctl/estate.h"
#include "internal/tevuctl/freeze.h"
#include "internal/tevuctl/grant.h"
#include "internal/tevuctl/identity.h"
#include "internal/tevuctl/import.h"
#include "internal/tevuctl/inventory.h"
#include "internal/tevuctl/journal_recover.h"
#include "internal/tevuctl/lifecycle.h"
#include "internal/tevuctl/pack.h"
#include "internal/tevuctl/provision.h"
#include "internal/tevuctl/retention.h"
#include "internal/tevuctl/short_words.h"
#include "internal/tevuctl/simulate.h"
#include "internal/tevuctl/store_migrate.h"
#include "internal/tevuctl/surface.h"

namespace tevu::tevuctl {
namespace {

// Filled at start-up, read-only afterwards, so it needs no lock.
std::map<std::string, CommandFunc, std::less<>>& Commands() {
  static auto* commands = new std::map<std::string, CommandFunc, std::less<>>();
  return *commands;
}

struct Dispatched {
  int code = 0;
  bool handled = false;
};

Dispatched DispatchAuditCommand(std::string_view name, std::span<const std::string> rest, Io& io) {
  if (IsHelpWord(name)) {
    io.out << UsageText();
    return {0, true};
  }
  if (name == "prove") return {CmdProve(rest, io), true};
  if (name == "keygen") return {CmdKeygen(rest, io), true};
  if (name == "verify") return {CmdVerify(rest, io), true};
  if (name == "inspect") return {CmdInspect(rest, io), true};
  if (name == "version" || name == "-version" || name == "--version") {
    return {CmdVersion(rest, io), true};
  }
  return {};
}

Dispatched DispatchOperatorCommand(std::string_view name, std::span<const std::string> rest,
                                   Io& io) {
  if (name == "resource") return {CmdResource(rest, io), true};
  if (name == "capability") return {CmdCapability(rest, io), true};
  if (name == "secret") return {CmdSecret(rest, io), true};
  if (name == "report") return {CmdReport(rest, io), true};
  if (name == "coverage") return {CmdCoverage(rest, io), true};
  if (name == "demo") return {CmdDemo(rest, io), true};
  if (name == "pack") return {CmdPack(rest, io), true};
  if (name == "demo-platform") return {CmdDemoPlatform(rest, io), true};
  return {};
}

}  // namespace

void Command(std::string_view name, CommandFunc fn) {
  auto [it, inserted] = Commands().emplace(std::string(name), fn);
  if (!inserted) {
    std::cerr << "tevuctl: duplicate subcommand " << name << "\n";
    std::exit(2);
  }
}

void RegisterCommands() {
  static const bool registered = [] {
    // Command families register here, in this order, as they are built.
    Command("bundle", CmdBundle);
    Command("simulate", CmdSimulate);
    Command("evidence", CmdEvidence);
    Command("action-bundle", CmdActionBundle);
    Command("retention", CmdRetention);
    Command("store", CmdStore);
    Command("import", CmdImport);
    Command("inventory", CmdInventory);
    Command("grant", CmdGrant);
    Command("freeze", CmdFreeze);
    Command("lifecycle", CmdLifecycle);
    Command("surface", CmdSurface);
    Command("identity", CmdIdentity);
    Command("provision", CmdProvision);
    Command("estate", CmdEstate);
    Command("journal", CmdJournal);
    return true;
  }();
  (void)registered;
}

namespace {

int Dispatch(std::span<const std::string> args, Io& io) {
  if (args.empty()) {
    io.err << UsageText();
    return 2;
  }
  const std::string& name = args[0];
  std::span<const std::string> rest = args.subspan(1);
  if (auto it = Commands().find(name); it != Commands().end()) {
    return it->second(rest, io);
  }
  if (Dispatched d = DispatchAuditCommand(name, rest, io); d.handled) return d.code;
  if (Dispatched d = DispatchOperatorCommand(name, rest, io); d.handled) return d.code;
  io.err << "tevuctl: unknown subcommand " << ShownValue(name) << "\n";
  io.err << UsageText();
  return 2;
}

}  // namespace

int Run(std::span<const std::string> args, Io& io) {
  // Every diagnostic passes through one filter, which cuts and quotes the
  // values it echoes, whichever message carries them.
  ShortWords words(io.err.rdbuf());
  std::ostream err(&words);
  Io filtered{io.in, io.out, err, io.env};
  const int code = Dispatch(args, filtered);
  err.flush();
  return code;
}

}  // namespace tevu::tevuctl
