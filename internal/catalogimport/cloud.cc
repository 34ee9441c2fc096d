// The cloud inventory readers: the AWS resource-tagging listing, the Azure
// resource list and the Google Cloud asset search, one candidate per
// resource, reached over the cli connector.
#include <array>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/catalogimport/internal_builder.h"
#include "internal/catalogimport/internal_inventory.h"

namespace tevu::catalogimport::internal {
namespace {

using base::text::Errorf;
using base::text::FirstNonEmpty;
using base::text::TrimSpace;

// Passed to CheckedInventoryCandidate with each candidate built below, whichever cloud the export
// came from.
constexpr std::string_view kCloudConnector = "cli";

// AWS writes tags as a list of key and value records rather than as an object, so one resource can
// carry the same key twice. AWSCandidate settles such duplicates.
struct AWSTag {
  std::string key;
  std::string value;
};

struct AWSResource {
  std::string resource_arn;
  base::List<AWSTag> tags;
  // Holds the record's own "x-tevu" member, empty when the record has none. The candidate
  // functions merge it with what the tags declare.
  std::optional<XtevuObject> xtevu;
};

struct AWSEnvelope {
  base::List<AWSResource> records;
};

// Name and id back each other up: AzureCandidate takes a missing name from the id and a missing
// reference from the name, and rejects the record only when neither gives a name.
struct AzureResource {
  std::string id;
  std::string name;
  std::string type;
  std::string location;
  base::Map<std::string, std::string> tags;
  // Kept as a generic value map, from which AzureDestination reads just a few host members by
  // name.
  ValueMap properties;
  std::optional<XtevuObject> xtevu;
};

struct AzureEnvelope {
  base::List<AzureResource> records;
};

struct GCPAsset {
  std::string name;
  std::string asset_type;
  std::string project;
  std::string location;
  // Decoded as a map, so labels go through Tags, as Azure tags do, and skip the list folding that
  // AWS tags need.
  base::Map<std::string, std::string> labels;
  std::optional<XtevuObject> xtevu;
};

struct GCPEnvelope {
  base::List<GCPAsset> records;
};

// The pointer parameter is unnamed and never read; its type alone picks the overload. The codec is
// a function-local static, built on the first call and shared by reference afterwards. The other
// JsonCodec overloads work the same way.
const base::json::RecordCodec<AWSTag>& JsonCodec(const AWSTag*) {
  static const base::json::RecordCodec<AWSTag> codec("catalogimport.awsTag",
                                                     {
                                                         {"Key", &AWSTag::key},
                                                         {"Value", &AWSTag::value},
                                                     });
  return codec;
}

const base::json::RecordCodec<AWSResource>& JsonCodec(const AWSResource*) {
  static const base::json::RecordCodec<AWSResource> codec(
      "catalogimport.awsResource", {
                                       {"ResourceARN", &AWSResource::resource_arn},
                                       {"Tags", &AWSResource::tags},
                                       {"x-tevu", &AWSResource::xtevu},
                                   });
  return codec;
}

const base::json::RecordCodec<AWSEnvelope>& JsonCodec(const AWSEnvelope*) {
  // The envelope maps a single member. Its records are of type AWSResource, whose own field
  // mapping is given by the overload above.
  static const base::json::RecordCodec<AWSEnvelope> codec(
      "catalogimport.awsExport", {
                                     {"ResourceTagMappingList", &AWSEnvelope::records},
                                 });
  return codec;
}

const base::json::RecordCodec<AzureResource>& JsonCodec(const AzureResource*) {
  static const base::json::RecordCodec<AzureResource> codec(
      "catalogimport.azureResource", {
                                         {"id", &AzureResource::id},
                                         {"name", &AzureResource::name},
                                         {"type", &AzureResource::type},
                                         {"location", &AzureResource::location},
                                         {"tags", &AzureResource::tags},
                                         {"properties", &AzureResource::properties},
                                         {"x-tevu", &AzureResource::xtevu},
                                     });
  return codec;
}

const base::json::RecordCodec<AzureEnvelope>& JsonCodec(const AzureEnvelope*) {
  static const base::json::RecordCodec<AzureEnvelope> codec("catalogimport.azureExport",
                                                            {
                                                                {"value", &AzureEnvelope::records},
                                                            });
  return codec;
}

const base::json::RecordCodec<GCPAsset>& JsonCodec(const GCPAsset*) {
  static const base::json::RecordCodec<GCPAsset> codec("catalogimport.gcpAsset",
                                                       {
                                                           {"name", &GCPAsset::name},
                                                           {"assetType", &GCPAsset::asset_type},
                                                           {"project", &GCPAsset::project},
                                                           {"location", &GCPAsset::location},
                                                           {"labels", &GCPAsset::labels},
                                                           {"x-tevu", &GCPAsset::xtevu},
                                                       });
  return codec;
}

const base::json::RecordCodec<GCPEnvelope>& JsonCodec(const GCPEnvelope*) {
  static const base::json::RecordCodec<GCPEnvelope> codec("catalogimport.gcpExport",
                                                          {
                                                              {"assets", &GCPEnvelope::records},
                                                          });
  return codec;
}

// The tags or labels that can declare something; the others never do.
TagMap Tags(const base::Map<std::string, std::string>& m) {
  TagMap tags;
  for (const auto& [name, value] : m.map()) {
    // Names and values are copied as they stand, without trimming. The end hint suits names that
    // arrive in ascending order; with any other order the entries are still placed correctly, only
    // more slowly.
    if (DeclarationKey(name)) tags.emplace_hint(tags.end(), name, value);
  }
  return tags;
}

// The destination named by a resource's properties, and where it was found.
std::pair<std::string, std::string> AzureDestination(const AzureResource& r) {
  // A record without properties gives two empty strings, the same result as properties that name
  // no host.
  if (r.properties.is_nil()) return {};
  // Order is precedence: the first member with non-empty text wins. With an empty fqdn and a
  // defaultHostName of "app1", the result is "app1" and a basis that names
  // properties.defaultHostName.
  for (std::string_view member : {"fqdn", "defaultHostName", "hostName"}) {
    if (std::string d = JsonPathString(r.properties, {member}); !d.empty()) {
      return {d, base::text::Sprintf("the resource record's properties.%s, which the export names "
                                     "as a host",
                                     member)};
    }
  }
  return {};
}

// The candidate of the export's resource `i`.
base::Result<Candidate> AWSCandidate(const AWSResource& r, size_t i) {
  // Trimmed before the test, so an ARN of blanks alone is rejected like a missing one. One
  // rejected resource yields an error that carries its index in the export.
  std::string arn(TrimSpace(r.resource_arn));
  if (arn.empty()) {
    return Errorf(
        "catalogimport: AWS resource %d declares no ResourceARN; the ARN is both the origin and "
        "the object's reference",
        i);
  }
  // Both parts come back as owned strings, so they stay valid when arn is moved from further down.
  auto [service, name] = AWSARNIdentity(arn);
  // The tags as a map from trimmed key to trimmed value, a later tag of a
  // key replacing an earlier one; only those that can declare are kept.
  std::vector<TagView> given;
  given.reserve(r.tags.size());
  for (const AWSTag& t : r.tags) given.emplace_back(TrimSpace(t.key), TrimSpace(t.value));
  std::vector<TagView> tags;
  DeclaringTags(given, tags);
  // Must be built before the item below, which moves arn into its reference; afterwards arn no
  // longer holds a usable value.
  std::string origin = "AWS resource " + arn;
  InventoryItem item{
      .provider = "aws",
      .service = std::move(service),
      .name = std::move(name),
      .reference = std::move(arn),
      .origin = std::move(origin),
      .declared = DeclarationTags(tags).Merged(r.xtevu),
  };
  return CheckedInventoryCandidate(Source::kAWS, kCloudConnector, item);
}

// The candidate of the export's resource `i`.
base::Result<Candidate> AzureCandidate(const AzureResource& r, size_t i) {
  std::string name(TrimSpace(r.name));
  // With no name, an id of "/groups/g1/vm1" gives the name "vm1". An id that is empty or just "/"
  // gives an empty segment, which the next test turns into an error.
  if (name.empty()) name = LastPathSegment(r.id);
  if (name.empty()) {
    return Errorf(
        "catalogimport: Azure resource %d declares no name and no id, so no capability id could "
        "be derived",
        i);
  }
  // The full id is preferred because it tells apart resources that share a name; the name stands
  // in when there is no id. Since name is non-empty here, the reference always has text.
  std::string reference = FirstNonEmpty({r.id, name});
  std::string type(TrimSpace(r.type));
  std::string origin = "Azure resource " + reference;
  // The type is added only when present, so the origin reads "Azure resource vm1 (T)" or plain
  // "Azure resource vm1", never with empty parentheses.
  if (!type.empty()) origin += " (" + type + ")";
  // Both strings are empty when no host was found, and the item then carries an empty destination
  // and basis.
  auto [destination, basis] = AzureDestination(r);
  InventoryItem item{
      .provider = "azure",
      .service = type,
      .name = name,
      .reference = reference,
      .origin = origin,
      .destination = destination,
      .destination_basis = basis,
      .declared = DeclarationTags(Tags(r.tags)).Merged(r.xtevu),
  };
  return CheckedInventoryCandidate(Source::kAzure, kCloudConnector, item);
}

// The candidate of the export's asset `i`.
base::Result<Candidate> GCPCandidate(const GCPAsset& a, size_t i) {
  std::string asset(TrimSpace(a.name));
  if (asset.empty()) {
    return Errorf(
        "catalogimport: GCP asset %d declares no name; the asset name is both the origin and the "
        "object's reference",
        i);
  }
  std::string service(TrimSpace(a.asset_type));
  // An asset without a type is still accepted and filed under a generic service; only a missing
  // name rejects it.
  if (service.empty()) service = "asset";
  std::string origin = "GCP asset " + asset;
  // The project only enriches the origin text. It plays no part in the name or the reference.
  if (std::string_view project = TrimSpace(a.project); !project.empty()) {
    origin += " in " + std::string(project);
  }
  // The reference keeps the whole asset name while the name is its last segment:
  // "projects/p1/instances/vm1" is referenced in full and named "vm1".
  InventoryItem item{
      .provider = "gcp",
      .service = service,
      .name = LastPathSegment(asset),
      .reference = asset,
      .origin = origin,
      .declared = DeclarationTags(Tags(a.labels)).Merged(a.xtevu),
  };
  return CheckedInventoryCandidate(Source::kGCP, kCloudConnector, item);
}

}  // namespace

// Splits at the first five colons, takes the third part as the service and cuts the sixth down to
// its last segment. "arn:aws:lambda:r1:111:function:resize" gives {"lambda", "resize"}. Input that
// doesn't split, or leaves no name, falls back to a slug of the whole text, so distinct resources
// don't collapse into one blank name.
std::pair<std::string, std::string> AWSARNIdentity(std::string_view arn) {
  std::array<std::string_view, 6> parts;
  size_t count = 0;
  std::string_view rest = arn;
  // The loop fills at most parts[0] to parts[4]; slot 5 is reserved for the remainder. Empty parts
  // count too, so "arn:aws:s3:::logs" reaches five colons and leaves "logs" as the rest.
  while (count < 5) {
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) break;
    parts[count++] = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  // Fewer than five colons means this isn't a full ARN, so no part of it is trusted as a service.
  if (count < 5) return {"resource", SlugID(arn)};
  parts[5] = rest;  // the sixth part keeps any further ":"
  std::string service(TrimSpace(parts[2]));
  if (service.empty()) service = "resource";
  std::string_view name = TrimSpace(parts[5]);
  // Cutting at the last "/" and then at the last ":" leaves neither character in the name:
  // "service/main/web" becomes "web", and "a/b:c" becomes first "b:c", then "c".
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(colon + 1);
  }
  // A resource part that is blank or ends in a separator, such as "table/", leaves nothing to
  // name. The service already found is kept and only the name falls back.
  if (TrimSpace(name).empty()) return {service, SlugID(arn)};
  return {service, std::string(name)};
}

