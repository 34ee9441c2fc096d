// The OpenAPI 3.x reader: one candidate per operation of every path.
#include <array>
#include <map>
#include <optional>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/catalogimport/internal_builder.h"

namespace tevu::catalogimport::internal {
namespace {

using base::text::Errorf;
using base::text::TrimSpace;

// Decodes an API description and produces candidates from the HTTP operations it declares.
// ParseOpenAPI checks the version and that there are paths, ListOperations flattens the path items
// into a vector of Operation records, and BuildCandidates then calls OpenAPICandidate for each
// record by position. The records hold pointers into the decoded document, so it has to stay alive
// and unchanged until the candidates are built. Listing can stop early at a reference; its error
// is held back until the operations listed before it have been built, so the refusal reported is
// the first in document order as listed.
struct OpenAPIServer {
  std::string url;
};

struct OpenAPIOperation {
  // A value that is not blank makes ListOperations refuse the document.
  std::string ref;
  std::string operation_id;
  std::string summary;
  bool deprecated = false;
  // Replaces the servers of the path item and the document when it has entries; an empty list
  // counts as absent.
  base::List<OpenAPIServer> servers;
  std::string resource;
  std::string risk_tier;
  std::string data_class;
  base::List<std::string> actions;
  base::List<std::string> allowlist;
};

struct OpenAPIPathItem {
  std::string ref;
  // On the heap: a path item usually has one or two of its eight methods.
  base::HeapOptional<OpenAPIOperation> get, put, post, del, options, head, patch, trace;
  base::List<OpenAPIServer> servers;
  // Fallback for operations on this path that declare no resource of their own.
  std::string resource;
};

struct OpenAPIDocument {
  std::string openapi;
  // Read so that a document of the older format can be refused with its version named, rather than
  // with a message about a missing openapi field.
  std::string swagger;
  base::List<OpenAPIServer> servers;
  // A sorted map, so the order of candidates depends on the path strings and not on where the
  // paths stand in the file: "/a" comes before "/b" even if written after it.
  std::map<std::string, OpenAPIPathItem> paths;
};

// As with the other overloads here, the pointer argument just selects the type, and the static
// codec is built once, on the first call.
const base::json::RecordCodec<OpenAPIServer>& JsonCodec(const OpenAPIServer*) {
  static const base::json::RecordCodec<OpenAPIServer> codec("catalogimport.openAPIServer",
                                                            {{"url", &OpenAPIServer::url}});
  return codec;
}

const base::json::RecordCodec<OpenAPIOperation>& JsonCodec(const OpenAPIOperation*) {
  static const base::json::RecordCodec<OpenAPIOperation> codec(
      "catalogimport.openAPIOperation", {
                                            {"$ref", &OpenAPIOperation::ref},
                                            {"operationId", &OpenAPIOperation::operation_id},
                                            {"summary", &OpenAPIOperation::summary},
                                            {"deprecated", &OpenAPIOperation::deprecated},
                                            {"servers", &OpenAPIOperation::servers},
                                            {"x-tevu-resource", &OpenAPIOperation::resource},
                                            {"x-tevu-risk-tier", &OpenAPIOperation::risk_tier},
                                            {"x-tevu-data-class", &OpenAPIOperation::data_class},
                                            {"x-tevu-actions", &OpenAPIOperation::actions},
                                            {"x-tevu-allowlist", &OpenAPIOperation::allowlist},
                                        });
  return codec;
}

// The JSON key "delete" maps to the field del, because delete is a reserved word in C++.
const base::json::RecordCodec<OpenAPIPathItem>& JsonCodec(const OpenAPIPathItem*) {
  static const base::json::RecordCodec<OpenAPIPathItem> codec(
      "catalogimport.openAPIPathItem", {
                                           {"$ref", &OpenAPIPathItem::ref},
                                           {"get", &OpenAPIPathItem::get},
                                           {"put", &OpenAPIPathItem::put},
                                           {"post", &OpenAPIPathItem::post},
                                           {"delete", &OpenAPIPathItem::del},
                                           {"options", &OpenAPIPathItem::options},
                                           {"head", &OpenAPIPathItem::head},
                                           {"patch", &OpenAPIPathItem::patch},
                                           {"trace", &OpenAPIPathItem::trace},
                                           {"servers", &OpenAPIPathItem::servers},
                                           {"x-tevu-resource", &OpenAPIPathItem::resource},
                                       });
  return codec;
}

const base::json::RecordCodec<OpenAPIDocument>& JsonCodec(const OpenAPIDocument*) {
  static const base::json::RecordCodec<OpenAPIDocument> codec(
      "catalogimport.openAPIDocument", {
                                           {"openapi", &OpenAPIDocument::openapi},
                                           {"swagger", &OpenAPIDocument::swagger},
                                           {"servers", &OpenAPIDocument::servers},
                                           {"paths", &OpenAPIDocument::paths},
                                       });
  return codec;
}

// Pairs an HTTP method name with a pointer to the matching member of OpenAPIPathItem, so that
// loops can visit the slots as item.*row.slot. A method missing from the table would be decoded
// but never listed.
struct MethodRow {
  std::string_view name;
  base::HeapOptional<OpenAPIOperation> OpenAPIPathItem::*slot;
};

// The operation slots in the order their candidates come out.
constexpr std::array<MethodRow, 8> kOpenAPIMethods = {{
    {"GET", &OpenAPIPathItem::get},
    {"PUT", &OpenAPIPathItem::put},
    {"POST", &OpenAPIPathItem::post},
    {"DELETE", &OpenAPIPathItem::del},
    {"OPTIONS", &OpenAPIPathItem::options},
    {"HEAD", &OpenAPIPathItem::head},
    {"PATCH", &OpenAPIPathItem::patch},
    {"TRACE", &OpenAPIPathItem::trace},
}};

// Builds the candidate for one operation. The path item is passed along with the operation because
// it supplies the fallback servers and resource; the method and path give the origin text, the
// fallback id and the endpoint.
base::Result<Candidate> OpenAPICandidate(const OpenAPIDocument& doc, const OpenAPIPathItem& item,
                                         const OpenAPIOperation& op, const std::string& path,
                                         std::string_view method) {
  // Text that tells a reader which operation this is, also used in the error below: GET on /pets
  // with the summary "List pets" gives "GET /pets (List pets)".
  std::string origin = std::string(method) + " " + path;
  if (std::string_view summary = TrimSpace(op.summary); !summary.empty()) {
    origin += " (" + std::string(summary) + ")";
  }
  // An absent operationId and one that CleanID reduces to nothing both fall back to a slug of
  // method and path. The summary is left out of the slug, so rewording it does not change the id.
  std::string id = CleanID(op.operation_id);
  if (id.empty()) id = SlugID(std::string(method) + " " + path);
  Builder b(Source::kOpenAPI, id, origin, "http");

  // The most specific list that has entries wins: operation, then path item, then document. Lists
  // are replaced whole and never merged, so an operation with one server ignores the two its
  // document may declare. An empty list falls through to the next level.
  const base::List<OpenAPIServer>* servers = &doc.servers;
  if (!op.servers.empty()) {
    servers = &op.servers;
  } else if (!item.servers.empty()) {
    servers = &item.servers;
  }
  // Only the first server counts: a blank one is not skipped for a later
  // one, which would register a destination the document did not lead with.
  if (!servers->empty() && !TrimSpace((*servers)[0].url).empty()) {
    b.Endpoint(JoinURL((*servers)[0].url, path),
               "the document's server URL joined with the operation's path");
  } else {
    // Reached when the chosen list is empty or its first URL is blank; the candidate is still
    // built, with a finding recorded in place of an endpoint.
    b.Find("endpoint", "", "the document declares no server, so no destination could be inferred");
  }
  b.Method(method);
  // The suggestion made from the method goes in before the declared tier and actions, which are
  // meant to replace it.
  b.SetEffect(SuggestForMethod(method));
  base::Result<void> declared =
      b.Tier(op.risk_tier,
             "declared by the source in x-tevu-risk-tier, which replaces the HTTP-method "
             "suggestion");
  // Each step runs only if the one before succeeded, so declared keeps the first failure and a
  // single check after the chain reports it with the operation's origin.
  if (declared) {
    declared = b.Actions(op.actions.vector(),
                         "declared by the source in x-tevu-actions, which replaces the "
                         "HTTP-method suggestion");
  }
  if (declared) {
    declared = b.DataClass(op.data_class,
                           "declared by the source in x-tevu-data-class; the importer never "
                           "guesses a class");
  }
  if (!declared) return Errorf("catalogimport: operation %s: %w", origin, declared.error());
  b.Allowlist(op.allowlist.vector(), "declared by the source in x-tevu-allowlist");
  // A blank resource on the operation counts as undeclared, and the path item's value is used with
  // a reason naming that level. If that is absent too, Resource receives an empty string.
  if (!TrimSpace(op.resource).empty()) {
    b.Resource(op.resource, "declared by the source in x-tevu-resource");
  } else {
    b.Resource(item.resource, "declared by the source in x-tevu-resource on the path item");
  }
  // Deprecation does not drop the operation. It adds a finding and a note to the candidate,
  // leaving the decision to whoever reviews the import.
  if (op.deprecated) {
    b.Find("capability_id", id, "the source marks this operation deprecated");
    b.Note("capability_id",
           "the source marks this operation deprecated; confirm it is still a capability the "
           "estate wants governed before registering it");
  }
  Candidate c = b.Finish();
  if (base::Result<void> ok = c.Validate(); !ok) return ok.error();
  return c;
}

// One operation of the document, in the order candidates come out.
struct Operation {
  // The pointers refer to the key, path item and operation inside the decoded document, so a
  // record owns nothing but its small handles. The method name views a string literal from
  // kOpenAPIMethods.
  const std::string* path;
  const OpenAPIPathItem* item;
  const OpenAPIOperation* op;
  std::string_view method;
};

// The document's operations in order (std::map walks the paths in ascending
// bytewise order), up to the first path item or operation that is a $ref,
// whose refusal is the error; `out` then holds those before it.
base::Result<void> ListOperations(const OpenAPIDocument& doc, std::vector<Operation>& out) {
  // Counts the filled slots first so that the vector is allocated once; each has_value() adds 0 or
  // 1, so a path with GET and POST adds 2. The count also covers entries after a $ref, so it is an
  // upper bound when listing stops early.
  size_t operations = 0;
  for (const auto& [path, item] : doc.paths) {
    for (const MethodRow& row : kOpenAPIMethods) operations += (item.*row.slot).has_value();
  }
  out.reserve(operations);
  for (const auto& [path, item] : doc.paths) {
    // Tested before the item's methods, so a path item that has both a $ref and methods of its own
    // contributes none of them.
    if (std::string_view ref = TrimSpace(item.ref); !ref.empty()) {
      return Errorf(
          "catalogimport: path %q is a $ref (%s) and this importer does not resolve references; "
          "import a document with the path items inlined rather than silently skipping an "
          "operation",
          path, item.ref);
    }
    for (const MethodRow& row : kOpenAPIMethods) {
      const base::HeapOptional<OpenAPIOperation>& op = item.*row.slot;
      if (!op) continue;
      if (std::string_view ref = TrimSpace(op->ref); !ref.empty()) {
        return Errorf(
            "catalogimport: operation %s %s is a $ref (%s) and this importer does not resolve "
            "references; import a document with the operations inlined rather than silently "
            "skipping an operation",
            row.name, path, op->ref);
      }
      // The addresses stay valid because the loop binds to the map's own elements by reference.
      // Copying path or item in the loop header would leave these pointers dangling.
      out.push_back({&path, &item, &*op, row.name});
    }
  }
  return {};
}

}  // namespace

// Runs its checks from the outside in: JSON, version, paths, then operations. Each check relies on
// the earlier ones, and the first that fails decides the message.
base::Result<std::vector<Candidate>> ParseOpenAPI(std::string_view data) {
  base::Result<OpenAPIDocument> doc = base::json::Decode<OpenAPIDocument>(data);
  if (!doc)
    return Errorf("catalogimport: the document is not valid JSON: %w",
                  DocumentDecodeError(doc.error()));
  std::string_view swagger = TrimSpace(doc->swagger);
  std::string_view openapi = TrimSpace(doc->openapi);
  // Applies only when openapi is blank. A document carrying both fields is judged by openapi
  // alone, in the next check.
  if (!swagger.empty() && openapi.empty()) {
    return Errorf(
        "catalogimport: this is a Swagger %s document; this importer reads OpenAPI 3.x, so "
        "convert it first (a 2.0 document has a different host/basePath/schemes shape and "
        "half-reading it would guess destinations)",
        swagger);
  }
  // The dot is part of the test: "3.0.3" and "3.1.0" pass, while "3" and "30.1" do not. A document
  // with neither version field also ends here, reported with an empty openapi value.
  if (!openapi.starts_with("3.")) {
    return Errorf(
        "catalogimport: the document declares openapi %q; this importer reads OpenAPI 3.x",
        doc->openapi);
  }
  if (doc->paths.empty()) {
    return Errorf("catalogimport: the document declares no paths, so there is nothing to suggest");
  }
  std::vector<Operation> operations;
  // The result is kept rather than returned at once, because operations already holds the entries
  // that precede a refused reference and those are built first.
  base::Result<void> listed = ListOperations(*doc, operations);
  base::Result<std::vector<Candidate>> out =
      BuildCandidates(operations.size(), [&doc, &operations](size_t i) {
        const Operation& o = operations[i];
        return OpenAPICandidate(*doc, *o.item, *o.op, *o.path, o.method);
      });
  // An operation's refusal comes before the $ref that ended the list.
  if (!out) return out;
  // Must come before the empty check: when the very first path is a $ref nothing was listed, and
  // the message about having no operations would hide the real cause.
  if (!listed) return listed.error();
  // With listing complete, an empty result means that no path item had any of the methods in the
  // table, for instance paths that carry only servers.
  if (out->empty()) {
    return Errorf("catalogimport: the document declares %d path(s) and no operation on any of them",
                  doc->paths.size());
  }
  return out;
}

}  // namespace tevu::catalogimport::internal
