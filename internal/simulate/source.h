// Where replayed decisions come from and which of them are replayed: a
// journal directory opened read-only, or a transparency-log export verified
// against the key it carries; the fingerprint that shows a run wrote nothing;
// and the replay window.
//
//   Result<Source> src = simulate::LoadSource(path, fs);       // writes nothing
//   Result<std::string> fp = simulate::Fingerprint(path, fs);  // hex SHA-256
//   Result<Window> w = simulate::ParseWindow("7d", src->records);
//   if (w->Covers(rec.requested_at)) ...
//
// Every failure is an error whose text begins "simulate: "; no partial source
// is returned. Nothing here keeps state between calls.
#ifndef TEVU_INTERNAL_SIMULATE_SOURCE_H_
#define TEVU_INTERNAL_SIMULATE_SOURCE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/base/text/compact_string.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/file_system.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/tier.h"

namespace tevu::simulate {

// One recorded decision as the simulation sees it; its texts are compact, as
// the journal's records are, since a replay holds one for every decision.
struct Record {
  base::text::CompactString intent_id;
  base::text::CompactString tenant_id;
  base::text::CompactString actor_id;
  uint64_t sequence = 0;
  base::text::CompactString capability;
  base::text::CompactString capability_version;
  types::RiskTier tier = types::RiskTier::kR0;
  base::text::CompactString action;
  base::text::CompactString resource_id;
  base::text::CompactString data_class;
  base::text::CompactString work_id;
  double declared_amount_usd = 0;
  double amount_at_risk_usd = 0;
  base::Time requested_at;  // UTC
  bool allowed = false;
  bool requires_approval = false;
  bool requires_dual_control = false;
  bool requires_step_up = false;
  base::text::CompactString approval_id;
  base::text::CompactString policy_bundle_id;
  bool observed = false;
  // Keys of this record that its source does not carry, plus "custody".
  base::List<std::string> fields_not_recorded;
};
const base::json::RecordCodec<Record>& JsonCodec(const Record*);

inline constexpr std::string_view kSourceJournal = "journal";
inline constexpr std::string_view kSourceExport = "export";

struct FingerprintTrace;

struct Source {
  std::string kind;  // kSourceJournal or kSourceExport
  std::string path;
  std::string fingerprint;  // taken when loading
  // How it was taken, so that the fingerprint after a run is taken again
  // without hashing the whole source once more (FingerprintAgain).
  std::shared_ptr<const FingerprintTrace> fingerprint_trace;
  std::vector<std::string> tenants;  // ascending bytewise
  std::vector<Record> records;       // SortRecords order
  // An export is verified only against the key it carries itself.
  bool embedded_key_only = false;
};

// The recorded request times a replay covers.
struct Window {
  base::Time from;
  base::Time to;
  std::string label;
  bool applied = false;  // false: every decision is covered

  // Both bounds inclusive; nothing is covered when applied with a zero bound.
  bool Covers(base::Time t) const;
};
const base::json::RecordCodec<Window>& JsonCodec(const Window*);

// The fields_not_recorded of every record read from an export, in order.
const std::vector<std::string>& ExportFieldsNotRecorded();

// A journal directory (every tenant it holds, opened read-only: no lock, no
// repair) or an export file, read through `fs`, with its Fingerprint. The
// fingerprint is taken from the load's own reads, yet every byte is hashed
// before (or as) it is read, as when the fingerprint is taken first. Writes
// nothing.
[[nodiscard]] base::Result<Source> LoadSource(std::string_view path, fsutil::FileSystem& fs);
// LoadSource for a caller whose first step is the fingerprint (Run): a path
// that cannot be looked up fails as Fingerprint does ("simulate:
// fingerprint PATH: ...").
[[nodiscard]] base::Result<Source> LoadFingerprinted(std::string_view path, fsutil::FileSystem& fs);

// Lower-case hex SHA-256 over a file's base name, 0x00 and its content; or,
// for a directory, over every file of the tree (path relative to the
// directory, 0x00, content), the items sorted bytewise and joined by 0x01.
// Files are streamed through a bounded buffer.
[[nodiscard]] base::Result<std::string> Fingerprint(std::string_view path, fsutil::FileSystem& fs);

// The window `spec` names: empty (everything), a duration ("168h", "7d")
// ending at the newest of `records`, or "<from>,<to>" RFC 3339 instants.
[[nodiscard]] base::Result<Window> ParseWindow(std::string_view spec,
                                               const std::vector<Record>& records);

// Orders by tenant id, then sequence, then intent id.
void SortRecords(std::vector<Record>& records);

}  // namespace tevu::simulate

#endif  // TEVU_INTERNAL_SIMULATE_SOURCE_H_
