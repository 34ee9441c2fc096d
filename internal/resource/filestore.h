// The resource registrations file `resources.jsonl`: the durable register the
// daemon keeps, read here only, to be copied elsewhere exactly as it was
// verified.
//
// One registration per line, lines separated by LF (a CR before the LF is
// dropped; the last line may lack its LF; blank lines are skipped). Each line
// is exactly the compact, HTML-safe JSON of
//
//   {"version":1,"tenant_id":T,"resource_id":R,
//    "resource":{"resource_id":R,"tenant_id":T,"kind":N,"locator":L,
//                "data_class":N,"owner":O,"residency":S,"created_at":RFC3339}}
//
// with "residency" and "created_at" left out when empty, the kinds and data
// classes as their numbers, and no (tenant, resource id) on two lines. A line
// that decodes but is not in exactly that byte form fails verification, so a
// verified copy is byte for byte what was checked.
#ifndef TEVU_INTERNAL_RESOURCE_FILESTORE_H_
#define TEVU_INTERNAL_RESOURCE_FILESTORE_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/fsutil/line_reader.h"

namespace tevu::resource {

// The longest line, its line ending included: the stored-line bound every
// store shares, which this package's code and tests name unqualified.
using fsutil::kMaxStoredLineBytes;

// One verified line: one resource of a tenant's inventory.
struct StoredResource {
  std::string tenant_id;
  std::string resource_id;
  std::string payload;  // the line exactly as stored, without its line ending

  friend bool operator==(const StoredResource&, const StoredResource&) = default;
};

// Every line of the file at `path` (surrounding white space trimmed), each
// verified, in file order; only the lines of `tenant_filter` when it is not
// empty, although every line is verified whatever the filter. A missing or
// empty file gives an empty list. Refusals: a blank path; "resource: open %s:
// %w"; "resource: read %s: %w" (a read failure, or a line longer than
// kMaxStoredLineBytes); and, wrapping ErrIntegrity(), a path that is not a
// regular file (a FIFO, a device or a directory, refused at once), a line that is not a
// resource record, has another format version, does not validate, is filed
// under another key than its contents, repeats a (tenant, resource id), or is
// not in its canonical encoding (line numbers count non-blank lines from 1).
// The first failure is returned alone. The file is read through a bounded
// buffer and no lock is taken.
[[nodiscard]] base::Result<std::vector<StoredResource>> ReadStored(std::string_view path,
                                                                   std::string_view tenant_filter);

}  // namespace tevu::resource

#endif  // TEVU_INTERNAL_RESOURCE_FILESTORE_H_
