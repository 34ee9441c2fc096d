/*
 * Replaces the material of an existing reference while its id and expiry stay as they are. The
 * reference is resolved and the master key verified before standard input is read, so a wrong
 * selector or key ends the command without consuming the credential. The new value then goes to
 * custody under the resolved id, and the reference that comes back is printed.
 */
#include "internal/base/flags/flags.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/secret/secret.h"

namespace tevu::tevuctl::secret {

int CmdSecretRotate(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("secret rotate", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  CustodyFlags flags;
  flags.Define(fs);
  RefSelector sel;
  sel.Define(fs);
  bool* value_stdin =
      fs.Bool("value-stdin", false, "read the new credential value from stdin (required)");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (!flags.Complete()) {
    return Fail(io, 2, "tevuctl secret rotate: --store, --master-key and --tenant are required");
  }
  if (!*value_stdin) return RequireValueStdin("rotate", io);
  if (int code = RefuseOtherStore("rotate", flags.store_dir, io); code != 0) return code;
  base::Result<std::unique_ptr<secret::Custody>> custody =
      OpenCustody(flags.store_dir, flags.master_key_path, io.fs, io.clock);
  // The selector has no tenant flag of its own; ResolveSecretRef and the calls after it take the
  // tenant from here.
  sel.tenant = flags.tenant;
  if (!custody) {
    return Fail(io, 1, "tevuctl secret rotate: ", custody.error().Message());
  }
  Resolved found = ResolveSecretRef(**custody, sel, "rotate", io);
  if (found.code != 0) return found.code;
  // Sealing new material under a wrong key would put it out of the right
  // key's reach.
  if (base::Result<void> verified = (*custody)->VerifyKey(sel.tenant); !verified) {
    return Fail(io, 1, "tevuctl secret rotate: ", verified.error().Message());
  }
  std::string material;
  // Set up before the read, so that the buffer is wiped on every return below, including a read
  // that fails halfway.
  secret::WipeOnExit wipe(material);
  if (int code = ReadCredential("rotate", "new value", io, material); code != 0) return code;
  base::Result<types::SecretRef> rotated =
      (*custody)->Rotate(sel.tenant, found.ref.secret_ref_id, material);
  if (!rotated) {
    return Fail(io, 1, "tevuctl secret rotate: ", rotated.error().Message());
  }
  PrintSecretResult(io.out, flags.store_dir, *rotated,
                    "rotated (same reference, new material, expiry kept)");
  return 0;
}

}  // namespace tevu::tevuctl::secret
