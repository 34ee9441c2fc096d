// What a stored JSON document is, judged by the marks it carries at its top
// level: a "schema" of its kind, or the keys every file of its kind is written
// with. Each loader of a single-file store asks it before it decodes, so that
// a file of another kind is refused naming what it looks like, in the same
// words whichever loader refuses it, and is never read as an empty store that
// its writer would then replace.
//
//   if (base::Result<void> k = fsutil::CheckDocumentKind(bytes, DocumentKind::kOperatorRegister);
//       !k) {
//     return Errorf("register %s %w", path, k.error());
//     // "register p.json looks like a custody secrets file, not an operator register"
//   }
//
// The marks of every kind are one table in document_kind.cc. Pure functions,
// safe from any thread.
#ifndef TEVU_INTERNAL_FSUTIL_DOCUMENT_KIND_H_
#define TEVU_INTERNAL_FSUTIL_DOCUMENT_KIND_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace tevu::fsutil {

enum class DocumentKind : uint8_t {
  // Marked by their "schema".
  kCapabilityRegistry,  // or, written before it had one, a "capabilities" or "resources" key
  kRailEvidence,        // or an "evidence" key; also a bare JSON array of evidence
  kCapabilityPack,
  kEvidencePackManifest,
  kCoverageAttestation,
  kRecordsSidecar,
  kLogExport,
  kEstateManifest,
  kEstateResources,
  kEstateSkills,
  kRequestableCatalogue,
  kFederationMarker,
  kSessions,
  kPolicyBundle,
  kActionBundle,
  kStoreMark,
  // Marked by the keys every file of the kind is written with.
  kJournalHead,
  kStoreHead,
  kFreezeRecord,
  kOperatorRegister,
  kCustodySecrets,
  kDaemonCustody,
  kSigningKey,
  kSigningKeyManifest,
  kOnboardingRecord,
  kOffboardingRecord,
  kStagedLifecycleRecord,
  kResourceRegistration,
  kCustodyAccessLog,
  kWorkRecord,
  // Registers kept as JSON lines in one file, marked by the keys of each line.
  kSurfaceRegister,
  kGrantRegister,
};

// The kind as a message names it, with its article: "a capability registry",
// "an operator register".
std::string_view DocumentKindName(DocumentKind kind);

// The "schema" that marks `kind`, or empty for a kind marked by its keys.
std::string_view DocumentKindSchema(DocumentKind kind);

// The kind whose marks the first JSON value of `text` carries, or nullopt
// when it carries none, is not an object or is not JSON. Keys match as the
// lenient decoder matches them, ignoring letter case; a key whose value is
// null counts. A "schema" outweighs keys; of two kinds marked by keys whose
// marks a document carries, the one with more marks is named (a journal head
// carries a store head's keys too). The first value of a file of JSON lines
// names the file.
std::optional<DocumentKind> LooksLike(std::string_view text);

// A document refused for its kind; the error's message is the clause a
// loader puts after the path.
struct DocumentKindError : base::ErrorPayload {
  DocumentKindError(DocumentKind w, std::optional<DocumentKind> l) : want(w), looks_like(l) {}
  DocumentKind want;
  std::optional<DocumentKind> looks_like;  // nullopt: like no kind this build writes
};

// Passes when `text` is a document of kind `want`, and refuses with a
// DocumentKindError when its first value is a JSON object that is not:
//   "looks like a custody secrets file, not a capability registry"
//   "is not an operator register: it lacks one of \"version\", \"actors\""
//   "is not a capability registry: it lacks its \"schema\"
//    \"tevu/capability-registry-file/1\" and a key \"capabilities\" or \"resources\""
// When `want` is marked by a "schema", an object whose "schema" is a text no
// kind carries passes, so that its loader refuses that schema in its own
// words. Text that is not JSON or not an object passes too: its loader's
// decoder refuses it (or, for rail evidence, reads it as its array form).
[[nodiscard]] base::Result<void> CheckDocumentKind(std::string_view text, DocumentKind want);

}  // namespace tevu::fsutil

#endif  // TEVU_INTERNAL_FSUTIL_DOCUMENT_KIND_H_
