/*
 * Writes export text by string concatenation, hashing and signing the same strings it prints.
 * Entries come first: each one's content is wrapped in braces to form the preimage, which feeds
 * both the running chain link and the leaf list. Anchors then commit to prefixes of that list. The
 * header is built last, because its head needs the root over every leaf, yet it is placed first in
 * the result. A separate routine merges two finished exports line by line.
 */
#include "internal/verifier/testing/export_writer.h"

#include <cctype>
#include <cstdio>
#include <regex>
#include <sstream>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"

namespace tevu::verifier::testing {
namespace {

std::string Hex(const std::string& b) { return base::encoding::HexEncode(b); }
// Returns hex text, not raw digest bytes, so chain links and tree nodes hash the 64 characters of
// earlier digests.
std::string Sha(const std::string& b) { return Hex(base::crypto::Sha256(b)); }
std::string B64(const std::string& b) { return base::encoding::Base64Encode(b); }
std::string Num(uint64_t v) { return std::to_string(v); }
std::string Q(const std::string& s) { return "\"" + s + "\""; }  // test texts need no escapes

// Hashes each leaf once more under "leaf:", then joins pairs under "node:" until one hash is left.
// An unpaired last node is joined with itself: three leaves give (0,1) and (2,2), then the root.
// Takes its argument by value because the levels are overwritten in place.
std::string Merkle(std::vector<std::string> level) {
  if (level.empty()) return Sha("tevu/empty");
  for (std::string& l : level) l = Sha("leaf:" + l);
  while (level.size() > 1) {
    std::vector<std::string> up;
    for (size_t i = 0; i < level.size(); i += 2) {
      const std::string& right = i + 1 < level.size() ? level[i + 1] : level[i];
      up.push_back(Sha("node:" + level[i] + ":" + right));
    }
    level = std::move(up);
  }
  return level[0];
}

// Returns the raw signature, which callers encode as base64. The seed must be a usable Ed25519
// seed, since both results are dereferenced without a check.
std::string Sign(const std::string& seed, const std::string& msg) {
  auto priv = base::crypto::Ed25519PrivateKeyFromSeed(seed);
  auto sig = base::crypto::Ed25519Sign(*priv, msg);
  return *sig;
}

struct Head {
  uint64_t index = 0;
  std::string log_id, root;
  uint64_t size = 0;
  std::string signed_at = "2026-03-06T12:00:00Z";
  // The exact bytes that are signed and digested: sorted keys, no spaces. Json() prints the same
  // fields in another order, so its text can't stand in for this one.
  std::string Payload() const {
    return "{\"index\":" + Num(index) + ",\"log_id\":" + Q(log_id) + ",\"root_hash\":" + Q(root) +
           ",\"signed_at\":" + Q(signed_at) + ",\"tree_size\":" + Num(size) + "}";
  }
  std::string Json(const std::string& sig) const {
    return "{\"log_id\":" + Q(log_id) + ",\"index\":" + Num(index) + ",\"root_hash\":" + Q(root) +
           ",\"tree_size\":" + Num(size) + ",\"signed_at\":" + Q(signed_at) +
           ",\"signature\":" + Q(B64(sig)) + "}";
  }
};

// The entry's content keys in sorted order; shared by the preimage and the line.
std::string Content(const std::string& tenant, const GenEntry& e) {
  std::string s =
      "\"actor_id\":\"agent-7\",\"allowed\":" + std::string(e.allowed ? "true" : "false") +
      ",\"amount_usd\":" + e.amount + ",\"capability\":\"payments.send\",\"grant_id\":" +
      Q(e.grant_id.value_or("g-" + Num(e.sequence))) +
      ",\"intent_id\":" + Q(e.intent_id.value_or("int-" + Num(e.sequence))) +
      ",\"linked_at\":\"2026-03-01T10:00:01Z\",\"occurred_at\":" + Q(e.occurred_at) +
      ",\"record_hash\":" + Q(e.record_hash.value_or(Sha("record-" + Num(e.sequence)))) +
      ",\"sequence\":" + Num(e.sequence) + ",\"tenant_id\":" + Q(tenant) + ",\"tier\":2";
  // The tombstone comes after "tier" to keep the keys sorted, and an empty policy id drops its key
  // altogether.
  if (e.tombstone) {
    const GenTombstone& t = *e.tombstone;
    s += ",\"tombstone\":{\"authorised_by\":" + Q(t.authorised_by) +
         ",\"from_sequence\":" + Num(t.from) +
         (t.policy_id.empty() ? "" : ",\"policy_id\":" + Q(t.policy_id)) +
         ",\"reason\":" + Q(t.reason) + ",\"removed_at\":" + Q(t.removed_at) +
         ",\"to_sequence\":" + Num(t.to) + "}";
  }
  return s;
}

}  // namespace

// The fill is a byte value: Seed(1) is 32 bytes of 0x01, not of the digit '1'.
std::string Seed(char fill) { return std::string(32, fill); }

std::string PublicKeyHex(const std::string& seed) {
  return Hex(*base::crypto::Ed25519PublicKeyFromSeed(seed));
}

std::vector<GenEntry> Entries(uint64_t n) {
  std::vector<GenEntry> out;
  for (uint64_t i = 1; i <= n; ++i) out.push_back(GenEntry{.sequence = i});
  return out;
}

std::string BuildExport(const GenSpec& spec) {
  const std::string log_id = "tevu/log-id/1/" + Sha("tevu/log-id/1/" + spec.tenant);
  std::vector<std::string> leaves;
  std::string body;
  std::string link;
  for (const GenEntry& e : spec.entries) {
    std::string content = Content(spec.tenant, e);
    std::string pre = "{" + content + "}";
    std::string prev = link.empty() ? "tevu/genesis" : link;
    // The separator is built with an explicit length because a "\0" literal converted to a string
    // would be empty.
    link = Sha(prev + std::string(1, '\0') + pre);
    std::string leaf = Sha(pre);
    leaves.push_back(leaf);
    body += "{\"type\":\"entry\"," + content + ",\"chain_hash\":" + Q(link) +
            ",\"leaf\":" + Q(leaf) + "}\n";
  }
  for (const GenAnchor& a : spec.anchors) {
    Head h;
    h.log_id = log_id;
    h.size = a.tree_size;
    // The index is the sequence of the last covered entry, not its position: with sequences 1, 2,
    // 5 and a tree size of 3 it is 5. The tree size must not exceed the number of entries; zero is
    // handled apart to avoid indexing at -1.
    h.index = a.tree_size == 0 ? 0 : spec.entries[a.tree_size - 1].sequence;
    h.root = Merkle(std::vector<std::string>(leaves.begin(), leaves.begin() + a.tree_size));
    h.signed_at = "2026-03-06T11:00:00Z";
    std::string payload = h.Payload();
    std::string line =
        "{\"type\":\"anchor\",\"key_id\":\"log-key-1\",\"algorithm\":\"ed25519\","
        "\"head\":" +
        h.Json(Sign(spec.log_seed, payload));
    if (a.noop_timestamp) {
      line += ",\"timestamp\":{\"authority\":\"noop\",\"digest\":" + Q(Sha(payload)) +
              ",\"time\":\"2026-03-06T11:00:01Z\",\"noop\":true}";
    }
    if (!a.timestamp_token.empty()) {
      line += ",\"timestamp\":{\"authority\":\"test-tsa\",\"digest\":" + Q(Sha(payload)) +
              ",\"time\":" + Q(a.timestamp_time) + ",\"token\":" + Q(a.timestamp_token) + "}";
    }
    if (!a.witnesses.empty()) {
      line += ",\"witnesses\":[";
      for (size_t j = 0; j < a.witnesses.size(); ++j) {
        const GenWitness& w = a.witnesses[j];
        // A forged witness signs the payload plus one space, so the signature is well formed and
        // matches the listed key but not the head.
        std::string sig = Sign(w.seed, w.forge ? payload + " " : payload);
        line += std::string(j ? "," : "") + "{\"witness_id\":" + Q(w.id) +
                ",\"public_key\":" + Q(B64(*base::crypto::Ed25519PublicKeyFromSeed(w.seed))) +
                ",\"signature\":" + Q(B64(sig)) +
                ",\"signed_at\":\"2026-03-06T11:00:02Z\",\"key_holder\":\"external\"}";
      }
      line += "]";
    }
    body += line + "}\n";
  }
  Head fh;
  fh.log_id = log_id;
  fh.size = leaves.size();
  fh.index = spec.entries.empty() ? 0 : spec.entries.back().sequence;
  fh.root = Merkle(leaves);
  std::string header =
      "{\"type\":\"header\",\"schema\":\"tevu.export/v1\",\"log_id\":" + Q(log_id) +
      ",\"tenant_id\":" + Q(spec.tenant) +
      ",\"exported_at\":\"2026-03-06T12:30:00Z\",\"entry_count\":" + Num(spec.entries.size()) +
      ",\"head\":" + fh.Json(Sign(spec.log_seed, fh.Payload()));
  if (spec.embed_key) header += ",\"public_key\":" + Q(PublicKeyHex(spec.log_seed));
  if (spec.pre_anchor) header += ",\"pre_anchor\":true";
  header += "}\n";
  return header + body;
}

std::string WithCaseTwins(const std::string& exact, const std::string& shadow) {
  static const std::regex key("\"([a-z_]+)\":");
  std::istringstream a(exact), b(shadow);
  std::string out, la, lb;
  // Stops at the end of the shorter text. Each line needs both its braces, as the iterators below
  // step inside them.
  while (std::getline(a, la) && std::getline(b, lb)) {
    std::string twins;
    // Match positions count from after the opening brace, hence the +1 when they become offsets
    // into the line. Nested keys match too.
    std::sregex_iterator it(lb.begin() + 1, lb.end() - 1, key), end;
    size_t at = 1;
    for (; it != end; ++it) {
      const std::smatch& m = *it;
      const size_t pos = static_cast<size_t>(m.position(0)) + 1;
      twins += lb.substr(at, pos - at);
      std::string name = m[1].str();
      if (name == "amount_usd") {
        // The literal is split so that the "d" isn't read as another hex digit of the escape.
        name =
            "amount_u\xc5\xbf"
            "d";
      } else {
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      twins += "\"" + name + "\":";
      at = pos + static_cast<size_t>(m.length(0));
    }
    // Copies what follows the last key, without the closing brace. For {"a":1}, the key ends at
    // offset 5 and one character, "1", remains, giving "A":1.
    twins += lb.substr(at, lb.size() - 1 - at);
    la.pop_back();  // the closing brace
    out += la + "," + twins + "}\n";
  }
  return out;
}

}  // namespace tevu::verifier::testing
