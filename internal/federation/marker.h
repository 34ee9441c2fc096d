// The federation marker: the note a sealed journal receipt carries when an
// action ran under identity_federation custody, stating which federated
// grant it ran under and that no payload was seen or returned.
//
//   federation::Marker m{.federation_id = "fed_1", .intent_id = "int_1", ...};
//   Result<std::string> note = m.Encode();   // the writer's checks, then compact JSON
//   std::optional<Marker> found = federation::MarkerFromReceipt(receipt);
//
// Stored as one compact JSON object with the keys in this order:
//   "schema"              always "tevu/federation-marker/1"
//   "federation_id", "intent_id"
//   "decision_grant_id"   left out when empty
//   "tenant_id", "actor_id", "capability"
//   "capability_version"  left out when empty
//   "actions"             a list holding exactly one action set
//   "resource_id", "work_id", "data_class"   each left out when empty
//   "tier", "scope_key", "backend"
//   "target"              left out when empty
//   "issued_at", "expires_at"                times as text, never parsed here
//   "material_expires_at", "rotated_from"    each left out when empty
//   "payload_seen", "payload_returned"       always written; false in a valid marker
//
// Decoding never fails loudly: a note that is not a valid marker gives
// nullopt, and the caller decides what an unmarked receipt means. All
// functions are pure and thread-safe.
#ifndef TEVU_INTERNAL_FEDERATION_MARKER_H_
#define TEVU_INTERNAL_FEDERATION_MARKER_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/journal/journal.h"

namespace tevu::base::json {
template <typename T>
class RecordCodec;
}  // namespace tevu::base::json

namespace tevu::federation {

inline constexpr std::string_view kMarkerSchema = "tevu/federation-marker/1";

struct Marker {
  std::string schema;
  std::string federation_id;      // the federated grant
  std::string intent_id;          // the intent it was issued for
  std::string decision_grant_id;  // the decision's grant id, when there is one
  std::string tenant_id;
  std::string actor_id;
  std::string capability;
  std::string capability_version;
  base::List<std::string> actions;  // exactly one entry: the action set
  std::string resource_id;
  std::string work_id;
  std::string data_class;
  std::string tier;       // the risk tier's name
  std::string scope_key;  // the scope the grant covers
  std::string backend;    // the federation back end
  std::string target;
  std::string issued_at;
  std::string expires_at;
  std::string material_expires_at;
  std::string rotated_from;
  bool payload_seen = false;
  bool payload_returned = false;

  // The marker as compact, HTML-safe JSON without a trailing newline, after
  // the writer's checks, in order: "federation: marker schema "S" is not
  // "tevu/federation-marker/1""; "federation: a marker names the grant and
  // the intent it was issued for" (either id blank after trimming);
  // "federation: a marker with payload_seen=B payload_returned=B is not a
  // federated action"; "federation: a marker names ONE action set, got N";
  // "federation: encode marker: CAUSE".
  [[nodiscard]] base::Result<std::string> Encode() const;

  friend bool operator==(const Marker&, const Marker&) = default;
};

const base::json::RecordCodec<Marker>& JsonCodec(const Marker*);

// The marker a note holds: the note, trimmed of white space, must be one
// JSON object (keys matched ignoring letter case, unknown keys ignored)
// with the exact schema, a non-empty federation id and intent id, exactly
// one action set and both payload flags false. Anything else is nullopt.
// Accepts ids of white space only, which Encode refuses.
std::optional<Marker> DecodeMarker(std::string_view note);

// DecodeMarker of the receipt's note when its custody, trimmed of white
// space, is "identity_federation" ignoring letter case; nullopt otherwise,
// without reading the note.
std::optional<Marker> MarkerFromReceipt(const journal::Receipt& receipt);

}  // namespace tevu::federation

#endif  // TEVU_INTERNAL_FEDERATION_MARKER_H_
