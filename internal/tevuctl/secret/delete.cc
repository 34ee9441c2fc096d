/*
 * Removes one stored credential after the operator has repeated its reference id. The flags are
 * parsed and checked first, then custody is opened, the selector is resolved to a reference, and
 * --confirm is compared with that reference's id. Only then are the master key verified and the
 * material deleted. Bad or missing flags and a failed confirmation exit with 2, custody failures
 * with 1.
 */
#include "internal/base/flags/flags.h"
#include "internal/base/text/format.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/secret/secret.h"
#include "internal/tevuctl/terminal.h"

namespace tevu::tevuctl::secret {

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
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (!flags.Complete()) {
    return Fail(io, 2, "tevuctl secret delete: --store, --master-key and --tenant are required");
  }
  if (int code = RefuseOtherStore("delete", flags.store_dir, io); code != 0) return code;
  base::Result<std::unique_ptr<secret::Custody>> custody =
      OpenCustody(flags.store_dir, flags.master_key_path, io.fs, io.clock);
  // RefSelector::Define registers no tenant flag, so the tenant is copied here; without it the
  // lookup and the delete would run with an empty tenant.
  sel.tenant = flags.tenant;
  if (!custody) {
    return Fail(io, 1, "tevuctl secret delete: ", custody.error().Message());
  }
  Resolved found = ResolveSecretRef(**custody, sel, "delete", io);
  if (found.code != 0) return found.code;
  const std::string& id = found.ref.secret_ref_id;
  // Judged after the lookup so that the refusal can show the id to repeat.
  if (confirm->empty()) {
    return Fail(io, 2, "tevuctl secret delete: --confirm ", TerminalText(id),
                " is required; deletion removes the material and only the access-log record of "
                "the deletion remains");
  }
  // The id is compared, not the name: if --name db resolves to sec_1, --confirm db is refused and
  // --confirm sec_1 passes.
  if (*confirm != id) {
    return Fail(
        io, 2,
        Sprintf("tevuctl secret delete: --confirm %q does not match the resolved reference %s; "
                "refusing to delete",
                *confirm, TerminalText(id)));
  }
  if (base::Result<void> verified = (*custody)->VerifyKey(sel.tenant); !verified) {
    return Fail(io, 1, "tevuctl secret delete: ", verified.error().Message());
  }
  if (base::Result<void> deleted = (*custody)->Delete(sel.tenant, id); !deleted) {
    return Fail(io, 1, "tevuctl secret delete: ", deleted.error().Message());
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

}  // namespace tevu::tevuctl::secret
