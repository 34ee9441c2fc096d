// The declarations an inventory export makes about an object, and the
// candidate every inventory reader forms from one object: an object is not an
// operation, so it is suggested as invoke at the highest tier until a person
// or the export itself says otherwise.
#include <algorithm>
#include <array>

#include "internal/base/sys/parallel.h"
#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/catalogimport/internal_builder.h"
#include "internal/catalogimport/internal_inventory.h"

namespace tevu::catalogimport {

using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

// The match is exact, with no trimming or case folding, so a caller must pass the name just as
// String writes it.
bool IsInventorySource(std::string_view source) {
  for (Source s : InventorySources()) {
    if (String(s) == source) return true;
  }
  return false;
}

// The names come in the order InventorySources lists them, the same list IsInventorySource walks,
// so a name shown in this text is one that check accepts.
std::string InventorySourceVocabulary() {
  std::string out;
  for (Source s : InventorySources()) {
    if (!out.empty()) out += ", ";
    out += String(s);
  }
  return out;
}

namespace internal {
namespace {

// A literal, because MakeEffect takes its texts as permanent: the bytes must outlive every
// candidate that shares them.
constexpr std::string_view kObjectBasis =
    "a resource inventory records an object, not an operation: the importer cannot tell a read "
    "from a destructive call, so it suggests the HIGHEST tier (R4) and a person must lower it "
    "deliberately";

// These names must stay the same set that ScalarField resolves: ApplyDeclaration uses the pointer
// it gets for a scalar without testing it for null.
bool IsScalar(std::string_view canonical) {
  return canonical == "capability-id" || canonical == "risk-tier" || canonical == "data-class" ||
         canonical == "resource" || canonical == "endpoint";
}

// The pointer leads into `d` and holds only as long as `d` does. List names and the empty name
// give nullptr.
std::string* ScalarField(XtevuDeclaration& d, std::string_view canonical) {
  if (canonical == "capability-id") return &d.capability_id;
  if (canonical == "risk-tier") return &d.risk_tier;
  if (canonical == "data-class") return &d.data_class;
  if (canonical == "resource") return &d.resource;
  if (canonical == "endpoint") return &d.endpoint;
  return nullptr;
}

}  // namespace

// The argument only selects the overload by its type and is never read. The member names are the
// canonical ones alone; the aliases DeclarationCanonical takes from tags have no entry here.
const base::json::RecordCodec<XtevuObject>& JsonCodec(const XtevuObject*) {
  static const base::json::RecordCodec<XtevuObject> codec(
      "catalogimport.xtevuDeclaration", {
                                            {"capability-id", &XtevuObject::capability_id},
                                            {"risk-tier", &XtevuObject::risk_tier},
                                            {"actions", &XtevuObject::actions},
                                            {"data-class", &XtevuObject::data_class},
                                            {"resource", &XtevuObject::resource},
                                            {"allowlist", &XtevuObject::allowlist},
                                            {"endpoint", &XtevuObject::endpoint},
                                        });
  return codec;
}

bool DeclarationKey(std::string_view key) {
  std::string_view t = TrimSpace(key);
  if (!AllASCII(t)) {
    // Lower-casing can bring a rune outside ASCII onto an ASCII letter.
    std::string k = base::text::ToLower(t);
    return k.starts_with("x-tevu-") || k.starts_with("tevu-");
  }
  auto starts = [t](std::string_view prefix) {
    // The length test keeps `t[i]` in range. A key that is nothing but its prefix still passes:
    // "tevu-" names the empty field, which DeclarationCanonical answers with "" and
    // ApplyDeclaration then ignores.
    if (t.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (LowerASCII(t[i]) != prefix[i]) return false;
    }
    return true;
  };
  return starts("x-tevu-") || starts("tevu-");
}

namespace {

// The field a declaration key names, a view into `lowered`, which holds the
// trimmed, lower-cased key; nothing for a key without a declaration prefix.
std::optional<std::string_view> DeclaredField(std::string_view key, std::string& lowered) {
  // Most tags of an export declare nothing; they are passed over without
  // building the lower-cased key.
  if (!DeclarationKey(key)) return std::nullopt;
  std::string_view t = TrimSpace(key);
  if (AllASCII(t)) {
    // The caller's buffer is refilled for each tag, so a run of tags need not allocate a new
    // string each time. It also ends the life of the view returned for the tag before.
    lowered.clear();
    lowered.reserve(t.size());
    for (char ch : t) lowered += LowerASCII(ch);
  } else {
    lowered = base::text::ToLower(t);
  }
  std::string_view k = lowered;
  // The prefixes are 7 and 5 bytes long, so both "X-Tevu-Risk-Tier" and "tevu-risk-tier" give
  // "risk-tier".
  if (k.starts_with("x-tevu-")) return k.substr(7);
  if (k.starts_with("tevu-")) return k.substr(5);
  return std::nullopt;
}

// DeclarationTag and then ApplyDeclaration, without the copies of the tag.
void ApplyTag(XtevuDeclaration& d, std::string_view key, std::string_view value,
              std::string& lowered) {
  std::optional<std::string_view> field = DeclaredField(key, lowered);
  if (!field) return;
  std::string_view v = TrimSpace(value);
  // A blank value drops the whole tag, so it can neither clear a scalar set by an earlier tag nor
  // count as a conflict with it.
  if (v.empty()) return;
  ApplyDeclaration(d, *field, v);
}

}  // namespace

// The field is copied out because DeclaredField returns a view into `lowered`, which ends with
// this call.
std::optional<DeclaredTag> DeclarationTag(std::string_view key, std::string_view value) {
  std::string lowered;
  std::optional<std::string_view> field = DeclaredField(key, lowered);
  if (!field) return std::nullopt;
  std::string_view v = TrimSpace(value);
  if (v.empty()) return std::nullopt;
  return DeclaredTag{std::string(*field), std::string(v)};
}

// Expects a lower-cased name and compares it whole. Folding the spellings onto one name is what
// lets ApplyDeclaration see "tier" and "risk_tier" as the same scalar, so that different values
// under the two are a conflict. The result views a literal and never expires.
std::string_view DeclarationCanonical(std::string_view field) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kAliases = {{
      {"capability-id", "capability-id"},
      {"capability_id", "capability-id"},
      {"risk-tier", "risk-tier"},
      {"risk_tier", "risk-tier"},
      {"tier", "risk-tier"},
      {"actions", "actions"},
      {"action", "actions"},
      {"data-class", "data-class"},
      {"data_class", "data-class"},
      {"resource", "resource"},
      {"resource-id", "resource"},
      {"resource_id", "resource"},
      {"allowlist", "allowlist"},
      {"egress", "allowlist"},
      {"egress-allowlist", "allowlist"},
  }};
  if (field == "endpoint") return "endpoint";
  for (const auto& [written, canonical] : kAliases) {
    if (written == field) return canonical;
  }
  return "";
}

std::vector<std::string> SplitDeclarationList(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  // The loop runs one step past the last byte so that the end of the text closes the last piece.
  // "read, write;" is cut at 4, 5, 11 and 12, giving "read", "", "write" and "", of which the two
  // empty ones are dropped. A tab is trimmed from the ends of a piece but does not cut it.
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != ',' && value[i] != ';' && value[i] != ' ') continue;
    std::string_view piece = TrimSpace(value.substr(start, i - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = i + 1;
  }
  return out;
}

void ApplyDeclaration(XtevuDeclaration& d, std::string_view field, std::string_view value) {
  std::string_view canonical = DeclarationCanonical(field);
  if (IsScalar(canonical)) {
    std::string* slot = ScalarField(d, canonical);
    // Compared before the slot is overwritten, and byte for byte: "R2" then "R3" records
    // "risk-tier", and so does "R2" then "r2", while "R2" twice records nothing. Later conflicts
    // leave the first name standing, and InventoryCandidate refuses the object on it.
    if (!slot->empty() && *slot != value && d.conflict.empty()) d.conflict = std::string(canonical);
    slot->assign(value);
    return;
  }
  std::vector<std::string>* list = nullptr;
  if (canonical == "actions") list = &d.actions;
  if (canonical == "allowlist") list = &d.allowlist;
  // An unknown field name ends here without an error, so a misspelt declaration has no effect.
  if (list == nullptr) return;
  std::vector<std::string> items = SplitDeclarationList(value);
  // Lists add up over several tags, repeats included, and never conflict; "tevu-action" and
  // "tevu-actions" both feed the same list.
  list->insert(list->end(), items.begin(), items.end());
}

// The order decides which value a scalar ends with and which conflict is named first. Names that
// differ only in case are separate entries of the map but reach the same field, so their values
// can conflict.
XtevuDeclaration DeclarationTags(const TagMap& tags) {
  XtevuDeclaration d;
  std::string lowered;
  for (const auto& [name, value] : tags) ApplyTag(d, name, value, lowered);  // byte order
  return d;
}

void DeclaringTags(std::span<const TagView> given, std::vector<TagView>& tags) {
  tags.clear();
  for (const TagView& t : given) {
    if (!DeclarationKey(t.first)) continue;
    // An insertion sort after the last name not greater: a record has few
    // tags, and a name given again lands after its earlier entries.
    tags.push_back(t);
    // The strict comparison stops a new entry behind its equals, which keeps entries of one name
    // in the order given. The list is never empty here, so the starting index cannot wrap below
    // zero.
    for (size_t j = tags.size() - 1; j > 0 && tags[j].first < tags[j - 1].first; --j) {
      std::swap(tags[j], tags[j - 1]);
    }
  }
  // Of each run of one name only the last stands, as a map's assignment does.
  size_t kept = 0;
  // Compacts in place: `kept` never passes `i`, so no entry is overwritten before it is read.
  // Values b=1, a=2, b=3 were sorted to a=2, b=1, b=3 and leave a=2, b=3. Names are compared as
  // written, so "Tevu-tier" and "tevu-tier" both stay.
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i + 1 < tags.size() && tags[i + 1].first == tags[i].first) continue;
    tags[kept++] = tags[i];
  }
  tags.resize(kept);
}

