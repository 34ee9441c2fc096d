// The daemon custody file: which capabilities and resources the daemon serves
// and under which custody. It holds references only (a secret reference id,
// never material). This system writes it; the daemon reads it.
//
//   custodyfile::File file;
//   file.capabilities = base::List<custodyfile::Capability>({{.capability_id = "crm.read", ...}});
//   if (auto r = custodyfile::WriteFile("/etc/tevud/custody.json", file, fs); !r) { ... }
//
// The document is one JSON object indented by two spaces and one newline;
// docs/custody.md gives its keys.
#ifndef TEVU_INTERNAL_CUSTODYFILE_CUSTODYFILE_H_
#define TEVU_INTERNAL_CUSTODYFILE_CUSTODYFILE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/fsutil/file_system.h"
#include "internal/types/codec_fwd.h"

namespace tevu::custodyfile {

// One capability the daemon serves; every value is text as the capability
// registry file gives it. Empty optional values are left out of the file.
struct Capability {
  std::string capability_id;
  std::string version;
  std::string kind;
  std::string risk_tier;
  std::string owner;
  std::string data_class;
  base::List<std::string> actions;
  std::string resource_id;
  base::List<std::string> egress_allowlist;
  std::string endpoint;
  std::string method;
  std::string connector;
  std::string custody;
  std::string secret_ref_id;
  std::string inject;
  std::string inject_name;
  std::string effect_key_step;
  std::string consent_ref;
  std::string result_mode;
  std::string result_resource_id;
  std::string result_ack_owner;
  std::string result_ack_reason;
  bool requires_review = false;
  std::string source;
};

struct Resource {
  std::string resource_id;
  std::string kind;
  std::string locator;
  std::string data_class;
  std::string owner;
  std::string residency;
};

struct File {
  int64_t version = 1;                  // always written as 1
  base::List<Capability> capabilities;  // nil is written null
  base::List<Resource> resources;       // left out when empty
};

const base::json::RecordCodec<Capability>& JsonCodec(const Capability*);
const base::json::RecordCodec<Resource>& JsonCodec(const Resource*);
const base::json::RecordCodec<File>& JsonCodec(const File*);

// The bytes WriteFile writes for `file` (its version forced to 1).
[[nodiscard]] base::Result<std::string> Marshal(File file);

// Writes `file` (its version forced to 1) to `path` in one step, through a
// temporary file ".tevu-custody-<random>.tmp" in the path's directory (the
// current directory when the path has none), flushed, mode 0600, renamed
// over the path; then the directory is flushed. Whatever fails before the
// rename, the path keeps its previous content and the temporary file is
// removed. Errors: "create temporary custody file: ...", "replace custody
// file PATH: ...", and the platform's write, flush, close, chmod and
// directory-flush errors unchanged. Every step goes through `fs`.
[[nodiscard]] base::Result<void> WriteFile(std::string_view path, File file,
                                           fsutil::FileSystem& fs);

}  // namespace tevu::custodyfile

#endif  // TEVU_INTERNAL_CUSTODYFILE_CUSTODYFILE_H_
