#include "internal/base/crypto/crypto.h"
#include "internal/base/text/format.h"
#include "internal/secret/secret.h"
#include "internal/tevuctl/secret/secret.h"

namespace tevu::tevuctl {

base::Result<std::unique_ptr<tevu::secret::Custody>> secret::OpenCustody(
    std::string_view store_dir, std::string_view master_key_path, fsutil::FileSystem& fs) {
  base::Result<std::string> key = tevu::secret::LoadMasterKey(master_key_path);
  if (!key) return base::text::Errorf("load master key: %w", key.error());
  tevu::secret::WipeOnExit wipe_key(*key);
  base::Result<std::unique_ptr<tevu::secret::Custody>> store =
      tevu::secret::NewFileStore(store_dir, *key, {.fs = &fs});
  if (!store) return base::text::Errorf("open custody %s: %w", store_dir, store.error());
  return (*store)->As("tevuctl");
}

}  // namespace tevu::tevuctl
