// What the five inventory readers share: the declarations an export makes
// about an object in its tags, labels or "x-tevu" object, the item a reader
// hands over for one record, the candidate formed from it, the order of the
// list, and the frame that decodes an export of either shape. Not part of the
// package's surface; the readers and the tests include it.
#ifndef TEVU_INTERNAL_CATALOGIMPORT_INTERNAL_INVENTORY_H_
#define TEVU_INTERNAL_CATALOGIMPORT_INTERNAL_INVENTORY_H_

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/catalogimport/candidate.h"
#include "internal/catalogimport/internal_builder.h"

namespace tevu::catalogimport::internal {

// Tags or labels held as names with values; iterated in byte order.
using TagMap = std::map<std::string, std::string, std::less<>>;
// A member that holds any JSON values by name ("properties", "settings").
using ValueMap = base::Map<std::string, base::json::Value>;

// The "x-tevu" object a record may carry, as written.
struct XtevuObject {
  std::string capability_id;
  std::string risk_tier;
  base::List<std::string> actions;
  std::string data_class;
  std::string resource;
  base::List<std::string> allowlist;
  std::string endpoint;
};

const base::json::RecordCodec<XtevuObject>& JsonCodec(const XtevuObject*);

// What an export declares about one object.
struct XtevuDeclaration {
  std::string capability_id;
  std::string risk_tier;
  std::vector<std::string> actions;
  std::string data_class;
  std::string resource;
  std::vector<std::string> allowlist;
  std::string endpoint;
  // The canonical name of the first scalar the tags or labels declared twice
  // with different values; empty when none.
  std::string conflict;

  // This declaration (read from tags or labels) with the record's "x-tevu"
  // object laid over it: each non-blank scalar and each non-empty list of the
  // object wins, without a conflict; the tags' conflict stays.
  XtevuDeclaration Merged(const std::optional<XtevuObject>& object) const&;
  XtevuDeclaration Merged(const std::optional<XtevuObject>& object) &&;

