// Reads arbitrary bytes as JSON. Whatever parses must write back to text
// that parses to the same value, and writing must be a fixed point: compact,
// indented and recompacted forms agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/json/parse.h"
#include "internal/base/json/write.h"

namespace json = tevu::base::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tevu::base::Result<json::ParseResult> parsed = json::Parse(text);
  if (!parsed) {
    if (tevu::base::As<json::SyntaxError>(parsed.error()) == nullptr) std::abort();
    return 0;
  }
  if (parsed->consumed > size) std::abort();
  const std::string compact = json::Write(parsed->value);
  tevu::base::Result<json::Value> again = json::ParseOne(compact);
  if (!again || json::Write(*again) != compact) std::abort();

  json::WriteOptions indent;
  indent.indent = "  ";
  indent.prefix = "\t";  // white space, so the indented text is still JSON
  const std::string indented = json::Write(parsed->value, indent);
  std::string recompacted;
  if (!json::AppendCompact(recompacted, indented) || recompacted != compact) std::abort();

  std::string raw_compact;
  if (!json::AppendCompact(raw_compact, text.substr(0, parsed->consumed), false)) std::abort();
  tevu::base::Result<json::Value> from_raw = json::ParseOne(raw_compact);
  if (!from_raw || json::Write(*from_raw) != compact) std::abort();
  return 0;
}
