#include "internal/verifier/testing/fixtures.h"

#include <cstdlib>
#include <sstream>

#include "internal/verifier/testing/export_writer.h"

namespace tevu::verifier::testing {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Replaces the first occurrence of `from` after `key` in line `i`.
std::string Edit(const std::string& text, size_t i, const std::string& key, const std::string& from,
                 const std::string& to) {
  std::vector<std::string> lines = Lines(text);
  std::string& l = lines.at(i);
  size_t k = l.find(key);
  size_t at = l.find(from, k == std::string::npos ? 0 : k);
  if (at == std::string::npos) std::abort();
  l.replace(at, from.size(), to);
  return Join(lines);
}

// Replaces the 64-hex value of `key` in line `i` by its last digit flipped.
std::string FlipHex(const std::string& text, size_t i, const std::string& key) {
  std::vector<std::string> lines = Lines(text);
  std::string& l = lines.at(i);
  size_t at = l.find("\"" + key + "\":\"");
  if (at == std::string::npos) std::abort();
  size_t last = at + key.size() + 4 + 63;
  l[last] = l[last] == '0' ? '1' : '0';
  return Join(lines);
}

// Changes the first character of the text value of `key` in line `i`.
std::string FlipFirst(const std::string& text, size_t i, const std::string& key) {
  std::vector<std::string> lines = Lines(text);
  std::string& l = lines.at(i);
  size_t at = l.find("\"" + key + "\":\"");
  if (at == std::string::npos) std::abort();
  char& c = l[at + key.size() + 4];
  c = c == 'A' ? 'B' : 'A';
  return Join(lines);
}

GenWitness W1() { return GenWitness{.id = "w1", .seed = Seed(2)}; }

GenSpec Valid() {
  return GenSpec{
      .log_seed = Seed(1),
      .entries = Entries(5),
      .anchors = {GenAnchor{.tree_size = 3, .witnesses = {W1()}, .noop_timestamp = true},
                  GenAnchor{.tree_size = 5, .witnesses = {W1()}, .noop_timestamp = true}},
  };
}

}  // namespace

std::vector<Fixture> Fixtures() {
  std::vector<Fixture> out;
  const std::string valid = BuildExport(Valid());
  out.push_back({"valid.jsonl", valid});
  out.push_back({"log.pub", PublicKeyHex(Seed(1)) + "\n"});
  out.push_back({"witness_trust.json", "{\"w1\": \"" + PublicKeyHex(Seed(2)) + "\"}\n"});

  GenSpec gap = Valid();
  gap.entries = {GenEntry{.sequence = 1}, GenEntry{.sequence = 2},
                 GenEntry{.sequence = 5, .tombstone = GenTombstone{.from = 3, .to = 4}}};
  gap.anchors = {GenAnchor{.tree_size = 3, .witnesses = {W1()}}};
  out.push_back({"gap_tombstone.jsonl", BuildExport(gap)});
  gap.entries[2].tombstone.reset();
  out.push_back({"gap_no_tombstone.jsonl", BuildExport(gap)});

  // Lines: 0 header, 1..5 entries, 6 and 7 anchors.
  out.push_back({"changed_byte.jsonl", Edit(valid, 2, "\"amount_usd\":", "12.5", "13.5")});
  std::vector<std::string> lines = Lines(valid);
  std::swap(lines[2], lines[3]);
  out.push_back({"reordered.jsonl", Join(lines)});
  out.push_back({"broken_link.jsonl", FlipHex(valid, 3, "chain_hash")});
  out.push_back({"wrong_root.jsonl", FlipHex(valid, 0, "root_hash")});
  out.push_back({"bad_head_sig.jsonl", FlipFirst(valid, 0, "signature")});
  // The header's own log id, which no signature covers, and an anchor that
  // declares another algorithm than the one it is signed with.
  out.push_back({"relabelled_log_id.jsonl", FlipHex(valid, 0, "log_id")});
  out.push_back(
      {"foreign_algorithm.jsonl", Edit(valid, 7, "\"algorithm\":", "ed25519", "rsa-pkcs1-sha1")});

  GenSpec forged = Valid();
  forged.anchors[1].witnesses[0].forge = true;
  out.push_back({"forged_witness.jsonl", BuildExport(forged)});

  // The export carries its own key for "w1", not the one the auditor trusts.
  GenSpec self = Valid();
  self.anchors[1].witnesses[0].seed = Seed(5);
  out.push_back({"self_witness.jsonl", BuildExport(self)});
  return out;
}

std::string FixtureContent(const std::string& name) {
  for (const Fixture& f : Fixtures()) {
    if (f.name == name) return f.content;
  }
  return "";
}

}  // namespace tevu::verifier::testing
