// The stored form of a freeze file and the checks shared by the read and the
// acts. Private to the freeze package (and its tests).
#ifndef TEVU_INTERNAL_FREEZE_INTERNAL_H_
#define TEVU_INTERNAL_FREEZE_INTERNAL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/freeze/freeze.h"
#include "internal/types/codec_fwd.h"

namespace tevu::freeze::internal_freeze {

// A freeze file's object, keys in stored order; times as their FormatTime
// text, a zero lift time being the empty text (and left out).
struct DiskRecord {
  int64_t version = 0;
  std::string tenant_id;
  std::string state;
  std::string engaged_by;
  std::string engaged_at;
  std::string engage_reason;
  std::string lifted_by;
  std::string lifted_at;
  std::string lift_reason;
  std::string hash;
};

const base::json::RecordCodec<DiskRecord>& JsonCodec(const DiskRecord*);

// The record's file form, "hash" left empty.
DiskRecord ToDisk(const Record& rec);

// HashObject of `d` with "hash" set to the empty text.
[[nodiscard]] base::Result<std::string> SealOf(DiskRecord d);

// The sealed file bytes of `rec`: one compact, HTML-safe object and a line
// feed.
[[nodiscard]] base::Result<std::string> EncodeFile(const Record& rec);

// `value` trimmed, or ErrInvalid when it is empty, over kMaxIdentifierBytes,
// holds a byte below 32 or 127, or is not valid UTF-8 (named `name`).
[[nodiscard]] base::Result<std::string> CheckIdentifier(std::string_view name,
                                                        std::string_view value);

}  // namespace tevu::freeze::internal_freeze

#endif  // TEVU_INTERNAL_FREEZE_INTERNAL_H_
