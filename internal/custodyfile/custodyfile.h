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
#include "internal/fsutil/output_file.h"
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

// Writes `file` (its version forced to 1) to the checked output `out` in one
// step (fsutil::OutputFile::Write): through a temporary file ".NAME.tevu-
// custody-<16 hex digits>.tmp" made in the folder checked, flushed, mode
// 0600, renamed over the name; then the folder is flushed. Whatever fails
// before the rename, the name keeps its previous content and the temporary
// file is removed. Errors: "create temporary custody file: ...", "replace
// custody file PATH: ...", the refusals of OutputFile::Write, and the
// platform's write, flush, close, chmod and directory-flush errors
// unchanged. Every step goes through `fs`.
[[nodiscard]] base::Result<void> WriteFile(const fsutil::OutputFile& out, File file,
                                           fsutil::FileSystem& fs);

// Removes the temporary files a writer of the custody file at `path` stopped
// before its rename left beside it: the names WriteFile draws for that file,
// and nothing else. The caller holds the lock every writer of the file
// takes, so none of them is a live writer's. Errors: "read custody directory
// DIR: ...", "remove leftover temporary custody file PATH: ...".
[[nodiscard]] base::Result<void> RemoveLeftovers(std::string_view path, fsutil::FileSystem& fs);

}  // namespace tevu::custodyfile

#endif  // TEVU_INTERNAL_CUSTODYFILE_CUSTODYFILE_H_
