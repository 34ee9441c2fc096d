/*
 * Deletes one stored credential for a tenant, chosen by name or by reference id, after the caller
 * has repeated that id in --confirm. Flags are parsed and checked first, then the custody is
 * opened, the reference resolved, the confirmation compared and the key verified; a failure at any
 * step returns before Delete is called. Exit code 2 marks wrong usage and 1 a failed custody
 * operation.
 */
#include "internal/base/flags/flags.h"
#include "internal/base/text/format.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/secret.h"
#include "internal/tevuctl/terminal.h"

namespace tevu::tevuctl {

using base::text::Sprintf;

int CmdSecretDelete(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("secret delete", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  CustodyFlags flags;
  flags.Define(fs);
  RefSelector sel;
  sel.Define(fs);
  std::string* confirm =
      fs.String("confirm", "", "repeat the reference id to confirm the deletion (required)");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    // A request for help also arrives as a parse error, but it counts as success.
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (!flags.Complete()) {
    io.err << "tevuctl secret delete: --store, --master-key and --tenant are required\n";
    return 2;
  }
  base::Result<std::unique_ptr<secret::Custody>> custody =
      OpenCustody(flags.store_dir, flags.master_key_path);
  sel.tenant = flags.tenant;
  if (!custody) {
    io.err << "tevuctl secret delete: " << custody.error().Message() << "\n";
    return 1;
  }
  // Prints its own error through io, so its code is returned as it is.
  Resolved found = ResolveSecretRef(**custody, sel, "delete", io);
  if (found.code != 0) return found.code;
  const std::string& id = found.ref.secret_ref_id;
  // Checked after the lookup so that the message can name the id to repeat, even when the caller
  // gave a name.
  if (confirm->empty()) {
    io.err << "tevuctl secret delete: --confirm " << TerminalText(id)
           << " is required; deletion removes the material and only the access-log record of "
              "the deletion remains\n";
    return 2;
  }
  if (*confirm != id) {
    io.err << Sprintf(
                  "tevuctl secret delete: --confirm %q does not match the resolved reference %s; "
                  "refusing to delete",
                  *confirm, TerminalText(id))
           << "\n";
    return 2;
  }
  // Has to come before Delete: under a wrong key the command stops here with the custody
  // unchanged.
  if (base::Result<void> verified = (*custody)->VerifyKey(sel.tenant); !verified) {
    io.err << "tevuctl secret delete: " << verified.error().Message() << "\n";
    return 1;
  }
  if (base::Result<void> deleted = (*custody)->Delete(sel.tenant, id); !deleted) {
    io.err << "tevuctl secret delete: " << deleted.error().Message() << "\n";
    return 1;
  }
  io.out << "store:      " << TerminalText(flags.store_dir) << "\n"
         << "tenant:     " << TerminalText(sel.tenant) << "\n"
         << "action:     deleted\n"
         << "secret_ref: " << TerminalText(id) << "\n"
         << "name:       " << TerminalText(found.ref.name) << "\n"
         << "note:       the custody access log keeps the delete event; only the material is "
            "gone\n"
         << "note:       a capability or binding still naming " << TerminalText(id)
         << " now fails closed at decision time\n";
  return 0;
}

}  // namespace tevu::tevuctl