// Relies on the order and the single entry per name that DeclaringTags leaves; with these it gives
// the same declaration as the TagMap overload.
XtevuDeclaration DeclarationTags(std::span<const TagView> tags) {
  XtevuDeclaration d;
  std::string lowered;
  for (const auto& [name, value] : tags) ApplyTag(d, name, value, lowered);
  return d;
}

// No repeat is dropped beforehand, unlike in a TagMap: one name given twice with different scalar
// values is a conflict here.
XtevuDeclaration DeclarationTagList(std::span<const std::string> tags) {
  XtevuDeclaration d;
  std::string lowered;
  for (const std::string& tag : tags) {
    // Only the first colon cuts, so a value may hold more of them: "tevu-resource:db:main"
    // declares the resource "db:main". A tag without a colon has no value and is passed over.
    size_t colon = tag.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name = TrimSpace(std::string_view(tag).substr(0, colon));
    std::string_view value = TrimSpace(std::string_view(tag).substr(colon + 1));
    ApplyTag(d, name, value, lowered);
  }
  return d;
}

// Works on a copy, so this declaration stays as it was; the overload for temporaries moves its
// texts out instead.
XtevuDeclaration XtevuDeclaration::Merged(const std::optional<XtevuObject>& object) const& {
  return XtevuDeclaration(*this).Merged(object);
}

