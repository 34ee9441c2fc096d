#include "internal/custodyfile/custodyfile.h"

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/fsutil.h"

namespace tevu::custodyfile {

using base::json::kOmitEmpty;
using base::text::Errorf;

const base::json::RecordCodec<Capability>& JsonCodec(const Capability*) {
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

base::Result<std::string> Marshal(File file) {
  file.version = 1;
  base::Result<std::string> data = base::json::Encode(file, {.indent = "  "});
  if (!data) return std::move(data).error();
  *data += '\n';
  return data;
}

base::Result<void> WriteFile(std::string_view path, File file, fsutil::FileSystem& fs) {
  base::Result<std::string> data = Marshal(std::move(file));
  if (!data) return std::move(data).error();
  base::Result<std::string> random = base::crypto::RandomBytes(8);
  if (!random) return Errorf("create temporary custody file: %w", random.error());
  fsutil::ReplaceOptions options{.temp_name = ".tevu-custody-" +
                                              base::encoding::HexEncode(*random) + ".tmp"};
  base::Result<void> replaced = fsutil::ReplaceFile(path, *data, options, fs);
  if (replaced) return replaced;
  const auto* failure = base::As<fsutil::ReplaceFailure>(replaced.error());
  switch (failure != nullptr ? failure->stage : fsutil::ReplaceStage::kCreate) {
    case fsutil::ReplaceStage::kCreate:
      return Errorf("create temporary custody file: %w", replaced.error());
    case fsutil::ReplaceStage::kRename:
      return Errorf("replace custody file %s: %w", path, replaced.error());
    default:
      return replaced;
  }
}

}  // namespace tevu::custodyfile
