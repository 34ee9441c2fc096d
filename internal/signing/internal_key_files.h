// The stored forms of the key directory's files: one key file per key and the
// manifest. Private to the key directory.
#ifndef TEVU_INTERNAL_SIGNING_INTERNAL_KEY_FILES_H_
#define TEVU_INTERNAL_SIGNING_INTERNAL_KEY_FILES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/base/time/time.h"
#include "internal/signing/signing.h"

namespace tevu::signing::detail {

inline constexpr int64_t kFileVersion = 1;

// A key file: {"version", "key_id", "algorithm", "created_at", "seed"}.
struct FileKey {
  int64_t version = 0;
  std::string key_id;
  std::string algorithm;
  base::Time created_at;
  std::string seed;  // 64 hex digits
};

// "manifest.json": {"version", "active_key_id", "rotations" (left out when empty)}.
struct FileManifest {
  int64_t version = 0;
  std::string active_key_id;
  base::List<Rotation> rotations;
};

// Two-space indented JSON followed by one newline.
[[nodiscard]] base::Result<std::string> EncodeFileKey(const FileKey& key);
[[nodiscard]] base::Result<std::string> EncodeFileManifest(const FileManifest& manifest);

// Lenient reads: unknown keys ignored, key names matched without regard to
// letter case; the reader's error on anything that is not of the file's shape.
[[nodiscard]] base::Result<FileKey> DecodeFileKey(std::string_view data);
[[nodiscard]] base::Result<FileManifest> DecodeFileManifest(std::string_view data);

// The compact stored form of one Rotation.
[[nodiscard]] base::Result<std::string> EncodeRotation(const Rotation& rotation);

}  // namespace tevu::signing::detail

#endif  // TEVU_INTERNAL_SIGNING_INTERNAL_KEY_FILES_H_
