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

base::Result<void> WriteNewPrivateFile(std::string_view path, std::string_view bytes,
                                       fsutil::FileSystem& fs) {
  base::Result<std::unique_ptr<fsutil::File>> f =
      fs.Open(path, OpenFlag::kWrite | OpenFlag::kCreate | OpenFlag::kExclusive, 0600);
  if (!f) {
    if (base::Is(f.error(), base::fs::ErrExist())) {
      return base::Error::New(
          Sprintf("%s already exists; refuse to overwrite a private key file", path));
    }
    return std::move(f).error();
  }
  // A key that is reported written must survive a crash, so it is flushed
  // before the file is closed.
  base::Result<void> wrote = (*f)->Write(bytes);
  if (wrote) wrote = (*f)->Sync();
  if (!wrote) {
    (void)(*f)->Close();
    (void)fs.Remove(path);
    return wrote;
  }
  return (*f)->Close();
}

std::string KeyFileLine(std::string_view key_text) {
  std::string line;
  line.reserve(key_text.size() + 1);
  line.append(key_text);
  line.push_back('\n');
  return line;
}

namespace {

// Writes the public key file, refusing to replace the private key just
// written or any other file that carries a private key's owner-only mode.
base::Result<void> WritePublicFile(const std::string& pub_path, const std::string& out_path,
                                   std::string_view bytes, fsutil::FileSystem& fs) {
  if (base::Result<base::fs::FileInfo> existing = fs.Stat(pub_path); existing) {
    base::Result<base::fs::FileInfo> seed = fs.Stat(out_path);
    if (seed && base::fs::SameFile(*existing, *seed)) {
      return base::Error::New(
          Sprintf("%s is the private key file %s; refuse to overwrite it", pub_path, out_path));
    }
    if (existing->is_regular && (existing->mode & 077) == 0) {
      return base::Error::New(Sprintf(
          "%s is readable by its owner only, as a private key file is; refuse to overwrite it",
          pub_path));
    }
  }
  // Opened without blocking and without truncating, then judged by the open
  // descriptor: a FIFO or a device swapped in after the command's first look
  // is neither waited on, nor cut, nor has its mode changed.
  base::Result<std::unique_ptr<fsutil::File>> f =
      fs.Open(pub_path, OpenFlag::kWrite | OpenFlag::kCreate | OpenFlag::kNonBlock, 0644);
  if (!f) return std::move(f).error();
  base::Result<base::fs::FileInfo> opened = (*f)->Stat();
  if (!opened || !opened->is_regular) {
    (void)(*f)->Close();
    if (!opened) return std::move(opened).error();
    return base::fs::PathError("open", pub_path, fsutil::ErrNotRegular());
  }
  base::Result<void> r = (*f)->Truncate(0);
  if (r) r = (*f)->Chmod(0644);
  if (r) r = (*f)->Write(bytes);
  if (r) r = (*f)->Sync();
  if (!r) {
    (void)(*f)->Close();
    return r;
  }
  return (*f)->Close();
}

}  // namespace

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
  const std::string pub_path = pub->empty() ? *out + ".pub" : *pub;
  if (base::fs::Clean(pub_path) == base::fs::Clean(*out)) {
    return Fail(io, 2, "tevuctl keygen: --pub names the private key file ", *out,
                "; the public key needs a file of its own");
  }
  // Both names are judged before the private key is written, so that a
  // refused public key file never leaves a private key behind.
  for (const auto& [flag, path] :
       {std::pair<std::string_view, std::string_view>{"out", *out}, {"pub", pub_path}}) {
    if (base::Result<void> ok = CheckOutputFlag(flag, path, io.fs); !ok) {
      return Fail(io, 2, "tevuctl keygen: ", ok.error().Message());
    }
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
  if (base::Result<void> w = WritePublicFile(pub_path, *out, pub_hex + "\n", io.fs); !w) {
    return Fail(io, 2, "tevuctl keygen: write public key: ", w.error().Message());
  }
  io.out << "wrote private key: " << *out << " (keep it off the audit workstation)\n"
         << "wrote public key:  " << pub_path << "\n"
         << "public key:        " << pub_hex << "\n";
  return 0;
}

}  // namespace tevu::tevuctl