  friend bool operator==(const XtevuDeclaration&, const XtevuDeclaration&) = default;
};

struct DeclaredTag {
  std::string field;  // the name after its prefix, lower-cased, not canonical
  std::string value;  // trimmed, never empty
};

// The declaration a tag or label makes: a key (trimmed, lower-cased) that
// begins with "x-tevu-" or "tevu-" and a value that is not blank; nothing
// otherwise.
std::optional<DeclaredTag> DeclarationTag(std::string_view key, std::string_view value);

// Whether a tag or label of this key can be a declaration: its trimmed,
// lower-cased form begins with "x-tevu-" or "tevu-". A tag whose key is not
// one never affects a declaration, whatever its value.
bool DeclarationKey(std::string_view key);

// The canonical name of a declared field, or "" for a name that is none.
std::string_view DeclarationCanonical(std::string_view field);

// Applies one declared field (value trimmed) to `d`: a scalar replaces the
// old value, recording the first conflict; a list is appended to; anything
// else is ignored.
void ApplyDeclaration(XtevuDeclaration& d, std::string_view field, std::string_view value);

// The items of a declared list, cut at ",", ";" and " ", trimmed, empty ones
// dropped.
std::vector<std::string> SplitDeclarationList(std::string_view value);

// The declaration of tags or labels held as names with values (AWS, Azure,
// GCP), taken in byte order of the names.
XtevuDeclaration DeclarationTags(const TagMap& tags);

// Tags or labels as views of a name and a value.
using TagView = std::pair<std::string_view, std::string_view>;
// The tags or labels that can declare something (DeclarationKey) of a list
// of name and value views, ordered as a TagMap of them would be: by name in
// byte order, and of names given twice only the last. The views are kept;
// `tags` is cleared first, so that one list serves record after record.
void DeclaringTags(std::span<const TagView> given, std::vector<TagView>& tags);
// DeclarationTags of tags so ordered.
XtevuDeclaration DeclarationTags(std::span<const TagView> tags);
// The declaration of tags held as "name:value" texts (Entra), in list order.
XtevuDeclaration DeclarationTagList(std::span<const std::string> tags);

// A destination text split into a URL endpoint or a bare host (at most one
// of them non-empty). With an endpoint comes its authority: the host its
// parse found, which is what AuthorityOf gives for it.
struct SplitDestination {
  std::string endpoint;
  std::string host;
  std::string authority;
};
SplitDestination SplitInventoryDestination(std::string_view raw);

// What a reader hands over for one record.
struct InventoryItem {
  std::string provider;
  std::string service;
  std::string name;
  std::string reference;
  std::string origin;
  std::string destination;
  std::string destination_basis;
  XtevuDeclaration declared;
};

// The candidate of one inventory object: invoke at R4, guessed, refined by
// what the object declares, with the decisions a person must take. Refused
// for conflicting declarations, an object no id can be formed for, and a
// declared tier, action or class the system cannot name.
[[nodiscard]] base::Result<Candidate> InventoryCandidate(Source source, std::string_view connector,
                                                         const InventoryItem& item);
// The same, the candidate then put through Validate: what a reader adds to
// its list, a refusal of either ending the whole export.
[[nodiscard]] base::Result<Candidate> CheckedInventoryCandidate(Source source,
                                                                std::string_view connector,
                                                                const InventoryItem& item);

// Stable, by capability id, then origin, bytewise.
void SortCandidates(std::vector<Candidate>& candidates);

// The candidates of an export's records, record i's made by
// `candidate(records[i], i)`: built side by side (BuildCandidates), then
// sorted; or the refusal of the first record that has one.
template <typename Record>
base::Result<std::vector<Candidate>> RecordCandidates(
    const std::vector<Record>& records,
    base::Result<Candidate> (*candidate)(const Record&, size_t)) {
  base::Result<std::vector<Candidate>> out = BuildCandidates(
      records.size(), [&records, candidate](size_t i) { return candidate(records[i], i); });
  if (out) SortCandidates(*out);
  return out;
}

// The trimmed string at `path` below `object`, each step a member name
// matched exactly; "" for a missing member, a value of another kind or a path
// through something that is not an object.
std::string JsonPathString(const ValueMap& object, std::initializer_list<std::string_view> path);

// Decodes an export that is a bare array of records or an envelope object
// whose `records` member holds the array, the shape `envelope_first` names
// tried first. A shape is taken when it decodes and yields an array (empty
// counts; an absent member or null does not). Gives the records; nothing when
// the document decoded as neither shape although one decoding succeeded; or
// the error of the shape tried first when both failed.
template <typename Record, typename Envelope>
[[nodiscard]] base::Result<std::optional<std::vector<Record>>> InventoryRecords(
    std::string_view data, bool envelope_first) {
  using base::json::DecodeMode;
  // An array never decodes as an envelope and an object never as a bare
  // list, so a document that opens with either is decoded once, as the shape
  // it can be, and builds only what the records read; the other shape's
  // refusal is the one its kind alone gives.
  size_t start = 0;
  while (start < data.size() && base::json::IsSpace(static_cast<unsigned char>(data[start]))) {
    ++start;
  }
  const char opener = start < data.size() ? data[start] : '\0';
  if (opener == '[') {
    base::Result<base::List<Record>> bare = base::json::DecodeLarge<base::List<Record>>(data);
    if (bare) return std::optional(std::move(bare->vector()));
    if (!envelope_first || base::As<base::json::SyntaxError>(bare.error()) != nullptr) {
      return std::move(bare).error();
    }
    Envelope envelope{};
    return base::json::DecodeInto(base::json::Value::EmptyArray(), envelope).error();
  }
  if (opener == '{') {
    base::Result<Envelope> envelope = base::json::DecodeLarge<Envelope>(data);
    if (envelope) {
      if (envelope->records.is_nil()) return std::optional<std::vector<Record>>();
      return std::optional(std::move(envelope->records.vector()));
    }
    if (envelope_first || base::As<base::json::SyntaxError>(envelope.error()) != nullptr) {
      return std::move(envelope).error();
    }
    base::List<Record> bare;
    return base::json::DecodeInto(base::json::Value::EmptyObject(), bare).error();
  }
  base::Result<base::json::Value> doc = base::json::ParseOne(data);
  if (!doc) return std::move(doc).error();
  base::List<Record> bare;
  base::Result<void> bare_ok = base::json::DecodeInto(*doc, bare, DecodeMode::kLenient);
  Envelope envelope{};
  base::Result<void> env_ok = base::json::DecodeInto(*doc, envelope, DecodeMode::kLenient);
  if (envelope_first) {
    if (env_ok && !envelope.records.is_nil()) return std::optional(envelope.records.vector());
    if (bare_ok && !bare.is_nil()) return std::optional(bare.vector());
  } else {
    if (bare_ok && !bare.is_nil()) return std::optional(bare.vector());
    if (env_ok && !envelope.records.is_nil()) return std::optional(envelope.records.vector());
  }
  if (!bare_ok && !env_ok) return envelope_first ? env_ok.error() : bare_ok.error();
  return std::optional<std::vector<Record>>();
}

[[nodiscard]] base::Result<std::vector<Candidate>> ParseAWS(std::string_view data);
[[nodiscard]] base::Result<std::vector<Candidate>> ParseAzure(std::string_view data);
[[nodiscard]] base::Result<std::vector<Candidate>> ParseGCP(std::string_view data);
[[nodiscard]] base::Result<std::vector<Candidate>> ParseOkta(std::string_view data);
[[nodiscard]] base::Result<std::vector<Candidate>> ParseEntra(std::string_view data);

// An ARN's service and object name.
std::pair<std::string, std::string> AWSARNIdentity(std::string_view arn);
// The last "/" segment of a resource id or asset name, trailing "/" ignored.
std::string LastPathSegment(std::string_view id);

}  // namespace tevu::catalogimport::internal

#endif  // TEVU_INTERNAL_CATALOGIMPORT_INTERNAL_INVENTORY_H_
