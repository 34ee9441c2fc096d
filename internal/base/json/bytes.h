// Bytes: a byte string of a stored record (a signature, a key, a digest),
// distinct from text so that the JSON codec writes it as padded standard
// base64. Like base::List it remembers nil apart from empty: nil is written
// null, an empty present value "".
//
//   base::Bytes sig;                       // nil
//   sig = base::Bytes(raw_signature);      // present
//   sig.str();                             // the raw bytes
#ifndef TEVU_INTERNAL_BASE_JSON_BYTES_H_
#define TEVU_INTERNAL_BASE_JSON_BYTES_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tevu::base {

class Bytes {
 public:
  // Nil.
  Bytes() = default;
  // Present, holding `bytes` (present even when empty).
  explicit Bytes(std::string bytes) : bytes_(std::move(bytes)), present_(true) {}
  explicit Bytes(std::string_view bytes) : bytes_(bytes), present_(true) {}
  explicit Bytes(const char* bytes) : bytes_(bytes), present_(true) {}

  bool is_nil() const { return !present_; }
  void Reset() {
    bytes_.clear();
    present_ = false;
  }

  const std::string& str() const { return bytes_; }
  std::string_view view() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.present_ == b.present_ && a.bytes_ == b.bytes_;
  }

 private:
  std::string bytes_;
  bool present_ = false;
};

}  // namespace tevu::base

#endif  // TEVU_INTERNAL_BASE_JSON_BYTES_H_
