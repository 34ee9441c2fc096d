/*
 * Replaces the material of an existing secret reference with a credential read from stdin. The
 * flags are checked first, then the custody store is opened, the reference resolved and the master
 * key verified for the tenant; only after that is stdin read and the new material handed to
 * Rotate. Bad usage and unusable input end with exit code 2, failures of the custody store with 1.
 */
#include "internal/base/flags/flags.h"
#include "internal/tevuctl/secret.h"

namespace tevu::tevuctl {

int CmdSecretRotate(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("secret rotate", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  std::string* store_dir = fs.String("store", "", "custody directory");
  std::string* key_path = fs.String("master-key", "", "32-byte master key file (base64 or raw)");
  RefSelector sel;
  fs.StringVar(&sel.tenant, "tenant", "", "tenant id");
  fs.StringVar(&sel.name, "name", "", "display name of the existing reference");
  fs.StringVar(&sel.secret_ref, "secret-ref", "", "reference id of the existing reference");
  bool* value_stdin =
      fs.Bool("value-stdin", false, "read the new credential value from stdin (required)");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    // A request for help also arrives as a failed parse, so it is told apart here and ends with 0.
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (store_dir->empty() || key_path->empty() || sel.tenant.empty()) {
    io.err << "tevuctl secret rotate: --store, --master-key and --tenant are required\n";
    return 2;
  }
  if (!*value_stdin) {
    io.err << "tevuctl secret rotate: --value-stdin is required; the credential value is never "
              "accepted as an argument because command-line arguments are visible in the "
              "process table\n";
    return 2;
  }
  base::Result<std::unique_ptr<secret::Custody>> custody = OpenCustody(*store_dir, *key_path);
  if (!custody) {
    io.err << "tevuctl secret rotate: " << custody.error().Message() << "\n";
    return 1;
  }
  Resolved found = ResolveSecretRef(**custody, sel, "rotate", io);
  // The resolver's own exit code is passed on as it is; `found.ref` is used only once that code is
  // 0.
  if (found.code != 0) return found.code;
  // Sealing new material under a wrong key would put it out of the right
  // key's reach.
  if (base::Result<void> verified = (*custody)->VerifyKey(sel.tenant); !verified) {
    io.err << "tevuctl secret rotate: " << verified.error().Message() << "\n";
    return 1;
  }
  std::string material;
  // Declared after `material`, the guard is destroyed before it, so the string still exists when
  // the guard runs, on the early returns below as well as at the end.
  secret::WipeOnExit wipe(material);
  if (base::Result<void> read = ReadSecretStdin(io.in, material); !read) {
    io.err << "tevuctl secret rotate: read value from stdin: " << read.error().Message() << "\n";
    return 2;
  }
  if (material.empty()) {
    io.err << "tevuctl secret rotate: refusing to store an empty credential; pipe the new value "
              "on stdin\n";
    return 2;
  }
  base::Result<types::SecretRef> rotated =
      (*custody)->Rotate(sel.tenant, found.ref.secret_ref_id, material);
  if (!rotated) {
    io.err << "tevuctl secret rotate: " << rotated.error().Message() << "\n";
    return 1;
  }
  PrintSecretResult(io.out, *store_dir, *rotated,
                    "rotated (same reference, new material, expiry kept)");
  return 0;
}

}  // namespace tevu::tevuctl