XtevuDeclaration XtevuDeclaration::Merged(const std::optional<XtevuObject>& object) && {
  XtevuDeclaration d = std::move(*this);
  if (!object) return d;
  // A blank member of the object counts as not given and leaves the tags' value in place. A
  // conflict the tags recorded is not cleared even when the object supplies that very scalar, so
  // InventoryCandidate still refuses the record.
  auto scalar = [](std::string& slot, std::string_view v) {
    if (std::string_view t = TrimSpace(v); !t.empty()) slot = std::string(t);
  };
  scalar(d.capability_id, object->capability_id);
  scalar(d.risk_tier, object->risk_tier);
  scalar(d.data_class, object->data_class);
  scalar(d.resource, object->resource);
  scalar(d.endpoint, object->endpoint);
  // A list of the object replaces the tags' list whole: tags with "read" and an object with
  // ["write"] give only "write". Its items are taken as written, without the cutting and trimming
  // that tag values get.
  if (!object->actions.empty()) d.actions = object->actions.vector();
  if (!object->allowlist.empty()) d.allowlist = object->allowlist.vector();
  return d;
}

SplitDestination SplitInventoryDestination(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  if (t.empty()) return {};
  // "://" alone decides that the text is meant as a URL. If it then fails to parse or has no host,
  // all three results stay empty; it is never tried as a bare host.
  if (t.find("://") != std::string_view::npos) {
    base::Result<base::url::Url> u = base::url::Parse(t);
    // The endpoint keeps the trimmed text as the export wrote it, not a form rebuilt from the
    // parse.
    if (u && !u->host.empty()) return {.endpoint = std::string(t), .authority = std::move(u->host)};
    return {};
  }
  // A port stays part of the host, so "db:5432" is returned whole, while "db/main" or a text with
  // a blank inside gives nothing.
  if (t.find_first_of("/ \t") == std::string_view::npos) return {.host = std::string(t)};
  return {};
}

