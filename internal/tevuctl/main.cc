#include "internal/tevuctl/main.h"

#include <cstdlib>
#include <iostream>
#include <map>
#include <ostream>

#include "internal/base/text/quote.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/bundle/bundle.h"
#include "internal/tevuctl/capability/capability.h"
#include "internal/tevuctl/catalog/import.h"
#include "internal/tevuctl/catalog/inventory.h"
#include "internal/tevuctl/demo/demo.h"
#include "internal/tevuctl/demo_platform/demo_platform.h"
#include "internal/tevuctl/estate/estate.h"
#include "internal/tevuctl/evidence/action_bundle.h"
#include "internal/tevuctl/evidence/evidence.h"
#include "internal/tevuctl/freeze/freeze.h"
#include "internal/tevuctl/grant/grant.h"
#include "internal/tevuctl/identity/identity.h"
#include "internal/tevuctl/journal/journal.h"
#include "internal/tevuctl/lifecycle/lifecycle.h"
#include "internal/tevuctl/pack/pack.h"
#include "internal/tevuctl/provision/provision.h"
#include "internal/tevuctl/resource/resource.h"
#include "internal/tevuctl/retention/retention.h"
#include "internal/tevuctl/secret/secret.h"
#include "internal/tevuctl/short_words.h"
#include "internal/tevuctl/simulate/simulate.h"
#include "internal/tevuctl/store/migrate.h"
#include "internal/tevuctl/surface/surface.h"

namespace tevu::tevuctl {
namespace {

// Filled at start-up, read-only afterwards, so it needs no lock.
std::map<std::string, CommandFunc, std::less<>>& Commands() {
  static auto* commands = new std::map<std::string, CommandFunc, std::less<>>();
  return *commands;
}

// The help forms of the tool itself: the usage text on standard output.
int CmdUsage(std::span<const std::string>, Io& io) {
  io.out << UsageText();
  return 0;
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
    Command("-h", CmdUsage);
    Command("help", CmdUsage);
    Command("--help", CmdUsage);
    Command("version", CmdVersion);
    Command("-version", CmdVersion);
    Command("--version", CmdVersion);
    // The audit commands over a journal and its exports.
    Command("prove", CmdProve);
    Command("keygen", CmdKeygen);
    Command("verify", CmdVerify);
    Command("inspect", CmdInspect);
    Command("report", CmdReport);
    Command("coverage", CmdCoverage);
    // The operator's commands and command families.
    Command("resource", resource::CmdResource);
    Command("capability", capability::CmdCapability);
    Command("secret", secret::CmdSecret);
    Command("demo", demo::CmdDemo);
    Command("pack", pack::CmdPack);
    Command("demo-platform", demo_platform::CmdDemoPlatform);
    Command("bundle", bundle::CmdBundle);
    Command("simulate", simulate::CmdSimulate);
    Command("evidence", evidence::CmdEvidence);
    Command("action-bundle", evidence::CmdActionBundle);
    Command("retention", retention::CmdRetention);
    Command("store", store::CmdStore);
    Command("import", catalog::CmdImport);
    Command("inventory", catalog::CmdInventory);
    Command("grant", grant::CmdGrant);
    Command("freeze", freeze::CmdFreeze);
    Command("lifecycle", lifecycle::CmdLifecycle);
    Command("surface", surface::CmdSurface);
    Command("identity", identity::CmdIdentity);
    Command("provision", provision::CmdProvision);
    Command("estate", estate::CmdEstate);
    Command("journal", journal::CmdJournal);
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
  io.err << "tevuctl: unknown subcommand " << ShownValue(name) << "\n";
  io.err << UsageText();
  return 2;
}

}  // namespace

int Run(std::span<const std::string> args, Io& io) {
  RegisterCommands();
  // Every diagnostic passes through one filter, which cuts and quotes the
  // values it echoes, whichever message carries them.
  ShortWords words(io.err.rdbuf());
  std::ostream err(&words);
  Io filtered{io.in, io.out, err, io.env, io.fs, io.clock, io.outside};
  int code = Dispatch(args, filtered);
  // Success is what a command's reader gets only once its output is out:
  // a command whose output was lost, or whose document could not be
  // encoded, has failed whatever it returned.
  if (code == 0) {
    io.out.flush();
    if (io.out.fail()) {
      err << "tevuctl: write standard output failed\n";
      code = 2;
    }
  }
  err.flush();
  return code;
}

}  // namespace tevu::tevuctl
