/*
 * Tests the marker note in both directions: the exact text Encode writes, the refusals it gives,
 * and which notes DecodeMarker and MarkerFromReceipt accept. ValidMarker is the common starting
 * point; cases change one thing in it or in its encoded text, so a failure points at that change.
 * Expected JSON is spelled out in full because notes are stored, and a changed key order or escape
 * would alter what is written.
 */
#include "internal/federation/marker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/base/json/codec.h"

namespace tevu::federation {
namespace {

// Fills each text field, so a key dropped from the codec shows both in the encoded text and in the
// round trip. The payload flags keep their default of false, since Encode refuses a marker with
// either set. A new field belongs here too, or the tests built on this marker will not notice it
// missing.
Marker ValidMarker() {
  Marker m;
  m.schema = std::string(kMarkerSchema);
  m.federation_id = "fed_01";
  m.intent_id = "int_01";
  m.decision_grant_id = "gr_read_0000000000000004a1b2c3d4";
  m.tenant_id = "acme";
  m.actor_id = "agent-1";
  m.capability = "crm.read";
  m.capability_version = "v2";
  m.actions = base::List<std::string>({"read"});
  m.resource_id = "res-1";
  m.work_id = "work-1";
  m.data_class = "pii";
  m.tier = "R1";
  m.scope_key = "crm.read:res-1";
  m.backend = "entra";
  m.target = "https://crm.example/a&b<c>";
  m.issued_at = "2026-03-01T14:05:02Z";
  m.expires_at = "2026-03-01T14:10:02Z";
  m.material_expires_at = "2026-03-01T14:09:02Z";
  m.rotated_from = "fed_00";
  return m;
}

TEST(MarkerTest, EncodesEveryKeyInOrderWithHTMLSafeEscapes) {
  auto text = ValidMarker().Encode();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "{\"schema\":\"tevu/federation-marker/1\",\"federation_id\":\"fed_01\","
            "\"intent_id\":\"int_01\",\"decision_grant_id\":\"gr_read_0000000000000004a1b2c3d4\","
            "\"tenant_id\":\"acme\",\"actor_id\":\"agent-1\",\"capability\":\"crm.read\","
            "\"capability_version\":\"v2\",\"actions\":[\"read\"],\"resource_id\":\"res-1\","
            "\"work_id\":\"work-1\",\"data_class\":\"pii\",\"tier\":\"R1\","
            "\"scope_key\":\"crm.read:res-1\",\"backend\":\"entra\","
            "\"target\":\"https://crm.example/a\\u0026b\\u003cc\\u003e\","
            "\"issued_at\":\"2026-03-01T14:05:02Z\",\"expires_at\":\"2026-03-01T14:10:02Z\","
            "\"material_expires_at\":\"2026-03-01T14:09:02Z\",\"rotated_from\":\"fed_00\","
            "\"payload_seen\":false,\"payload_returned\":false}");
  auto back = DecodeMarker(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ValidMarker());
}

// Sets only what Encode insists on. Required text keys such as tenant_id then appear as empty
// strings, while optional ones such as work_id vanish. The round trip still gives an equal marker,
// because an absent key leaves its field empty.
TEST(MarkerTest, LeavesOutEmptyOptionalKeysButAlwaysWritesThePayloadFlags) {
  Marker m;
  m.schema = std::string(kMarkerSchema);
  m.federation_id = "fed_01";
  m.intent_id = "int_01";
  m.actions = base::List<std::string>({"read"});
  auto text = m.Encode();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "{\"schema\":\"tevu/federation-marker/1\",\"federation_id\":\"fed_01\","
            "\"intent_id\":\"int_01\",\"tenant_id\":\"\",\"actor_id\":\"\",\"capability\":\"\","
            "\"actions\":[\"read\"],\"tier\":\"\",\"scope_key\":\"\",\"backend\":\"\","
            "\"issued_at\":\"\",\"expires_at\":\"\",\"payload_seen\":false,"
            "\"payload_returned\":false}");
  auto back = DecodeMarker(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

// Each writer refusal, and whether a note carrying the same marker decodes.
TEST(MarkerTest, EncodeRefusesWhatIsNotAFederatedActionAndDecodingAgrees) {
  struct Case {
    const char* name;
    std::function<void(Marker&)> change;
    std::string error;
    bool decodes;
  } cases[] = {
      {"schema in capitals", [](Marker& m) { m.schema = "TEVU/federation-marker/1"; },
       "federation: marker schema \"TEVU/federation-marker/1\" is not "
       "\"tevu/federation-marker/1\"",
       false},
      {"another version", [](Marker& m) { m.schema = "tevu/federation-marker/2"; },
       "federation: marker schema \"tevu/federation-marker/2\" is not "
       "\"tevu/federation-marker/1\"",
       false},
      {"no schema", [](Marker& m) { m.schema.clear(); },
       "federation: marker schema \"\" is not \"tevu/federation-marker/1\"", false},
      {"no federation id", [](Marker& m) { m.federation_id.clear(); },
       "federation: a marker names the grant and the intent it was issued for", false},
      {"no intent id", [](Marker& m) { m.intent_id.clear(); },
       "federation: a marker names the grant and the intent it was issued for", false},
      // Only the writer trims: a blank id is refused on writing, read as written.
      {"blank federation id", [](Marker& m) { m.federation_id = " "; },
       "federation: a marker names the grant and the intent it was issued for", true},
      {"blank intent id", [](Marker& m) { m.intent_id = "\t"; },
       "federation: a marker names the grant and the intent it was issued for", true},
      {"payload seen", [](Marker& m) { m.payload_seen = true; },
       "federation: a marker with payload_seen=true payload_returned=false is not a federated "
       "action",
       false},
      {"payload returned", [](Marker& m) { m.payload_returned = true; },
       "federation: a marker with payload_seen=false payload_returned=true is not a federated "
       "action",
       false},
      {"two actions", [](Marker& m) { m.actions.push_back("write"); },
       "federation: a marker names ONE action set, got 2", false},
      {"no actions", [](Marker& m) { m.actions = base::List<std::string>(); },
       "federation: a marker names ONE action set, got 0", false},
  };
  // Every case starts from a fresh valid marker with one change, so the message compared belongs
  // to that change and not to an earlier check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Marker m = ValidMarker();
    c.change(m);
    auto text = m.Encode();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Message(), c.error);
    // Encodes through the JSON layer directly, past the checks in Marker::Encode, because that
    // function would give no text for a refused marker. This produces the note a less strict
    // writer could have stored. The two blank-id cases are the ones where it still decodes.
    auto note = base::json::Encode(m);
    ASSERT_TRUE(note);
    EXPECT_EQ(DecodeMarker(*note).has_value(), c.decodes);
  }
}

