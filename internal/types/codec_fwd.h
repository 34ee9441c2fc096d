// Forward declarations of the JSON codec templates, so that the vocabulary's
// headers can declare each record's stored form (its `JsonCodec`, found by
// argument-dependent lookup) without pulling in the codec. Include
// "internal/base/json/codec.h" to encode or decode.
#ifndef TEVU_INTERNAL_TYPES_CODEC_FWD_H_
#define TEVU_INTERNAL_TYPES_CODEC_FWD_H_

namespace tevu::base::json {
template <typename T>
class RecordCodec;
template <typename T>
struct TypeCodec;
}  // namespace tevu::base::json

#endif  // TEVU_INTERNAL_TYPES_CODEC_FWD_H_
