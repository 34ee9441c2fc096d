/*
 * Turns a Marker into the JSON note of a receipt and reads it back. Both directions share the
 * field table in JsonCodec, and each applies its own checks around it: Encode explains a refusal
 * with an error, DecodeMarker answers nullopt. MarkerFromReceipt filters on custody first and then
 * hands the note to DecodeMarker. A rule changed on one side needs a look at the other, or notes
 * get written that are never recognised.
 */
#include "internal/federation/marker.h"

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/types/vocabulary.h"

namespace tevu::federation {

using base::Error;
using base::Result;
using base::json::kOmitEmpty;
using base::text::Errorf;

// The table is built once, on the first call, and shared by reference afterwards. The pointer
// argument is unused and only selects the overload for Marker. Entry order is the order of the
// keys in the output, so moving a line changes the stored text. The payload flags lack kOmitEmpty
// so that false is written out, not implied.
const base::json::RecordCodec<Marker>& JsonCodec(const Marker*) {
  static const base::json::RecordCodec<Marker> codec(
      "federation.Marker", {
                               {"schema", &Marker::schema},
                               {"federation_id", &Marker::federation_id},
                               {"intent_id", &Marker::intent_id},
                               {"decision_grant_id", &Marker::decision_grant_id, kOmitEmpty},
                               {"tenant_id", &Marker::tenant_id},
                               {"actor_id", &Marker::actor_id},
                               {"capability", &Marker::capability},
                               {"capability_version", &Marker::capability_version, kOmitEmpty},
                               {"actions", &Marker::actions},
                               {"resource_id", &Marker::resource_id, kOmitEmpty},
                               {"work_id", &Marker::work_id, kOmitEmpty},
                               {"data_class", &Marker::data_class, kOmitEmpty},
                               {"tier", &Marker::tier},
                               {"scope_key", &Marker::scope_key},
                               {"backend", &Marker::backend},
                               {"target", &Marker::target, kOmitEmpty},
                               {"issued_at", &Marker::issued_at},
                               {"expires_at", &Marker::expires_at},
                               {"material_expires_at", &Marker::material_expires_at, kOmitEmpty},
                               {"rotated_from", &Marker::rotated_from, kOmitEmpty},
                               {"payload_seen", &Marker::payload_seen},
                               {"payload_returned", &Marker::payload_returned},
                           });
  return codec;
}

// Does not fill in the schema: a default-constructed Marker is refused until the caller sets it.
// Trimming serves only the blank test, so an id with spaces around it is written with them.
Result<std::string> Marker::Encode() const {
  if (schema != kMarkerSchema) {
    return Errorf("federation: marker schema %q is not %q", schema, kMarkerSchema);
  }
  if (base::text::TrimSpace(federation_id).empty() || base::text::TrimSpace(intent_id).empty()) {
    return Error::New("federation: a marker names the grant and the intent it was issued for");
  }
  // A marker that saw or returned the payload does not describe a federated
  // action, whatever else it says.
  if (payload_seen || payload_returned) {
    return Errorf(
        "federation: a marker with payload_seen=%v payload_returned=%v is not a "
        "federated action",
        payload_seen, payload_returned);
  }
  if (actions.size() != 1) {
    return Errorf("federation: a marker names ONE action set, got %d", actions.size());
  }
  auto text = base::json::Encode(*this);
  if (!text) return Errorf("federation: encode marker: %w", text.error());
  return text;
}

std::optional<Marker> DecodeMarker(std::string_view note) {
  note = base::text::TrimSpace(note);
  // Turns away plain text and JSON lists by their first character, before any decoding.
  if (note.empty() || note.front() != '{') return std::nullopt;
  auto m = base::json::Decode<Marker>(note);
  if (!m) return std::nullopt;
  // Ids are checked as stored, not trimmed: the reader takes what a writer
  // wrote and only the writer refuses blank ids.
  if (m->schema != kMarkerSchema || m->federation_id.empty() || m->intent_id.empty() ||
      m->actions.size() != 1 || m->payload_seen || m->payload_returned) {
    return std::nullopt;
  }
  return *std::move(m);
}

std::optional<Marker> MarkerFromReceipt(const journal::Receipt& receipt) {
  // Custody is compared leniently, so "  IDENTITY_FEDERATION\n" still counts, while "identity
  // federation" with a space does not.
  if (!base::text::EqualFold(base::text::TrimSpace(receipt.custody),
                             types::String(types::CustodyKind::kIdentityFederation))) {
    return std::nullopt;
  }
  return DecodeMarker(receipt.note);
}

}  // namespace tevu::federation