base::Result<Candidate> InventoryCandidate(Source source, std::string_view connector,
                                           const InventoryItem& item) {
  const std::string_view src = String(source);
  const XtevuDeclaration& decl = item.declared;
  // Tested before anything is built, because the slot already holds the later of the two values
  // and nothing after this point could tell that they disagreed.
  if (!decl.conflict.empty()) {
    return Errorf("catalogimport: %s %s declares conflicting %s annotations", src, item.origin,
                  decl.conflict);
  }
  std::string id = CleanID(decl.capability_id);
  // The fallback covers both an absent declared id and one CleanID reduces to nothing. Provider
  // "aws", service "lambda" and name "Get-User" give "aws_lambda_get_user".
  if (id.empty()) id = SlugID(item.provider + " " + item.service + " " + item.name);
  if (id.empty()) {
    return Errorf(
        "catalogimport: the %s export records an object with no name (%s), so no capability id "
        "could be derived",
        src, item.origin);
  }

  Builder b(source, id, item.origin, std::string(connector));
  // The texts every object's candidate carries are made once and shared.
  using base::text::CompactString;
  // These statics are set up once, which the language makes safe across threads, and are only read
  // afterwards; that matters because BuildCandidates may run this function on several threads at
  // once.
  static const Effect kObjectEffect =
      MakeEffect(types::Action::kInvoke, types::RiskTier::kR4, kObjectBasis, true);
  static const CompactString kDeclaredTier = CompactString::Permanent(
      "declared by the export in an tevu-risk-tier annotation, replacing the object-inventory "
      "suggestion");
  static const CompactString kDeclaredActions = CompactString::Permanent(
      "declared by the export in an tevu-actions annotation, replacing the object-inventory "
      "suggestion");
  static const CompactString kDeclaredClass = CompactString::Permanent(
      "declared by the export in an tevu-data-class annotation; the importer never guesses a "
      "class");
  static const CompactString kDeclaredResource =
      CompactString::Permanent("declared by the export in an tevu-resource annotation");
  static const CompactString kDeclaredEndpoint =
      CompactString::Permanent("declared by the export in an tevu-endpoint annotation");
  static const CompactString kDeclaredAllowlist =
      CompactString::Permanent("declared by the export in an tevu-allowlist annotation");
  static const CompactString kMethodNote = CompactString::Permanent(
      "an inventory export names no operation, so a person must declare the registered "
      "operation (one printable token with no whitespace; for the cli connector, the command "
      "name this capability runs), because a registration at R2+ without one is refused");
  // The suggestion goes in ahead of the declared tier and actions, since those are recorded as
  // replacing it.
  b.SetEffect(kObjectEffect);
  // The wrapped error stays reachable through %w, while the prefix tells which object of the
  // export was refused.
  auto refuse = [&](const base::Error& e) {
    return Errorf("catalogimport: %s %s: %w", src, item.origin, e);
  };
  if (base::Result<void> ok = b.Tier(decl.risk_tier, kDeclaredTier); !ok) {
    return refuse(ok.error());
  }
  if (base::Result<void> ok = b.Actions(decl.actions, kDeclaredActions); !ok) {
    return refuse(ok.error());
  }
  if (base::Result<void> ok = b.DataClass(decl.data_class, kDeclaredClass); !ok) {
    return refuse(ok.error());
  }
  b.Resource(decl.resource, kDeclaredResource);

  std::string_view destination = item.destination;
  CompactString basis;
  if (std::string_view e = TrimSpace(decl.endpoint); !e.empty()) {
    // The destination and its basis change together, so that a finding cites where the value came
    // from. A declared endpoint that proves unusable does not fall back to the destination the
    // export recorded.
    destination = e;
    basis = kDeclaredEndpoint;
  } else {
    basis = item.destination_basis;
  }
  SplitDestination split = SplitInventoryDestination(destination);
  if (!split.endpoint.empty()) {
    // Only the authority is moved out; the endpoint text is read again below for its note. The
    // split has already met what KnownEndpoint asks for: trimmed, not empty and with its authority
    // known.
    b.KnownEndpoint(split.endpoint, std::move(split.authority), basis);
  } else if (!split.host.empty()) {
    // A declared allowlist takes precedence over the host. It is applied near the end of this
    // function, so at most one of the two Allowlist calls carries hosts.
    if (decl.allowlist.empty()) {
      std::vector<std::string> one = {split.host};
      b.Allowlist(one, basis +
                           ", which the export names as a host and the importer carries as "
                           "an egress authority");
    }
    b.Find("endpoint", "",
           basis +
               "; TEVU registers a destination as a URL, so the export's host is carried as an "
               "egress authority and the endpoint stays an operator decision");
    b.Note("endpoint", QuotedIn("the export names the host ", split.host,
                                "; pass --endpoint <url> with the scheme and port the capability "
                                "actually uses, because TEVU registers a destination as a URL "
                                "and the importer will not guess one"));
  } else if (!TrimSpace(destination).empty()) {
    // Reached by a text such as "queue/main", or by one with "://" in which no host was found. The
    // value is quoted in the finding so that a person can see what was left out.
    b.Find("endpoint", "",
           Sprintf("%s; the value %q is neither a URL nor a bare host, so it was NOT carried as a "
                   "destination",
                   basis.view(), destination));
  } else {
    b.Find("endpoint", "",
           "the export names no destination for this object, so no destination could be "
           "inferred");
  }

  // The notes every object gets are put together directly: each %q of their
  // wording is the reference (or destination) as Quote writes it.
  const std::string_view reference =
      TrimSpace(item.reference).empty() ? std::string_view(item.name) : item.reference;
  b.Note("capability_id",
         QuotedIn("the export lists the object ", reference,
                  "; an inventory records what EXISTS, not what an agent may do with it, so a "
                  "person must decide whether access to this object is a capability the estate "
                  "governs, and which operation and verbs it names"));
  b.Note("method", kMethodNote);
  {
    constexpr std::string_view kHead = "the export names the object ";
    constexpr std::string_view kLocator =
        "; a person must register a resource for it (tevuctl resource add --resource-id <id> "
        "--locator ";
    constexpr std::string_view kTail =
        ") and bind this capability to that id, because the importer does not turn a provider "
        "identifier into an TEVU resource id";
    std::string reason;
    // The 4 is the length of " as ", and the last term counts the reference twice, each time with
    // its two quotes: a 10-byte reference adds 24. Escapes can make the quoted text longer, in
    // which case the string simply grows.
    reason.reserve(kHead.size() + kLocator.size() + kTail.size() + item.service.size() + 4 +
                   2 * (reference.size() + 2));
    reason += kHead;
    base::text::AppendQuote(reason, reference);
    reason += " as ";
    reason += item.service;
    reason += kLocator;
    base::text::AppendQuote(reason, reference);
    reason += kTail;
    b.Note("resource", std::move(reason));
  }
  // A bare host has already had its own endpoint note above, so an object gets at most one note on
  // that field from here.
  if (!split.endpoint.empty()) {
    b.Note("endpoint",
           QuotedIn("the export names the destination ", split.endpoint,
                    "; a person must confirm it is the only destination this capability may "
                    "reach, and that the registered operation is the one that reaches it"));
  }
  b.Allowlist(decl.allowlist, kDeclaredAllowlist);
  return b.Finish();
}