TEST(MarkerTest, DecodeReadsOneObjectLenientlyAndRefusesAnythingElse) {
  const std::string valid = *ValidMarker().Encode();
  // Left without its closing brace on purpose of the cases below, which append either a brace or a
  // further key and then the brace.
  const std::string minimal =
      "{\"schema\":\"tevu/federation-marker/1\",\"federation_id\":\"f\",\"intent_id\":\"i\","
      "\"actions\":[\"a\"]";
  struct Case {
    const char* name;
    // Given to DecodeMarker unchanged. The truncated case cuts off just the final brace, and the
    // two-objects case joins two valid notes, so both show that the whole note must be one
    // complete object.
    std::string note;
    bool decodes;
  } cases[] = {
      {"as written", valid, true},
      {"white space around", " \n\t" + valid + "\r\n ", true},
      {"an unknown key", minimal + ",\"extra\":{\"x\":1}}", true},
      {"keys in other letter case",
       "{\"SCHEMA\":\"tevu/federation-marker/1\","
       "\"Federation_ID\":\"f\",\"intent_ID\":\"i\","
       "\"Actions\":[\"a\"]}",
       true},
      {"payload flags false", minimal + ",\"payload_seen\":false}", true},
      {"empty", "", false},
      {"white space only", "  \n", false},
      {"a list", "[" + valid + "]", false},
      {"plain text", "executed via federation", false},
      {"truncated", valid.substr(0, valid.size() - 1), false},
      {"trailing text", valid + " x", false},
      {"two objects", valid + valid, false},
      {"a wrong value type", minimal + ",\"tier\":3}", false},
      {"actions not a list",
       "{\"schema\":\"tevu/federation-marker/1\",\"federation_id\":\"f\","
       "\"intent_id\":\"i\",\"actions\":\"a\"}",
       false},
      {"actions null",
       "{\"schema\":\"tevu/federation-marker/1\",\"federation_id\":\"f\","
       "\"intent_id\":\"i\",\"actions\":null}",
       false},
      {"payload seen", minimal + ",\"payload_seen\":true}", false},
      {"payload returned", minimal + ",\"payload_returned\":true}", false},
      {"no intent id",
       "{\"schema\":\"tevu/federation-marker/1\",\"federation_id\":\"f\","
       "\"actions\":[\"a\"]}",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeMarker(c.note);
    EXPECT_EQ(m.has_value(), c.decodes);
  }
  // Index 3 is the case with keys in other letter case, so a case inserted before it would
  // silently move this check to another note. Reading the ids shows that the folded keys reached
  // their fields and did not merely pass as unknown ones.
  auto folded = DecodeMarker(cases[3].note);
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->federation_id, "f");
  EXPECT_EQ(folded->intent_id, "i");
}

// The notes under other custody kinds are valid markers, so nullopt there can only come from the
// custody test. The two federated cases with a useless note show the reverse: matching custody
// alone is not enough.
TEST(MarkerTest, MarkerFromReceiptLooksOnlyAtFederatedCustody) {
  const std::string note = *ValidMarker().Encode();
  struct Case {
    std::string custody;
    std::string note;
    bool found;
  } cases[] = {
      {"identity_federation", note, true},
      {"IDENTITY_FEDERATION", note, true},
      {"  identity_federation\n", note, true},
      {"Identity_Federation", "  " + note, true},
      {"identity_federation", "not a marker", false},
      {"identity_federation", "", false},
      {"inline", note, false},
      {"pass_through", note, false},
      {"", note, false},
      {"identity federation", note, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.custody);
    journal::Receipt receipt;
    receipt.custody = c.custody;
    receipt.note = c.note;
    auto m = MarkerFromReceipt(receipt);
    EXPECT_EQ(m.has_value(), c.found);
    // Compares the whole marker, so padding or capitals in the custody, or spaces before the note,
    // must not change what is read. The guard keeps a case without a marker from dereferencing an
    // empty optional.
    if (m) {
      EXPECT_EQ(*m, ValidMarker());
    }
  }
}

}  // namespace
}  // namespace tevu::federation
