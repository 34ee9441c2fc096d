// Model identities: the provider, family and model behind an agent, and
// whether the identity was registered for it.
//
//   ModelRef m{"prov", "fam", "m1", ModelSource::kRegistered};
//   m.String() == "prov/fam/m1 (registered)"; m.Matches(" fam ") is true
#ifndef TEVU_INTERNAL_TYPES_MODEL_H_
#define TEVU_INTERNAL_TYPES_MODEL_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/text_enum.h"

namespace tevu::types {

// The longest provider, family or model text, in bytes.
inline constexpr size_t kMaxModelIdentityLen = 64;

// Whether an identity was registered for the actor; a text value. The empty
// text prints as "unknown".
struct ModelSourceNames {
  static constexpr TextEnumConstant<ModelSourceNames> kRegistered{"registered"};
  static constexpr TextEnumConstant<ModelSourceNames> kUnknown{"unknown"};
};
using ModelSource = TextEnum<ModelSourceNames>;

// The text, or "unknown" when empty.
std::string String(const ModelSource& source);

// The identity of a model. Stored whole under its field names. Each part is at
// most 64 bytes of letters, digits, ".", "_", "-" and "/", with no surrounding
// white space; an identity is wholly empty or complete.
struct ModelRef {
  std::string provider;
  std::string family;
  std::string model;
  ModelSource source;

  // All three parts non-blank.
  bool Known() const;
  // "provider/family/model" when Known, else the empty text.
  std::string Identity() const;
  // "unknown" when not Known, else "prov/fam/m1 (registered)".
  std::string String() const;
  // A copy whose source is registered when Known, else an unchanged copy.
  ModelRef AsRegistered() const;
  // Whether the trimmed declaration equals the provider, family, model or the
  // identity exactly; false for a blank declaration or an identity not Known.
  bool Matches(std::string_view decl) const;
  // A complete identity is valid only with source registered, an empty one only
  // with no source or unknown. Messages begin "types: ".
  [[nodiscard]] base::Result<void> Validate() const;

  friend bool operator==(const ModelRef&, const ModelRef&) = default;
};

// Stored as a JSON string holding the text.
const base::json::TypeCodec<ModelSource>& JsonCodec(const ModelSource*);

// The stored form.
const base::json::RecordCodec<ModelRef>& JsonCodec(const ModelRef*);

}  // namespace tevu::types

#endif  // TEVU_INTERNAL_TYPES_MODEL_H_
