// Custody opened as the tool: the master key loaded, the store opened, and
// the view that logs every access as "tevuctl".
#include "internal/base/text/format.h"
#include "internal/secret/secret.h"
#include "internal/tevuctl/secret/secret.h"

namespace tevu::tevuctl::secret {

base::Result<std::unique_ptr<secret::Custody>> OpenCustody(std::string_view store_dir,
                                                           std::string_view master_key_path,
                                                           fsutil::FileSystem& fs,
                                                           const base::Clock& clock) {
  base::Result<std::string> key = secret::LoadMasterKey(master_key_path, fs);
  if (!key) return base::text::Errorf("load master key: %w", key.error());
  secret::WipeOnExit wipe_key(*key);
  base::Result<std::unique_ptr<secret::Custody>> store =
      secret::NewFileStore(store_dir, *key, fs, {.clock = &clock, .verify_key_on_write = true});
  if (!store) return base::text::Errorf("open custody %s: %w", store_dir, store.error());
  return (*store)->As("tevuctl");
}

}  // namespace tevu::tevuctl::secret
