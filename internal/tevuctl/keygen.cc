#include "internal/tevuctl/keygen.h"

#include <memory>
#include <ostream>

#include "internal/audit/audit.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/flags/flags.h"
#include "internal/base/fs/errors.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/path.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/regular_file.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/main.h"

namespace tevu::tevuctl {

using base::fs::OpenFlag;
using base::text::Sprintf;

namespace {

// "%s already exists; refuse to overwrite a <what> key file".
base::Error KeyFileExistsError(std::string_view path, std::string_view what) {
  return base::Error::New(
      Sprintf("%s already exists; refuse to overwrite a %s key file", path, what));
}

// Creates `path` exclusively, so that neither an existing file nor a link
// planted at the name (which exclusive creation never follows) is written
// through, and writes `bytes` flushed. A mode wider than 0600 is set on the
// open file, so that a umask cannot narrow a public key's 0644 (a umask only
// ever narrows a seed's 0600 further). A failed write removes the file it
// created.
base::Result<void> WriteNewKeyFile(std::string_view path, std::string_view bytes, uint32_t mode,
                                   std::string_view what, fsutil::FileSystem& fs) {
  base::Result<std::unique_ptr<fsutil::File>> f =
      fs.Open(path, OpenFlag::kWrite | OpenFlag::kCreate | OpenFlag::kExclusive, mode);
  if (!f) {
    if (base::Is(f.error(), base::fs::ErrExist())) return KeyFileExistsError(path, what);
    return std::move(f).error();
  }
  // A key that is reported written must survive a crash, so it is flushed
  // before the file is closed.
  base::Result<void> wrote;
  if (mode != 0600) wrote = (*f)->Chmod(mode);
  if (wrote) wrote = (*f)->Write(bytes);
  if (wrote) wrote = (*f)->Sync();
  if (!wrote) {
    (void)(*f)->Close();
    (void)fs.Remove(path);
    return wrote;
  }
  return (*f)->Close();
}

// Whether `path` ends in ".pub", in any letter case (a Windows volume does
// not tell the cases apart).
bool EndsWithPubSuffix(std::string_view path) {
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".pub";
}

}  // namespace

base::Result<void> WriteNewPrivateFile(std::string_view path, std::string_view bytes,
                                       fsutil::FileSystem& fs) {
  return WriteNewKeyFile(path, bytes, 0600, "private", fs);
}

std::string KeyFileLine(std::string_view key_text) {
  std::string line;
  line.reserve(key_text.size() + 1);
  line.append(key_text);
  line.push_back('\n');
  return line;
}

int CmdKeygen(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("keygen", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  std::string* out = fs.String("out", "", "file to write the Ed25519 private seed to (hex)");
  std::string* pub = fs.String("pub", "", "file to write the public key to (default: <out>.pub)");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (out->empty()) {
    return Fail(io, 2, "tevuctl keygen: --out is required");
  }
  // Every reader takes a *.pub for a public key file: a seed written under
  // such a name would be read, copied and printed as one.
  if (EndsWithPubSuffix(*out)) {
    return Fail(io, 2, "tevuctl keygen: --out ", *out,
                " ends in .pub, the name of a public key file; name the private key file "
                "otherwise (such as ledger.key)");
  }
  const std::string pub_path = pub->empty() ? *out + ".pub" : *pub;
  if (base::fs::Clean(pub_path) == base::fs::Clean(*out)) {
    return Fail(io, 2, "tevuctl keygen: --pub names the private key file ", *out,
                "; the public key needs a file of its own");
  }
  // Both names are judged before the private key is written, so that a
  // refused public key file never leaves a private key behind. An existing
  // public key file is refused as an existing seed file is: it may be the
  // copy an auditor trusts, and a new key over it would fail every
  // verification against it. Both files are still created exclusively, so a
  // name taken after this look is refused too.
  for (const auto& [flag, path] :
       {std::pair<std::string_view, std::string_view>{"out", *out}, {"pub", pub_path}}) {
    if (base::Result<void> ok = CheckOutputFlag(flag, path, io.fs); !ok) {
      return Fail(io, 2, "tevuctl keygen: ", ok.error().Message());
    }
  }
  if (io.fs.Lstat(*out)) {
    return Fail(io, 2, "tevuctl keygen: write private key: ",
                KeyFileExistsError(*out, "private").Message());
  }
  if (io.fs.Lstat(pub_path)) {
    return Fail(io, 2, "tevuctl keygen: write public key: ",
                KeyFileExistsError(pub_path, "public").Message());
  }
  base::Result<audit::Ed25519Signer> signer = audit::GenerateEd25519Signer();
  if (!signer) {
    return Fail(io, 2, "tevuctl keygen: ", signer.error().Message());
  }
  std::string seed_hex = signer->SeedHex();
  std::string seed_line = KeyFileLine(seed_hex);
  base::crypto::SecureZero(seed_hex);
  base::Result<void> wrote = WriteNewPrivateFile(*out, seed_line, io.fs);
  base::crypto::SecureZero(seed_line);
  if (!wrote) {
    return Fail(io, 2, "tevuctl keygen: write private key: ", wrote.error().Message());
  }
  const std::string pub_hex = base::encoding::HexEncode(signer->PublicKey());
  if (base::Result<void> w = WriteNewKeyFile(pub_path, pub_hex + "\n", 0644, "public", io.fs); !w) {
    return Fail(io, 2, "tevuctl keygen: write public key: ", w.error().Message());
  }
  io.out << "wrote private key: " << *out << " (keep it off the audit workstation)\n"
         << "wrote public key:  " << pub_path << "\n"
         << "public key:        " << pub_hex << "\n";
  return 0;
}

}  // namespace tevu::tevuctl
