/*
 * Holds the rules for a model identity made of three text parts and a source label. Known asks
 * only that no part is blank, and it gates the rest: when it fails, Identity, String, AsRegistered
 * and Matches give an empty, unknown, unchanged or false result. Validate is stricter and
 * separate, checking the parts first and the source last, so a caller can get text from an
 * identity that Validate would reject. The codecs at the end define the stored form.
 */
#include "internal/types/model.h"

#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/types/internal_json.h"

namespace tevu::types {
namespace {

using base::text::Errorf;

bool Blank(std::string_view s) { return base::text::TrimSpace(s).empty(); }

// Slash is allowed inside a part, so a joined identity can't be split back reliably: a/b, c, d and
// a, b/c, d both give a/b/c/d.
bool ModelChar(char32_t r) {
  return ('A' <= r && r <= 'Z') || ('a' <= r && r <= 'z') || ('0' <= r && r <= '9') || r == '.' ||
         r == '_' || r == '-' || r == '/';
}

// The checks of one part of an identity; `name` is "Provider", "Family" or
// "Model".
base::Result<void> ValidateModelLevel(std::string_view name, std::string_view value) {
  if (base::text::TrimSpace(value) != value) {
    return Errorf(
        "types: model %s %q has leading or trailing whitespace; a registration must be "
        "normalised before it is sealed",
        name, value);
  }
  // Counts bytes and runs before the character scan, so 33 two-byte letters (66 bytes) fail on
  // length first.
  if (value.size() > kMaxModelIdentityLen) {
    return Errorf("types: model %s is %d characters; the bound is %d", name, value.size(),
                  kMaxModelIdentityLen);
  }
  // Steps by whole characters so that the message can quote a multi-byte character intact; the
  // index advances by the decoded size at the end of the body.
  for (size_t i = 0; i < value.size();) {
    base::text::DecodedRune d = base::text::DecodeRune(value.substr(i));
    if (!ModelChar(d.rune)) {
      return Errorf(
          "types: model %s %q contains %q; only letters, digits, dot, underscore, hyphen and "
          "slash are allowed",
          name, value, d.rune);
    }
    i += static_cast<size_t>(d.size);
  }
  return base::Ok();
}

}  // namespace

std::string String(const ModelSource& source) {
  return source.empty() ? std::string(ModelSource::kUnknown) : source.text();
}

bool ModelRef::Known() const { return !Blank(provider) && !Blank(family) && !Blank(model); }

std::string ModelRef::Identity() const {
  if (!Known()) return "";
  return provider + "/" + family + "/" + model;
}

std::string ModelRef::String() const {
  if (!Known()) return "unknown";
  // The qualifier is needed because the member String hides the namespace function of the same
  // name.
  return Identity() + " (" + types::String(source) + ")";
}

ModelRef ModelRef::AsRegistered() const {
  ModelRef copy = *this;
  if (Known()) copy.source = ModelSource::kRegistered;
  return copy;
}

bool ModelRef::Matches(std::string_view decl) const {
  // Only the declaration is trimmed; the comparison is exact and case-sensitive.
  std::string_view want = base::text::TrimSpace(decl);
  if (want.empty() || !Known()) return false;
  return want == provider || want == family || want == model || want == Identity();
}

base::Result<void> ModelRef::Validate() const {
  if (Blank(provider) && Blank(family) && Blank(model)) {
    // Parts holding just white space count as empty, so this branch returns before the whitespace
    // check could reject them.
    if (source.empty() || source == ModelSource::kUnknown) return base::Ok();
    return Errorf(
        "types: a model ref with no provider, family or model cannot claim source %q; nothing "
        "was registered to attribute",
        source.text());
  }
  std::vector<std::string> missing;
  if (Blank(provider)) missing.push_back("Provider");
  if (Blank(family)) missing.push_back("Family");
  if (Blank(model)) missing.push_back("Model");
  if (!missing.empty()) {
    return Errorf(
        "types: model identity is incomplete; missing %s (provider %q, family %q, model %q)",
        base::text::Join(missing, ", "), provider, family, model);
  }
  if (base::Result<void> ok = ValidateModelLevel("Provider", provider); !ok) return ok;
  if (base::Result<void> ok = ValidateModelLevel("Family", family); !ok) return ok;
  if (base::Result<void> ok = ValidateModelLevel("Model", model); !ok) return ok;
  // The parts have passed by now, and registered is the one source accepted with them. The
  // comparison is exact, so a capitalised Registered falls through to the last error.
  if (source == ModelSource::kRegistered) return base::Ok();
  if (source == ModelSource::kUnknown) {
    return Errorf(
        "types: model %s carries a complete identity but labels its source %q; an identity TEVU "
        "cannot attribute is a declaration, not a fact",
        Identity(), source.text());
  }
  if (source.empty()) {
    return Errorf(
        "types: model %s carries no source; an identity that does not say where it came from "
        "cannot be told from a declaration",
        Identity());
  }
  return Errorf("types: unknown model source %q (want %q or %q)", source.text(),
                ModelSource::kRegistered, ModelSource::kUnknown);
}

const base::json::TypeCodec<ModelSource>& JsonCodec(const ModelSource*) {
  // Built on the first call and kept from then on, so the returned reference stays valid; the
  // unnamed pointer parameter only selects the overload by type.
  static const base::json::TypeCodec<ModelSource> codec =
      internal_types::TextEnumCodec<ModelSource>("types.ModelSource");
  return codec;
}

const base::json::RecordCodec<ModelRef>& JsonCodec(const ModelRef*) {
  static const base::json::RecordCodec<ModelRef> codec("types.ModelRef",
                                                       {
                                                           {"Provider", &ModelRef::provider},
                                                           {"Family", &ModelRef::family},
                                                           {"Model", &ModelRef::model},
                                                           {"Source", &ModelRef::source},
                                                       });
  return codec;
}

}  // namespace tevu::types
