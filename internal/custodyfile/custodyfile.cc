/*
 * Encodes a custody document as JSON and puts it in place of the previous one through a randomly
 * named temporary file. The codecs fix the keys and which of them may be left out, and Marshal
 * encodes with them. WriteFile marshals first, so an encoding failure leaves the disk untouched,
 * then hands the bytes and a drawn name to OutputFile::Write. RemoveLeftovers recognises the files
 * of interrupted writes by the same name pattern, so the prefix, digit count and suffix are shared
 * by both and must change together.
 */
#include "internal/custodyfile/custodyfile.h"

#include <string>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/errors.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/fsutil.h"

namespace tevu::custodyfile {

using base::json::kOmitEmpty;
using base::text::Errorf;

// The unnamed pointer only selects the overload and is never read. Rows without kOmitEmpty are
// written even when empty, so a capability without an owner still gets its "owner" key, while
// "requires_review" appears only when true.
const base::json::RecordCodec<Capability>& JsonCodec(const Capability*) {
  // Built once, on the first call, and kept for the life of the process, so the returned reference
  // stays valid.
  static const base::json::RecordCodec<Capability> codec(
      "custodyfile.Capability",
      {
          {"capability_id", &Capability::capability_id},
          {"version", &Capability::version},
          {"kind", &Capability::kind},
          {"risk_tier", &Capability::risk_tier},
          {"owner", &Capability::owner},
          {"data_class", &Capability::data_class, kOmitEmpty},
          {"actions", &Capability::actions, kOmitEmpty},
          {"resource_id", &Capability::resource_id, kOmitEmpty},
          {"egress_allowlist", &Capability::egress_allowlist, kOmitEmpty},
          {"endpoint", &Capability::endpoint, kOmitEmpty},
          {"method", &Capability::method, kOmitEmpty},
          {"connector", &Capability::connector, kOmitEmpty},
          {"custody", &Capability::custody, kOmitEmpty},
          {"secret_ref_id", &Capability::secret_ref_id, kOmitEmpty},
          {"inject", &Capability::inject, kOmitEmpty},
          {"inject_name", &Capability::inject_name, kOmitEmpty},
          {"effect_key_step", &Capability::effect_key_step, kOmitEmpty},
          {"consent_ref", &Capability::consent_ref, kOmitEmpty},
          {"result_mode", &Capability::result_mode, kOmitEmpty},
          {"result_resource_id", &Capability::result_resource_id, kOmitEmpty},
          {"result_ack_owner", &Capability::result_ack_owner, kOmitEmpty},
          {"result_ack_reason", &Capability::result_ack_reason, kOmitEmpty},
          {"requires_review", &Capability::requires_review, kOmitEmpty},
          {"source", &Capability::source, kOmitEmpty},
      });
  return codec;
}

const base::json::RecordCodec<Resource>& JsonCodec(const Resource*) {
  static const base::json::RecordCodec<Resource> codec(
      "custodyfile.Resource", {
                                  {"resource_id", &Resource::resource_id},
                                  {"kind", &Resource::kind},
                                  {"locator", &Resource::locator},
                                  {"data_class", &Resource::data_class, kOmitEmpty},
                                  {"owner", &Resource::owner},
                                  {"residency", &Resource::residency, kOmitEmpty},
                              });
  return codec;
}

const base::json::RecordCodec<File>& JsonCodec(const File*) {
  static const base::json::RecordCodec<File> codec("custodyfile.File",
                                                   {
                                                       {"version", &File::version},
                                                       {"capabilities", &File::capabilities},
                                                       {"resources", &File::resources, kOmitEmpty},
                                                   });
  return codec;
}

// Takes the document by value, so forcing the version leaves the caller's copy as it was.
base::Result<std::string> Marshal(File file) {
  file.version = 1;
  base::Result<std::string> data = base::json::Encode(file, {.indent = "  "});
  if (!data) return std::move(data).error();
  *data += '\n';
  return data;
}

namespace {

constexpr std::string_view kTempInfix = ".tevu-custody-";
constexpr std::string_view kTempSuffix = ".tmp";
// Two hex digits come from each random byte, so WriteFile draws 16 / 2 = 8 bytes. The count must
// stay even, or the names drawn would be shorter than IsDrawnTemporary expects.
constexpr size_t kTempDigits = 16;

// The start of the names WriteFile draws for the custody file `name`.
std::string TempPrefix(std::string_view name) {
  return "." + std::string(name) + std::string(kTempInfix);
}

// Whether `entry` is a name WriteFile draws for the custody file `name`.
bool IsDrawnTemporary(std::string_view entry, std::string_view name) {
  const std::string prefix = TempPrefix(name);
  // For "custody.json" the length must be 27 + 16 + 4 = 47. An exact length leaves no room for
  // extra text between the parts and keeps the substr below within the entry.
  if (entry.size() != prefix.size() + kTempDigits + kTempSuffix.size()) return false;
  if (!entry.starts_with(prefix) || !entry.ends_with(kTempSuffix)) return false;
  for (char c : entry.substr(prefix.size(), kTempDigits)) {
    // Upper-case digits are refused as well.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

base::Result<void> WriteFile(const fsutil::OutputFile& out, File file, fsutil::FileSystem& fs) {
  // The file is moved from here on; only its encoded bytes are used below.
  base::Result<std::string> data = Marshal(std::move(file));
  if (!data) return std::move(data).error();
  base::Result<std::string> random = base::crypto::RandomBytes(kTempDigits / 2);
  if (!random) return Errorf("create temporary custody file: %w", random.error());
  // Named after the file it replaces, so that the next writer of that file
  // knows it for one of its own and no other file's writer takes it.
  fsutil::ReplaceOptions options{.temp_name = TempPrefix(base::fs::Base(out.path())) +
                                              base::encoding::HexEncode(*random) +
                                              std::string(kTempSuffix)};
  base::Result<void> replaced = out.Write(*data, options, fs);
  if (replaced) return replaced;
  // Null when the error carries no ReplaceFailure, which the switch below allows for.
  const auto* failure = base::As<fsutil::ReplaceFailure>(replaced.error());
  // These two refusals go back unwrapped. They are tested before the switch because one without a
  // stage would otherwise be reported as a failure to create the temporary file.
  if (base::Is(replaced.error(), fsutil::ErrOutputOtherKind()) ||
      base::Is(replaced.error(), fsutil::ErrOutputFolderMoved())) {
    return replaced;
  }
  // An error with no recorded stage counts as a failure to create.
  switch (failure != nullptr ? failure->stage : fsutil::ReplaceStage::kCreate) {
    case fsutil::ReplaceStage::kCreate:
      return Errorf("create temporary custody file: %w", replaced.error());
    case fsutil::ReplaceStage::kRename:
      return Errorf("replace custody file %s: %w", out.path(), replaced.error());
    default:
      return replaced;
  }
}

base::Result<void> RemoveLeftovers(std::string_view path, fsutil::FileSystem& fs) {
  const std::string dir = base::fs::Dir(path);
  const std::string name = base::fs::Base(path);
  base::Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(dir);
  if (!entries) return Errorf("read custody directory %s: %w", dir, entries.error());
  for (const base::fs::DirEntry& e : *entries) {
    // A directory is skipped even when its name fits the pattern.
    if (e.is_dir || !IsDrawnTemporary(e.name, name)) continue;
    const std::string leftover = base::fs::Join(dir, e.name);
    // A file that is already gone is the result wanted, so it is no error. Any other failure ends
    // the loop, and leftovers not yet reached stay until a later call.
    if (base::Result<void> r = fs.Remove(leftover);
        !r && !base::Is(r.error(), base::fs::ErrNotExist())) {
      return Errorf("remove leftover temporary custody file %s: %w", leftover, r.error());
    }
  }
  return base::Ok();
}

}  // namespace tevu::custodyfile