base::Result<Candidate> CheckedInventoryCandidate(Source source, std::string_view connector,
                                                  const InventoryItem& item) {
  base::Result<Candidate> c = InventoryCandidate(source, connector, item);
  if (!c) return c;
  // A refusal by Validate is passed on as it stands, without the source and origin that
  // InventoryCandidate puts before its own.
  if (base::Result<void> ok = c->Validate(); !ok) return ok.error();
  return c;
}

void SortCandidates(std::vector<Candidate>& candidates) {
  // The order is found over the keys alone, held side by side and sorted on
  // all cores, and each candidate then moved once: a candidate is a large
  // record, and sorting the records themselves would move each of them many
  // times, while comparing through them would reach into a record at every
  // step. No second list of them is made.
  struct Key {
    // Both texts are views into the candidates, so no candidate may move until the sort is over.
    // Once ApplyOrder starts, the views must not be read; only the positions copied into `order`
    // are still needed.
    std::string_view id;
    std::string_view origin;
    size_t at = 0;
  };
  std::vector<Key> keys(candidates.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i] = {candidates[i].capability_id, candidates[i].origin, i};
  }
  base::sys::ParallelStableSort(keys, [](const Key& a, const Key& b) {
    // Equal pairs compare as neither less, and the stable sort then leaves them in input order.
    if (const int c = a.id.compare(b.id); c != 0) return c < 0;
    return a.origin < b.origin;
  });
  std::vector<size_t> order(keys.size());
  // `order[i]` is the old position of the candidate that belongs at i. Ids c, a, b give 1, 2, 0:
  // ApplyOrder sets c aside, moves a to 0 and b to 1, then puts c at 2.
  for (size_t i = 0; i < order.size(); ++i) order[i] = keys[i].at;
  std::vector<bool> placed(order.size());
  ApplyOrder(candidates, order, order.size(), placed);
}

namespace {

// The member `key` of a JSON object, the last one when the key repeats (as a
// decoded map keeps it); nullptr when absent or `v` is no object.
const base::json::Value* Member(const base::json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const base::json::Value* found = nullptr;
  // The loop does not stop at the first match, because a later member with the same key must win.
  for (const base::json::Value::Member& m : v.object()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

}  // namespace

std::string JsonPathString(const ValueMap& object, std::initializer_list<std::string_view> path) {
  if (path.size() == 0) return "";
  // The first step is looked up in the map and the later ones in nested JSON objects, by pointer,
  // so nothing is copied before the final string. For the path "a", "b", {"a": {"b": " x "}} gives
  // "x" and {"a": "x"} gives "".
  auto it = object.map().find(*path.begin());
  if (it == object.map().end()) return "";
  const base::json::Value* v = &it->second;
  for (auto step = path.begin() + 1; step != path.end(); ++step) {
    v = Member(*v, *step);
    if (v == nullptr) return "";
  }
  // Other kinds are not converted: a number such as 8080 gives "", the same answer as a missing
  // member.
  if (!v->is_string()) return "";
  return std::string(TrimSpace(v->string_value()));
}

}  // namespace internal
}  // namespace tevu::catalogimport
