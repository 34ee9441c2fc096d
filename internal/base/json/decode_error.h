// What a decode error records about a value of the wrong type, for callers
// that explain the failure to a person in the document's own terms rather
// than in the decoder's message, which names the reference's types.
//
//   if (const json::TypeMismatch* m = base::As<json::TypeMismatch>(err)) {
//     // m->path is "routes[0].service", m->found "string"
//   }
#ifndef TEVU_INTERNAL_BASE_JSON_DECODE_ERROR_H_
#define TEVU_INTERNAL_BASE_JSON_DECODE_ERROR_H_

#include <string>

#include "internal/base/errors/errors.h"

namespace tevu::base::json {

// Carried by every "json: cannot unmarshal ..." error of the record decoder;
// the message itself is unchanged by it.
struct TypeMismatch : ErrorPayload {
  // The JSON kind of the value found: "null", "bool", "number", "string",
  // "array" or "object".
  std::string found;
  // The number's text when a number did not fit the field, else empty.
  std::string number;
  // The reference's name of the type the field holds ("int64", "[]string",
  // "catalogimport.kongRoute", "*catalogimport.mcpResult").
  std::string type_name;
  // Where the value stands in the document decoded: member names joined by
  // ".", array positions as "[i]", a name that is not a plain word quoted in
  // brackets (`paths["/pets"].get`); empty for the document itself.
  std::string path;
  // False when the value's place could not be told (a value a decoder made
  // itself rather than read); path is then empty.
  bool located = false;
};

}  // namespace tevu::base::json

#endif  // TEVU_INTERNAL_BASE_JSON_DECODE_ERROR_H_
