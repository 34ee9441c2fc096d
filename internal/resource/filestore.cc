#include "internal/resource/filestore.h"

#include <cstdint>
#include <set>
#include <utility>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/resource/resource.h"
#include "internal/timeutil/timeutil.h"
#include "internal/types/resource.h"

namespace tevu::resource {
namespace {

using base::text::Errorf;

constexpr int64_t kStoredFormatVersion = 1;
constexpr size_t kReadChunk = 64 << 10;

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

// The non-blank lines of the file, without their line endings. A missing file
// has none.
base::Result<std::vector<std::string>> ReadResourceLines(const std::string& path) {
  std::vector<std::string> lines;
  base::Result<base::fs::File> f = base::fs::File::Open(path, base::fs::OpenFlag::kRead);
  if (!f) {
    if (base::Is(f.error(), base::fs::ErrNotExist())) return lines;
    return Errorf("resource: open %s: %w", path, f.error());
  }
  std::string line;
  auto finish = [&lines](std::string& l) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!base::text::TrimSpace(l).empty()) lines.push_back(std::move(l));
    l.clear();
  };
  auto too_long = [&path] {
    return Errorf("resource: read %s: %w", path,
                  base::Error::New(base::text::Sprintf("a line is longer than %d bytes",
                                                       static_cast<int64_t>(kMaxStoredLineBytes))));
  };
  std::string buf(kReadChunk, '\0');
  for (;;) {
    base::Result<size_t> n = f->Read(buf.data(), buf.size());
    if (!n) return Errorf("resource: read %s: %w", path, n.error());
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      std::string_view piece = chunk.substr(0, lf);
      // The line with its line ending must fit the bound; so must a last
      // line that has none yet.
      if (line.size() + piece.size() + 1 > kMaxStoredLineBytes) return too_long();
      line.append(piece);
      if (lf == std::string_view::npos) break;
      finish(line);
      chunk.remove_prefix(lf + 1);
    }
  }
  finish(line);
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
