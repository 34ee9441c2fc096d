// The decoder's refusal of a document, said in the document's terms: the
// decoder names the types it fills ("Go struct field kongRoute.routes.service
// of type catalogimport.kongServiceRef"), which mean nothing to the person
// who wrote the document. These texts are only ever shown, never stored.
#include <string>
#include <string_view>

#include "internal/base/json/decode_error.h"
#include "internal/catalogimport/internal_builder.h"

namespace tevu::catalogimport::internal {
namespace {

std::string Found(const base::json::TypeMismatch& m) {
  if (!m.number.empty()) return "the number " + m.number;
  if (m.found == "array" || m.found == "object") return "an " + m.found;
  if (m.found == "bool") return "true or false";
  return "a " + m.found;
}

bool IsInteger(std::string_view t) {
  for (std::string_view n : {"int", "int8", "int16", "int32", "int64"}) {
    if (t == n) return true;
  }
  return false;
}

bool IsUnsigned(std::string_view t) {
  for (std::string_view n : {"uint", "uint8", "uint16", "uint32", "uint64"}) {
    if (t == n) return true;
  }
  return false;
}

// What a value of the named type looks like in a document.
std::string Wanted(std::string_view type_name) {
  while (type_name.starts_with("*")) type_name.remove_prefix(1);
  if (type_name == "string") return "a string";
  if (type_name == "bool") return "true or false";
  if (IsInteger(type_name)) return "a whole number";
  if (IsUnsigned(type_name)) return "a whole number that is not negative";
  if (type_name == "float64" || type_name == "float32" || type_name == "json.Number") {
    return "a number";
  }
  if (type_name == "catalogimport.kongServiceRef") {
    return "a service name or id, or an object whose \"name\" or \"id\" is a string";
  }
  if (type_name.starts_with("[]")) {
    std::string_view item = type_name.substr(2);
    if (item == "string") return "an array of strings";
    if (item.starts_with("map[") || item.find('.') != std::string_view::npos) {
      return "an array of objects";
    }
    return "an array";
  }
  if (type_name.starts_with("map[")) return "an object";
  if (type_name == "interface {}") return "a value";
  return "an object";
}

}  // namespace

base::Error DocumentDecodeError(const base::Error& err) {
  const base::json::TypeMismatch* m = base::As<base::json::TypeMismatch>(err);
  if (m == nullptr || !m->located) return err;
  std::string where = m->path.empty() ? "the document" : m->path;
  return base::Error::Wrap(where + " is " + Found(*m) + ", where " + Wanted(m->type_name) +
                               " is expected",
                           {err});
}

}  // namespace tevu::catalogimport::internal
