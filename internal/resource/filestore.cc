#include "internal/resource/filestore.h"

#include <cstdint>
#include <set>
#include <utility>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/stored_lines.h"
#include "internal/resource/resource.h"
#include "internal/timeutil/timeutil.h"
#include "internal/types/resource.h"

namespace tevu::resource {
namespace {

using base::text::Errorf;

constexpr int64_t kStoredFormatVersion = 1;

// The registration inside a stored line, with its numbers and time text
// exactly as stored so that the line can be re-encoded byte for byte.
struct ResourceJSON {
  std::string resource_id;
  std::string tenant_id;
  int64_t kind = 0;
  std::string locator;
  int64_t data_class = 0;
  std::string owner;
  std::string residency;
  std::string created_at;
};

struct DiskResource {
  int64_t version = 0;
  std::string tenant_id;
  std::string resource_id;
  ResourceJSON resource;
};

const base::json::RecordCodec<ResourceJSON>& JsonCodec(const ResourceJSON*) {
  static const base::json::RecordCodec<ResourceJSON> codec(
      "resource.resourceJSON",
      {
          {"resource_id", &ResourceJSON::resource_id},
          {"tenant_id", &ResourceJSON::tenant_id},
          {"kind", &ResourceJSON::kind},
          {"locator", &ResourceJSON::locator},
          {"data_class", &ResourceJSON::data_class},
          {"owner", &ResourceJSON::owner},
          {"residency", &ResourceJSON::residency, base::json::kOmitEmpty},
          {"created_at", &ResourceJSON::created_at, base::json::kOmitEmpty},
      });
  return codec;
}

const base::json::RecordCodec<DiskResource>& JsonCodec(const DiskResource*) {
  static const base::json::RecordCodec<DiskResource> codec(
      "resource.diskResource", {
                                   {"version", &DiskResource::version},
                                   {"tenant_id", &DiskResource::tenant_id},
                                   {"resource_id", &DiskResource::resource_id},
                                   {"resource", &DiskResource::resource},
                               });
  return codec;
}

base::Result<types::Resource> ToResource(const ResourceJSON& in) {
  base::Result<base::Time> created = timeutil::ParseTime(in.created_at);
  if (!created) return Errorf("created_at: %w", created.error());
  types::Resource r{
      .resource_id = in.resource_id,
      .tenant_id = in.tenant_id,
      .kind = static_cast<types::ResourceKind>(in.kind),
      .locator = in.locator,
      .data_class = static_cast<types::DataClassification>(in.data_class),
      .owner = in.owner,
      .residency = in.residency,
      .created_at = *created,
  };
  if (base::Result<void> ok = r.Validate(); !ok) return ok.error();
  return r;
}

base::Result<void> VerifyStoredResource(const DiskResource& d, const std::string& place) {
  if (d.version != kStoredFormatVersion) {
    return Errorf("%w: %s has format version %d, want %d", ErrIntegrity(), place, d.version,
                  kStoredFormatVersion);
  }
  if (base::Result<types::Resource> r = ToResource(d.resource); !r) {
    return Errorf("%w: %s: %v", ErrIntegrity(), place, r.error());
  }
  if (d.tenant_id != d.resource.tenant_id || d.resource_id != d.resource.resource_id) {
    return Errorf(
        "%w: %s is filed under %q/%q but its contents are %q/%q; the key and the record must "
        "agree",
        ErrIntegrity(), place, d.tenant_id, d.resource_id, d.resource.tenant_id,
        d.resource.resource_id);
  }
  return base::Ok();
}

// The cause a line over the bound is reported with.
const base::Error& ErrLineTooLong() {
  static const base::Error e = base::Error::New(base::text::Sprintf(
      "a line is longer than %d bytes", static_cast<int64_t>(kMaxStoredLineBytes)));
  return e;
}

// The non-blank lines of the file, without their line endings. A missing file
// has none.
base::Result<std::vector<std::string>> ReadResourceLines(const std::string& path) {
  // The file is the operator's to place, so a link at its name is followed;
  // what it names must still be a regular file.
  fsutil::StoredLineRules rules{"resource", &ErrIntegrity()};
  rules.links = fsutil::Links::kFollow;
  rules.too_long = &ErrLineTooLong();
  std::vector<std::string> lines;
  base::Result<fsutil::StoredTail> tail = fsutil::ReadStoredLines(
      fsutil::RealFileSystem(), path, rules, [&lines](const fsutil::StoredLine& l) {
        lines.emplace_back(l.text);
        return base::Ok();
      });
  if (!tail) return tail.error();
  return lines;
}

}  // namespace

base::Result<std::vector<StoredResource>> ReadStored(std::string_view raw_path,
                                                     std::string_view tenant_filter) {
  const std::string path(base::text::TrimSpace(raw_path));
  if (path.empty()) {
    return base::Error::New("resource: reading stored registrations requires a path");
  }
  base::Result<std::vector<std::string>> lines = ReadResourceLines(path);
  if (!lines) return lines.error();

  std::vector<StoredResource> out;
  out.reserve(lines->size());
  std::set<std::pair<std::string, std::string>> seen;
  for (size_t i = 0; i < lines->size(); ++i) {
    const std::string& line = (*lines)[i];
    const auto n = static_cast<int64_t>(i + 1);
    base::Result<DiskResource> d = base::json::Decode<DiskResource>(line);
    if (!d) {
      return Errorf("%w: %s line %d is not a resource record: %v", ErrIntegrity(), path, n,
                    d.error());
    }
    const std::string place = base::text::Sprintf("%s line %d", path, n);
    if (base::Result<void> ok = VerifyStoredResource(*d, place); !ok) return ok.error();
    if (!seen.insert({d->tenant_id, d->resource_id}).second) {
      return Errorf("%w: %s line %d registers resource %q in tenant %q twice", ErrIntegrity(), path,
                    n, d->resource_id, d->tenant_id);
    }
    base::Result<std::string> canonical = base::json::Encode(*d);
    if (!canonical) {
      return Errorf("resource: re-encode %s/%s: %w", d->tenant_id, d->resource_id,
                    canonical.error());
    }
    if (*canonical != line) {
      return Errorf(
          "%w: %s line %d is not stored in its canonical encoding, so a copy of it would not be "
          "the bytes that were verified",
          ErrIntegrity(), path, n);
    }
    if (tenant_filter.empty() || tenant_filter == d->tenant_id) {
      out.push_back({d->tenant_id, d->resource_id, line});
    }
  }
  return out;
}

}  // namespace tevu::resource
