// The stored form of the text enumerations: a JSON string holding the text.
// Private to the types package.
#ifndef TEVU_INTERNAL_TYPES_INTERNAL_JSON_H_
#define TEVU_INTERNAL_TYPES_INTERNAL_JSON_H_

#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/value.h"

namespace tevu::types::internal_types {

template <typename E>
base::json::TypeCodec<E> TextEnumCodec(std::string_view type_name) {
  return base::json::TypeCodec<E>{
      type_name,
      [](const E& v) -> base::Result<base::json::Value> {
        return base::json::Value::FromString(v.text());
      },
      [](const base::json::Value& in, E& v) -> base::Result<void> {
        if (!in.is_string()) return base::json::ErrWrongType();
        v = E(in.string_value());
        return base::Ok();
      },
      [](const E& v) { return v.empty(); },
  };
}

}  // namespace tevu::types::internal_types

#endif  // TEVU_INTERNAL_TYPES_INTERNAL_JSON_H_
