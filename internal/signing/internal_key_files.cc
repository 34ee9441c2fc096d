/*
 * Turns rotations, key files and manifests into JSON text and back. Each record type has a codec
 * that ties JSON key names to struct members, and the JSON library's Encode and Decode do the
 * rest. Key files and manifests are written through one shared indenting helper, while a lone
 * rotation is encoded with default options. Decoded values such as the version or the key id are
 * passed on without being checked here.
 */
#include "internal/signing/internal_key_files.h"

#include "internal/base/json/codec.h"

namespace tevu::signing {

// The pointer is never read; its type alone picks the overload. The codec is a function-local
// static, so it is built once, on first use, and callers share the reference. Reordering the
// entries would reorder the written keys and break the byte-for-byte tests.
const base::json::RecordCodec<Rotation>& JsonCodec(const Rotation*) {
  static const base::json::RecordCodec<Rotation> codec(
      "signing.Rotation", {
                              {"new_key_id", &Rotation::new_key_id},
                              {"old_key_id", &Rotation::old_key_id, base::json::kOmitEmpty},
                              {"at", &Rotation::at},
                              {"reason", &Rotation::reason},
                          });
  return codec;
}

namespace detail {

// Declared in the same namespace as FileKey, so an unqualified call with a FileKey pointer finds
// it by argument-dependent lookup.
const base::json::RecordCodec<FileKey>& JsonCodec(const FileKey*) {
  static const base::json::RecordCodec<FileKey> codec("signing.fileKey",
                                                      {
                                                          {"version", &FileKey::version},
                                                          {"key_id", &FileKey::key_id},
                                                          {"algorithm", &FileKey::algorithm},
                                                          {"created_at", &FileKey::created_at},
                                                          {"seed", &FileKey::seed},
                                                      });
  return codec;
}

const base::json::RecordCodec<FileManifest>& JsonCodec(const FileManifest*) {
  static const base::json::RecordCodec<FileManifest> codec(
      "signing.fileManifest", {
                                  {"version", &FileManifest::version},
                                  {"active_key_id", &FileManifest::active_key_id},
                                  {"rotations", &FileManifest::rotations, base::json::kOmitEmpty},
                              });
  return codec;
}

namespace {

template <typename T>
base::Result<std::string> EncodeIndented(const T& record) {
  base::json::WriteOptions options;
  options.indent = "  ";
  auto text = base::json::Encode(record, options);
  // Returning the error first keeps the newline below from being appended through a result that
  // holds no text.
  if (!text) return text;
  text->push_back('\n');
  return text;
}

}  // namespace

base::Result<std::string> EncodeFileKey(const FileKey& key) { return EncodeIndented(key); }

base::Result<std::string> EncodeFileManifest(const FileManifest& manifest) {
  return EncodeIndented(manifest);
}

base::Result<FileKey> DecodeFileKey(std::string_view data) {
  return base::json::Decode<FileKey>(data, base::json::DecodeMode::kLenient);
}

base::Result<FileManifest> DecodeFileManifest(std::string_view data) {
  return base::json::Decode<FileManifest>(data, base::json::DecodeMode::kLenient);
}

base::Result<std::string> EncodeRotation(const Rotation& rotation) {
  return base::json::Encode(rotation);
}

}  // namespace detail
}  // namespace tevu::signing