// Blanks are trimmed first so that a trailing "/" behind them is still removed. "/a/b/" gives "b",
// text without a slash comes back whole, and "" or "/" gives an empty string, which callers must
// be ready for.
std::string LastPathSegment(std::string_view id) {
  std::string_view t = base::text::TrimRight(TrimSpace(id), "/");
  size_t slash = t.rfind('/');
  return std::string(slash == std::string_view::npos ? t : t.substr(slash + 1));
}

// Three failures are told apart, and their order matters: the result must hold a value before the
// optional inside it is read, and the optional must be set before its vector is. They stand for
// undecodable input, JSON of another shape, and a list with no entries.
base::Result<std::vector<Candidate>> ParseAWS(std::string_view data) {
  // The envelope is tried first here because the AWS command prints an object around its list; the
  // Azure and GCP readers pass false since their commands print a bare array. Either shape is
  // accepted in all three.
  base::Result<std::optional<std::vector<AWSResource>>> records =
      InventoryRecords<AWSResource, AWSEnvelope>(data, /*envelope_first=*/true);
  if (!records) {
    return Errorf(
        "catalogimport: the AWS export is not valid JSON: %w (produce it with: aws "
        "resourcegroupstaggingapi get-resources --output json)",
        DocumentDecodeError(records.error()));
  }
  if (!*records) {
    return Errorf(
        "catalogimport: the AWS export is not a resource list: want "
        "{\"ResourceTagMappingList\":[{\"ResourceARN\":...}]} or a bare array of those records "
        "(produce it with: aws resourcegroupstaggingapi get-resources --output json)");
  }
  if ((*records)->empty()) {
    return Errorf(
        "catalogimport: the AWS export lists no resources, so there is nothing to suggest");
  }
  // The first dereference opens the result, the second the optional; both were checked above.
  // AWSCandidate is handed over as the per-record builder and gets each record's index for its
  // error text.
  return RecordCandidates(**records, AWSCandidate);
}

