// The catalogue file: reading it through a bounded buffer, and replacing it
// whole.

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/file.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/fsutil.h"
#include "internal/gateway/catalogue.h"

namespace tevu::gateway {
namespace {

using base::text::Errorf;

// The file's bytes, read in chunks up to kMaxCatalogueFileBytes, so that a
// runaway file is refused rather than read into memory whole.
base::Result<std::string> ReadCatalogueBytes(std::string_view path, fsutil::FileSystem& fs) {
  base::Result<std::string> data = fsutil::ReadFileAtMost(path, kMaxCatalogueFileBytes, fs);
  // A file of exactly kMaxCatalogueFileBytes is accepted. A failed read skips this test and is
  // returned as it is, for the caller to wrap with the path.
  if (data && data->size() > kMaxCatalogueFileBytes) {
    return Errorf("file is larger than %d bytes", static_cast<int64_t>(kMaxCatalogueFileBytes));
  }
  return data;
}

// Eight random bytes give sixteen hex digits between the prefix and ".tmp", so two saves at the
// same time do not meet in one temporary file.
base::Result<std::string> TemporaryName() {
  base::Result<std::string> raw = base::crypto::RandomBytes(8);
  if (!raw) return raw.error();
  return ".tevu-catalogue-" + base::encoding::HexEncode(*raw) + ".tmp";
}

}  // namespace

base::Result<CatalogueFile> ReadCatalogueFile(std::string_view path, fsutil::FileSystem& fs) {
  base::Result<std::string> data = ReadCatalogueBytes(path, fs);
  // %w keeps the cause inside the new error, so a caller can still tell a missing file from other
  // failures with base::Is.
  if (!data) return Errorf("read catalogue %s: %w", path, data.error());
  // Tested before decoding, so that a blank file gets its own message instead of a JSON error.
  if (base::text::TrimSpace(*data).empty()) return Errorf("catalogue %s is empty", path);
  base::Result<CatalogueFile> doc =
      base::json::Decode<CatalogueFile>(*data, base::json::DecodeMode::kStrict);
  if (!doc) {
    return Errorf("catalogue %s is not a requestable-catalogue document: %w", path, doc.error());
  }
  // Blanks around the schema are forgiven in the comparison only: doc->schema is returned, and
  // quoted in the error, as it was written.
  if (base::text::TrimSpace(doc->schema) != kCatalogueSchema) {
    return Errorf(
        "catalogue %s has schema %q, want %q; a format this binary does not know is refused "
        "rather than half-read",
        path, doc->schema, kCatalogueSchema);
  }
  // Built only to validate the entries, then dropped. The document handed back keeps the values as
  // the file has them, blanks included.
  if (base::Result<std::shared_ptr<Catalogue>> c = NewCatalogue(doc->entries.vector()); !c) {
    return Errorf("catalogue %s: %w", path, c.error());
  }
  return doc;
}

base::Result<std::shared_ptr<Catalogue>> LoadCatalogueFile(std::string_view path,
                                                           fsutil::FileSystem& fs) {
  base::Result<CatalogueFile> doc = ReadCatalogueFile(path, fs);
  if (!doc) return doc.error();
  // Builds the catalogue again from entries that ReadCatalogueFile has already validated, this
  // time to keep it.
  return NewCatalogue(doc->entries.vector());
}

base::Result<std::string> EncodeCatalogueFile(const std::vector<CatalogueEntry>& entries) {
  if (base::Result<std::shared_ptr<Catalogue>> c = NewCatalogue(entries); !c) return c.error();
  // With no entries, doc.entries stays unset and is written as null, not as [].
  CatalogueFile doc{.schema = std::string(kCatalogueSchema)};
  if (!entries.empty()) {
    // The caller's list is const, so a copy is sorted. The same registrations then give the same
    // bytes in whatever order they were passed.
    std::vector<CatalogueEntry> sorted = entries;
    SortCatalogueEntries(sorted);
    doc.entries = std::move(sorted);
  }
  base::Result<std::string> text = base::json::Encode(doc, {.indent = "  "});
  if (!text) return text.error();
  text->push_back('\n');
  return text;
}

base::Result<void> SaveCatalogueFile(std::string_view path,
                                     const std::vector<CatalogueEntry>& entries,
                                     fsutil::FileSystem& fs) {
  // Validation and encoding end before the file system is touched, so a refused list leaves the
  // existing file alone.
  base::Result<std::string> data = EncodeCatalogueFile(entries);
  if (!data) return data.error();
  base::Result<std::string> name = TemporaryName();
  if (!name) return Errorf("create temporary catalogue: %w", name.error());
  // ReplaceFile also flushes the directory after the rename: without that a
  // crash could undo a save the import already reported written.
  base::Result<void> r = fsutil::ReplaceFile(path, *data, {.temp_name = *name}, fs);
  if (r) return r;
  // The stage only chooses the wording, since each message wraps the same error. An error that
  // carries no ReplaceFailure is reported as a failure to create.
  const fsutil::ReplaceFailure* failure = base::As<fsutil::ReplaceFailure>(r.error());
  switch (failure != nullptr ? failure->stage : fsutil::ReplaceStage::kCreate) {
    case fsutil::ReplaceStage::kCreate:
      return Errorf("create temporary catalogue: %w", r.error());
    case fsutil::ReplaceStage::kWrite:
      return Errorf("write temporary catalogue: %w", r.error());
    case fsutil::ReplaceStage::kSync:
      return Errorf("flush temporary catalogue: %w", r.error());
    case fsutil::ReplaceStage::kClose:
      return Errorf("close temporary catalogue: %w", r.error());
    case fsutil::ReplaceStage::kChmod:
      return Errorf("set catalogue permissions: %w", r.error());
    case fsutil::ReplaceStage::kRename:
      return Errorf("replace catalogue %s: %w", path, r.error());
    // The rename has already happened at this stage, so the new content is in place although the
    // save returns an error.
    case fsutil::ReplaceStage::kSyncDir:
      return Errorf("flush catalogue directory of %s: %w", path, r.error());
  }
  return r;
}

}  // namespace tevu::gateway
