#include "internal/tevuctl/keygen.h"

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/flags/flags.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/secret/secret.h"

namespace tevu::tevuctl::secret {

int CmdSecretKeygen(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("secret keygen", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  std::string* out = fs.String("out", "", "file to write the 32-byte master key to (base64)");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (out->empty()) {
    return Fail(io, 2, "tevuctl secret keygen: --out is required");
  }
  // A reader of public keys takes a *.pub for one: a master key under such
  // a name would be read, copied into packs and printed as one.
  if (IsPublicKeyName(*out)) {
    return Fail(io, 2, "tevuctl secret keygen: --out ", *out,
                " ends in .pub, the name of a public key file; name the master key file "
                "otherwise (such as master.key)");
  }
  if (base::Result<void> ok = CheckOutputFlag("out", *out, io.fs); !ok) {
    return Fail(io, 2, "tevuctl secret keygen: ", ok.error().Message());
  }
  if (base::Result<void> ok = CheckNewKeyFile(*out, "private", io.fs); !ok) {
    return Fail(io, 2, "tevuctl secret keygen: write master key: ", ok.error().Message());
  }
  base::Result<std::string> key = base::crypto::RandomBytes(secret::kMasterKeyLen);
  if (!key) {
    return Fail(io, 1, "tevuctl secret keygen: ", key.error().Message());
  }
  secret::WipeOnExit wipe_key(*key);
  std::string encoded = base::encoding::Base64Encode(*key);
  secret::WipeOnExit wipe_encoded(encoded);
  std::string content = KeyFileLine(encoded);
  secret::WipeOnExit wipe_content(content);
  // Every secret sealed under this key is lost with it, so success is
  // reported only once the file and its directory entry are on disk; a key
  // that could not be made durable is taken back, never left to be used.
  NewKeyFiles files(io.fs);
  base::Result<void> wrote = files.Write(*out, content, 0600, "private", "write master key");
  if (wrote) wrote = files.Keep();
  if (!wrote) return Fail(io, 2, "tevuctl secret keygen: ", wrote.error().Message());
  io.out << "wrote master key: " << *out << " (mode 0600, AES-256-GCM)\n"
         << "fingerprint:      " << base::encoding::HexEncode(base::crypto::Sha256(*key))
         << " (sha256 of the key; the key itself is not printed)\n";
  return 0;
}

}  // namespace tevu::tevuctl::secret
