#include "internal/tevuctl/keygen.h"

#include <algorithm>
#include <cerrno>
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
#include "internal/fsutil/fsutil.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/main.h"

namespace tevu::tevuctl {

using base::fs::OpenFlag;
using base::text::Errorf;
using base::text::Sprintf;

namespace {

// "%s already exists; refuse to overwrite a <what> key file".
base::Error KeyFileExistsError(std::string_view path, std::string_view what) {
  return base::Error::New(
      Sprintf("%s already exists; refuse to overwrite a %s key file", path, what));
}

// The folder `path` names, as it is spelt: everything up to its last
// separator, "." when it has none. The spelling is kept, not cleaned, since
// "keys/.." is the folder above wherever the link "keys" leads, and must
// exist for the open to succeed.
std::string FolderOf(std::string_view path) {
  std::string folder = base::fs::Split(path).first;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder.empty() ? std::string(".") : folder;
}

// Creates `path` exclusively and writes `bytes` flushed, returning the file
// as created. A failed step removes the file it created.
base::Result<base::fs::FileInfo> WriteNewKeyFile(std::string_view path, std::string_view bytes,
                                                 uint32_t mode, std::string_view what,
                                                 fsutil::FileSystem& fs) {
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
  base::Result<base::fs::FileInfo> info =
      wrote ? (*f)->Stat() : base::Result<base::fs::FileInfo>(wrote.error());
  if (!info) {
    (void)(*f)->Close();
    (void)fs.Remove(path);
    return info;
  }
  if (base::Result<void> closed = (*f)->Close(); !closed) {
    (void)fs.Remove(path);
    return closed.error();
  }
  return info;
}

}  // namespace

bool IsPublicKeyName(std::string_view path) {
  // In any letter case: a Windows volume does not tell the cases apart.
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".pub";
}

base::Result<void> CheckNewKeyFile(std::string_view path, std::string_view what,
                                   fsutil::FileSystem& fs) {
  // The folder first: a name below a missing folder cannot be looked at,
  // and the open of the key file would fail in the same words.
  base::Result<base::fs::FileInfo> folder = fs.Stat(FolderOf(path));
  if (!folder) {
    const auto* e = base::As<base::fs::ErrnoPayload>(folder.error());
    if (e == nullptr) return folder.error();
    return base::fs::PathError("open", path, e->errnum);
  }
  if (!folder->is_dir) return base::fs::PathError("open", path, ENOTDIR);
  base::Result<base::fs::FileInfo> at = fs.Lstat(path);
  if (at) return KeyFileExistsError(path, what);
  if (!base::Is(at.error(), base::fs::ErrNotExist())) return at.error();
  return base::Ok();
}

NewKeyFiles::~NewKeyFiles() {
  if (kept_) return;
  for (const Created& c : created_) {
    base::Result<base::fs::FileInfo> now = fs_.Lstat(c.path);
    if (!now || !base::fs::SameFile(*now, c.info)) continue;
    // The removal is flushed too where it can be, so that a power loss does
    // not bring back a key the run reported it did not make.
    if (fs_.Remove(c.path)) (void)fsutil::SyncDir(c.folder, fs_);
  }
}

base::Result<void> NewKeyFiles::Write(std::string_view path, std::string_view bytes, uint32_t mode,
                                      std::string_view what, std::string_view step) {
  base::Result<base::fs::FileInfo> info = WriteNewKeyFile(path, bytes, mode, what, fs_);
  if (!info) return Errorf("%s: %w", step, info.error());
  created_.push_back({.path = std::string(path),
                      .folder = FolderOf(path),
                      .step = std::string(step),
                      .info = *std::move(info)});
  return base::Ok();
}

base::Result<void> NewKeyFiles::Keep() {
  std::vector<base::fs::FileInfo> flushed;
  for (const Created& c : created_) {
    base::Result<base::fs::FileInfo> folder = fs_.Stat(c.folder);
    if (folder && std::any_of(flushed.begin(), flushed.end(), [&](const base::fs::FileInfo& f) {
          return base::fs::SameFile(f, *folder);
        })) {
      continue;
    }
    if (base::Result<void> synced = fsutil::SyncDir(c.folder, fs_); !synced) {
      return Errorf("%s: %w", c.step, synced.error());
    }
    if (folder) flushed.push_back(*folder);
  }
  kept_ = true;
  return base::Ok();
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
  if (IsPublicKeyName(*out)) {
    return Fail(io, 2, "tevuctl keygen: --out ", *out,
                " ends in .pub, the name of a public key file; name the private key file "
                "otherwise (such as ledger.key)");
  }
  const std::string pub_path = pub->empty() ? *out + ".pub" : *pub;
  // Both names and their folders are judged before the private key is
  // written, so that a refused public key file never leaves a private key
  // behind. An existing public key file is refused as an existing seed file
  // is: it may be the copy an auditor trusts, and a new key over it would
  // fail every verification against it. Both files are still created
  // exclusively, so a name taken after this look is refused too, and what
  // the run made by then is removed.
  for (const auto& [flag, path] :
       {std::pair<std::string_view, std::string_view>{"out", *out}, {"pub", pub_path}}) {
    if (base::Result<void> ok = CheckOutputFlag(flag, path, io.fs); !ok) {
      return Fail(io, 2, "tevuctl keygen: ", ok.error().Message());
    }
  }
  if (base::Result<void> ok = CheckNewKeyFile(*out, "private", io.fs); !ok) {
    return Fail(io, 2, "tevuctl keygen: write private key: ", ok.error().Message());
  }
  if (base::Result<void> ok = CheckNewKeyFile(pub_path, "public", io.fs); !ok) {
    return Fail(io, 2, "tevuctl keygen: write public key: ", ok.error().Message());
  }
  // Two spellings of one file (a link to the folder, a `..`) would put the
  // public key's name on the seed.
  const RunInput seed[] = {{"out", *out}};
  if (base::Result<void> ok = CheckOutputApart("pub", pub_path, seed, io.fs); !ok) {
    if (!base::Is(ok.error(), ErrOutputMeetsInput())) {
      return Fail(io, 2, "tevuctl keygen: ", ok.error().Message());
    }
    return Fail(io, 2, "tevuctl keygen: --pub names the private key file ", *out,
                "; the public key needs a file of its own");
  }
  base::Result<audit::Ed25519Signer> signer = audit::GenerateEd25519Signer();
  if (!signer) {
    return Fail(io, 2, "tevuctl keygen: ", signer.error().Message());
  }
  std::string seed_hex = signer->SeedHex();
  std::string seed_line = KeyFileLine(seed_hex);
  base::crypto::SecureZero(seed_hex);
  NewKeyFiles files(io.fs);
  base::Result<void> wrote = files.Write(*out, seed_line, 0600, "private", "write private key");
  base::crypto::SecureZero(seed_line);
  const std::string pub_hex = base::encoding::HexEncode(signer->PublicKey());
  if (wrote) wrote = files.Write(pub_path, pub_hex + "\n", 0644, "public", "write public key");
  // A key pair is reported only once both names are on disk.
  if (wrote) wrote = files.Keep();
  if (!wrote) return Fail(io, 2, "tevuctl keygen: ", wrote.error().Message());
  io.out << "wrote private key: " << *out << " (keep it off the audit workstation)\n"
         << "wrote public key:  " << pub_path << "\n"
         << "public key:        " << pub_hex << "\n";
  return 0;
}

}  // namespace tevu::tevuctl
