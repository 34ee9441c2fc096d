#include "internal/base/flags/flags.h"
#include "internal/base/text/format.h"
#include "internal/base/time/clock.h"
#include "internal/ids/ids.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/secret/secret.h"
#include "internal/tevuctl/terminal.h"

namespace tevu::tevuctl::secret {

using base::text::Sprintf;

namespace {

// The parsed flags of `secret put`.
struct SecretPutRequest {
  CustodyFlags custody;
  std::string name;
  std::string secret_ref;
  base::Duration expires;
  bool value_stdin = false;
};

// Stores `material` under the request's name: a name already held is
// rotated, a new one stored under a new reference. The name is looked up,
// and the existing reference judged, under the custody directory's lock, so
// that two puts of one name cannot both store a reference. Returns the exit
// code.
int StoreSecretMaterial(secret::Custody& custody, const SecretPutRequest& req,
                        std::string_view material, Io& io) {
  const base::Time now = io.clock.Now().UTC();
  types::SecretRef ref{
      .secret_ref_id = req.secret_ref.empty() ? ids::New("sec") : req.secret_ref,
      .tenant_id = req.custody.tenant,
      .name = req.name,
      .location = types::Location::kInline,
      .created_at = now,
  };
  if (req.expires > base::Duration()) ref.expires_at = now.Add(req.expires);
  int refused = 0;  // the exit code of the command's own refusal of an existing reference
  auto judge = [&](const types::SecretRef& existing) -> base::Result<void> {
    if (!req.secret_ref.empty() && req.secret_ref != existing.secret_ref_id) {
      refused = 1;
      return base::Error::New(
          Sprintf("%q is already stored as %s; refusing to store it under a second reference id",
                  req.name, TerminalText(existing.secret_ref_id)));
    }
    if (req.expires > base::Duration()) {
      refused = 2;
      return base::Error::New(
          "--expires sets the lifetime at creation; " + TerminalText(req.name) +
          " already exists, so this rotation would keep its recorded expiry — refusing to "
          "ignore the flag");
    }
    return {};
  };
  base::Result<secret::Custody::NamedPut> stored = custody.PutNamed(ref, material, judge);
  if (!stored) {
    return Fail(io, refused != 0 ? refused : 1, "tevuctl secret put: ", stored.error().Message());
  }
  PrintSecretResult(io.out, req.custody.store_dir, stored->ref,
                    stored->rotated ? "rotated (same reference, new material)" : "stored");
  return 0;
}

}  // namespace

int CmdSecretPut(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("secret put", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  SecretPutRequest req;
  req.custody.Define(fs);
  fs.StringVar(&req.name, "name", "", "display name for the credential");
  fs.BoolVar(&req.value_stdin, "value-stdin", false,
             "read the credential value from stdin (required)");
  fs.StringVar(&req.secret_ref, "secret-ref", "",
               "explicit secret reference id (default: generated)");
  fs.DurationVar(&req.expires, "expires", base::Duration(),
                 "optional lifetime, e.g. 720h; zero means no expiry");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (!req.custody.Complete() || req.name.empty()) {
    return Fail(io, 2,
                "tevuctl secret put: --store, --master-key, --tenant and --name are required");
  }
  if (!req.value_stdin) return RequireValueStdin("put", io);
  std::string material;
  secret::WipeOnExit wipe(material);
  if (int code = ReadCredential("put", "value", io, material); code != 0) return code;
  if (int code = RefuseOtherStore("put", req.custody.store_dir, io); code != 0) return code;
  base::Result<std::unique_ptr<secret::Custody>> custody =
      OpenCustody(req.custody.store_dir, req.custody.master_key_path, io.fs, io.clock);
  if (!custody) {
    return Fail(io, 1, "tevuctl secret put: ", custody.error().Message());
  }
  // A wrong master key would seal new material that the right key can never
  // open, and rotate existing material out of its reach.
  if (base::Result<void> verified = (*custody)->VerifyKey(req.custody.tenant); !verified) {
    return Fail(io, 1, "tevuctl secret put: ", verified.error().Message());
  }
  return StoreSecretMaterial(**custody, req, material, io);
}

}  // namespace tevu::tevuctl::secret
