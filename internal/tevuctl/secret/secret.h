// The secret commands' shared pieces: opening custody as the tool, reading a
// credential from standard input, finding an existing reference, and the
// result lines.
#ifndef TEVU_INTERNAL_TEVUCTL_SECRET_SECRET_H_
#define TEVU_INTERNAL_TEVUCTL_SECRET_SECRET_H_

#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/flags/flags.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"
#include "internal/secret/secret.h"
#include "internal/tevuctl/io.h"
#include "internal/types/secret_ref.h"

namespace tevu::tevuctl::secret {

// Inside the family, secret:: names the package it drives.
namespace secret = ::tevu::secret;

// The `secret` command family: credential custody of one tenant.
int CmdSecret(std::span<const std::string> args, Io& io);

// The custody store of `store_dir` under the master key in `master_key_path`,
// as the view acting as "tevuctl", so that every access the command causes
// is logged with that actor, and that checks the master key against the
// custody under the directory's lock before each put, rotate or delete seals
// or removes anything (StoreOptions::verify_key_on_write). Errors: "load
// master key: ...", "open custody
// DIR: ...". The key bytes are zeroed once the store holds its copy. `fs`
// carries the key file's read and every file operation of the store; `clock`
// stamps its changes and access entries. Both must outlive the store.
[[nodiscard]] base::Result<std::unique_ptr<secret::Custody>> OpenCustody(
    std::string_view store_dir, std::string_view master_key_path, fsutil::FileSystem& fs,
    const base::Clock& clock);

// The largest credential the commands accept.
inline constexpr size_t kMaxCredentialBytes = secret::kMaxMaterialBytes;

// Reads `in` to its end into `out`, never more than kMaxCredentialBytes + 1
// bytes; that many is refused ("credential exceeds 1048576 bytes; refusing to
// store a truncated prefix"). Then one trailing line feed and one trailing
// carriage return are removed. The caller owns `out` and wipes it; the read
// buffer is wiped here.
[[nodiscard]] base::Result<void> ReadSecretStdin(std::istream& in, std::string& out);

// Removes one trailing "\n", then one trailing "\r".
void TrimOneTrailingNewline(std::string& value);

// The flags every action but keygen takes: where custody is, its key, and
// the tenant.
struct CustodyFlags {
  std::string store_dir;
  std::string master_key_path;
  std::string tenant;

  void Define(base::flags::FlagSet& fs);
  bool Complete() const {
    return !store_dir.empty() && !master_key_path.empty() && !tenant.empty();
  }
};

// The flags that pick an existing reference for rotate and delete.
struct RefSelector {
  std::string tenant;
  std::string name;
  std::string secret_ref;

  void Define(base::flags::FlagSet& fs);
};

// "tevuctl secret ACTION: --value-stdin is required; ..." on io.err; exit 2.
int RequireValueStdin(std::string_view action, Io& io);

// 0 when --store names a directory that holds no other kind's store; else
// 2 after "tevuctl secret ACTION: --store DIR holds KIND (ENTRY), not a
// custody store" (CheckStoreFlags) on standard error.
int RefuseOtherStore(std::string_view action, std::string_view store_dir, Io& io);

// Reads the credential into `material` for `action`; 0 when a non-empty
// value was read, otherwise the exit code after the refusal on io.err
// ("pipe the <what> on stdin" names the missing value).
int ReadCredential(std::string_view action, std::string_view what, Io& io, std::string& material);

// The reference `sel` names in the tenant (first match in listing order), or
// the exit code and message already written to io.err.
struct Resolved {
  int code = 0;  // 0: `ref` is set
  types::SecretRef ref;
};
Resolved ResolveSecretRef(secret::Custody& custody, const RefSelector& sel, std::string_view verb,
                          Io& io);

// The result lines of put and rotate.
void PrintSecretResult(std::ostream& out, std::string_view store_dir, const types::SecretRef& ref,
                       std::string_view action);

int CmdSecretPut(std::span<const std::string> args, Io& io);
int CmdSecretList(std::span<const std::string> args, Io& io);
int CmdSecretRotate(std::span<const std::string> args, Io& io);
int CmdSecretDelete(std::span<const std::string> args, Io& io);
int CmdSecretKeygen(std::span<const std::string> args, Io& io);

}  // namespace tevu::tevuctl::secret

#endif  // TEVU_INTERNAL_TEVUCTL_SECRET_SECRET_H_
