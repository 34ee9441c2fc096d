// The MCP tools/list reader: one candidate per tool, in three answer shapes
// (a bare tool list, a JSON-RPC result, a JSON-RPC error, which is refused).
#include <optional>

#include "internal/base/json/codec.h"
#include "internal/base/json/decode_error.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/catalogimport/internal_builder.h"

namespace tevu::catalogimport::internal {
namespace {

using base::text::Errorf;
using base::text::TrimSpace;

// Decodes a saved tool-list answer and turns each listed tool into a Candidate. ParseMCP drives
// it: the JSON is decoded into an MCPDocument through the JsonCodec overloads, the document is
// refused when it is an error, one page of several or empty, and then BuildCandidates calls
// MCPCandidate with the position of each tool. MCPCandidate feeds a Builder, first with an effect
// suggested from the annotation hints and then with the x-tevu-* values that the source declares.
// The pointers passed along the way refer into the decoded document, which ParseMCP keeps alive
// until it returns.
struct MCPAnnotations {
  std::string title;
  // The hints are optional so that an absent hint stays distinct from an explicit false;
  // MCPCandidate passes that difference on to SuggestForTool.
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
};

struct MCPTool {
  std::string name;
  std::string description;
  std::optional<MCPAnnotations> annotations;
  // Overrides the server named at document level, for this tool alone.
  std::string endpoint;
  std::string resource;
  std::string risk_tier;
  std::string data_class;
  base::List<std::string> actions;
  base::List<std::string> allowlist;
};

struct MCPResult {
  base::List<MCPTool> tools;
  std::string next_cursor;  // set when the server has further pages
};

struct MCPError {
  int64_t code = 0;
  std::string message;
};

struct MCPDocument {
  base::List<MCPTool> tools;
  std::optional<MCPResult> result;
  // Presence alone decides: an error object refuses the document even if its code is 0 and its
  // message is empty.
  std::optional<MCPError> error;
  std::string endpoint;
  std::string server_url;
  std::string next_cursor;  // a bare result saved without its envelope
};

// The pointer parameter is unnamed because it only selects the overload for a type. The codec is a
// function-local static, built on the first call and then shared, so the returned reference stays
// valid between calls. The overloads below follow the same pattern.
const base::json::RecordCodec<MCPAnnotations>& JsonCodec(const MCPAnnotations*) {
  static const base::json::RecordCodec<MCPAnnotations> codec(
      "catalogimport.mcpAnnotations", {
                                          {"title", &MCPAnnotations::title},
                                          {"readOnlyHint", &MCPAnnotations::read_only_hint},
                                          {"destructiveHint", &MCPAnnotations::destructive_hint},
                                          {"idempotentHint", &MCPAnnotations::idempotent_hint},
                                          {"openWorldHint", &MCPAnnotations::open_world_hint},
                                      });
  return codec;
}

const base::json::RecordCodec<MCPTool>& JsonCodec(const MCPTool*) {
  static const base::json::RecordCodec<MCPTool> codec(
      "catalogimport.mcpTool", {
                                   {"name", &MCPTool::name},
                                   {"description", &MCPTool::description},
                                   {"annotations", &MCPTool::annotations},
                                   {"x-tevu-endpoint", &MCPTool::endpoint},
                                   {"x-tevu-resource", &MCPTool::resource},
                                   {"x-tevu-risk-tier", &MCPTool::risk_tier},
                                   {"x-tevu-data-class", &MCPTool::data_class},
                                   {"x-tevu-actions", &MCPTool::actions},
                                   {"x-tevu-allowlist", &MCPTool::allowlist},
                               });
  return codec;
}

const base::json::RecordCodec<MCPResult>& JsonCodec(const MCPResult*) {
  static const base::json::RecordCodec<MCPResult> codec("catalogimport.mcpResult",
                                                        {
                                                            {"tools", &MCPResult::tools},
                                                            {"nextCursor", &MCPResult::next_cursor},
                                                        });
  return codec;
}

const base::json::RecordCodec<MCPError>& JsonCodec(const MCPError*) {
  static const base::json::RecordCodec<MCPError> codec("catalogimport.mcpError",
                                                       {
                                                           {"code", &MCPError::code},
                                                           {"message", &MCPError::message},
                                                       });
  return codec;
}

const base::json::RecordCodec<MCPDocument>& JsonCodec(const MCPDocument*) {
  static const base::json::RecordCodec<MCPDocument> codec(
      "catalogimport.mcpDocument", {
                                       {"tools", &MCPDocument::tools},
                                       {"result", &MCPDocument::result},
                                       {"error", &MCPDocument::error},
                                       {"x-tevu-endpoint", &MCPDocument::endpoint},
                                       {"server_url", &MCPDocument::server_url},
                                       {"nextCursor", &MCPDocument::next_cursor},
                                   });
  return codec;
}

// Builds the candidate for one tool or returns the reason it is refused. The index serves the
// message for a nameless tool and is zero-based, so the first tool is reported as tool 0; later
// messages can quote the name instead.
base::Result<Candidate> MCPCandidate(const MCPTool& tool, size_t index, const std::string& server) {
  std::string name(TrimSpace(tool.name));
  if (name.empty()) {
    return Errorf(
        "catalogimport: tool %d declares no name; the name is both the capability id and the "
        "connector operation",
        index);
  }
  std::string id = CleanID(name);
  // The name is not blank here, so this fallback covers a name for which CleanID gives back an
  // empty id. The Builder still receives the trimmed original name as the method, whichever way
  // the id was made.
  if (id.empty()) id = SlugID(name);
  Builder b(Source::kMCP, id, "MCP tool " + name, "mcp");
  b.Method(name);
  // The tool's own endpoint is listed ahead of the server shared by the document. The reason
  // recorded with it must name the right origin, which is why the tool's field is tested again
  // below.
  std::string endpoint = base::text::FirstNonEmpty({tool.endpoint, server});
  if (!endpoint.empty()) {
    b.Endpoint(endpoint, !TrimSpace(tool.endpoint).empty()
                             ? "declared by the source in x-tevu-endpoint on the tool"
                             : "declared by the source export as the server this tool list came "
                               "from");
  } else {
    b.Find("endpoint", "", "tools/list carries no server URL, so no destination could be inferred");
  }
  // A tool without annotations hands SuggestForTool a null pointer, while an annotations object
  // that sets neither hint hands it a ToolHints with both values unset. Keep the two cases apart.
  std::optional<ToolHints> hints;
  if (tool.annotations) {
    hints = ToolHints{tool.annotations->read_only_hint, tool.annotations->destructive_hint};
  }
  b.SetEffect(SuggestForTool(hints ? &*hints : nullptr));
  // The suggested effect has to be set before these calls, since declared values are meant to
  // replace it. The calls form a chain: the first failure skips the rest, so the one error wrapped
  // below is the earliest, prefixed with the tool's name.
  base::Result<void> declared = b.Tier(
      tool.risk_tier,
      "declared by the source in x-tevu-risk-tier, replacing the declared-effect suggestion");
  if (declared) {
    declared = b.Actions(
        tool.actions.vector(),
        "declared by the source in x-tevu-actions, replacing the declared-effect suggestion");
  }
  if (declared) {
    declared = b.DataClass(
        tool.data_class,
        "declared by the source in x-tevu-data-class; the importer never guesses a class");
  }
  if (!declared) return Errorf("catalogimport: tool %q: %w", name, declared.error());
  b.Allowlist(tool.allowlist.vector(), "declared by the source in x-tevu-allowlist");
  b.Resource(tool.resource, "declared by the source in x-tevu-resource");
  Candidate c = b.Finish();
  if (base::Result<void> ok = c.Validate(); !ok) return ok.error();
  return c;
}

}  // namespace

base::Result<std::vector<Candidate>> ParseMCP(std::string_view data) {
  base::Result<MCPDocument> doc = base::json::Decode<MCPDocument>(data);
  if (!doc) {
    base::Error cause = DocumentDecodeError(doc.error());
    // Matches only an array at the root of the document, such as [{"name": "a"}], where the
    // mismatch is located and its path is empty. A wrong type deeper down has a path, so it keeps
    // the general cause set above.
    if (const auto* m = base::As<base::json::TypeMismatch>(doc.error());
        m != nullptr && m->located && m->path.empty() && m->found == "array") {
      // A tool list published on its own, without the answer around it.
      cause = base::Error::Wrap(
          "the document is an array, where an object is expected: a tools/list answer is an "
          "object whose \"tools\" holds the tools, or a JSON-RPC answer whose \"result\" "
          "does; put a bare list of tools under \"tools\"",
          {doc.error()});
    }
    return Errorf("catalogimport: the tools/list response is not valid JSON: %w", cause);
  }
  // Checked ahead of the tool list, because an error answer normally has no tools and would
  // otherwise be reported as an empty list, hiding the server's own code and message.
  if (doc->error) {
    return Errorf(
        "catalogimport: the tools/list response is a JSON-RPC error (%d: %s), not a tool "
        "list",
        doc->error->code, doc->error->message);
  }
  const base::List<MCPTool>* tools = &doc->tools;
  const std::string* cursor = &doc->next_cursor;
  // Tools at the top level win, and the result is consulted only when there are none. The cursor
  // moves together with the list, so the page check looks at the level the tools came from:
  // {"result": {"tools": [...], "nextCursor": "p2"}} ends up with cursor "p2" and is refused.
  if (tools->empty() && doc->result) {
    tools = &doc->result->tools;
    cursor = &doc->result->next_cursor;
  }
  // A cursor means the server holds more tools than this answer lists; read
  // as the whole list, the answer would silently leave the rest ungoverned.
  if (!TrimSpace(*cursor).empty()) {
    return Errorf(
        "catalogimport: the tools/list response carries nextCursor %q, so it is one page of a "
        "longer list; save every page's tools into one answer without nextCursor and import that, "
        "rather than part of the server's tools",
        *cursor);
  }
  // Comes after the cursor check, so an empty page that still has a cursor is reported as a
  // partial list.
  if (tools->empty()) {
    return Errorf("catalogimport: the response declares no tools, so there is nothing to suggest");
  }
  std::string server = base::text::FirstNonEmpty({doc->endpoint, doc->server_url});
  // The callback holds a pointer into doc and a reference to server, both local to this call, so
  // it must not be kept beyond it.
  return BuildCandidates(
      tools->size(), [tools, &server](size_t i) { return MCPCandidate((*tools)[i], i, server); });
}

}  // namespace tevu::catalogimport::internal