base::Result<std::vector<Candidate>> ParseAzure(std::string_view data) {
  base::Result<std::optional<std::vector<AzureResource>>> records =
      InventoryRecords<AzureResource, AzureEnvelope>(data, /*envelope_first=*/false);
  if (!records) {
    return Errorf(
        "catalogimport: the Azure export is not valid JSON: %w (produce it with: az resource list "
        "--output json)",
        DocumentDecodeError(records.error()));
  }
  if (!*records) {
    return Errorf(
        "catalogimport: the Azure export is not a resource list: want a bare array of resources "
        "or {\"value\":[...]} (produce it with: az resource list --output json)");
  }
  // An empty list is well-formed but is reported as an error, so a caller never receives an empty
  // success from an export without resources.
  if ((*records)->empty()) {
    return Errorf(
        "catalogimport: the Azure export lists no resources, so there is nothing to suggest");
  }
  return RecordCandidates(**records, AzureCandidate);
}

base::Result<std::vector<Candidate>> ParseGCP(std::string_view data) {
  base::Result<std::optional<std::vector<GCPAsset>>> records =
      InventoryRecords<GCPAsset, GCPEnvelope>(data, /*envelope_first=*/false);
  if (!records) {
    return Errorf(
        "catalogimport: the GCP export is not valid JSON: %w (produce it with: gcloud asset "
        "search-all-resources --format=json)",
        DocumentDecodeError(records.error()));
  }
  // Reached when the input decoded as JSON but matched neither accepted shape, so the message
  // spells out both.
  if (!*records) {
    return Errorf(
        "catalogimport: the GCP export is not an asset list: want a bare array of assets or "
        "{\"assets\":[...]} (produce it with: gcloud asset search-all-resources --format=json)");
  }
  if ((*records)->empty()) {
    return Errorf("catalogimport: the GCP export lists no assets, so there is nothing to suggest");
  }
  return RecordCandidates(**records, GCPCandidate);
}

}  // namespace tevu::catalogimport::internal
