// A text held in sixteen bytes, for records kept by the hundred thousand whose
// text fields are mostly empty or short:
//
//   struct Receipt { base::text::CompactString receipt_id; ... };
//   r.receipt_id = "rcpt-1";                 // held in place
//   std::string_view id = r.receipt_id;      // reads as a view
//   if (r.receipt_id == other_id) ...        // compares with any text
//
// Up to 15 bytes are held in place and a longer text is one heap block of its
// own length (the bytes and a terminating NUL), so that a field costs half a
// std::string, which holds the same 15 bytes in place, and a long one no more.
// It is a value: copying copies the text, and a move leaves the source empty.
// A fixed text that is made by the thousand (a sentence every record of a
// kind carries) can be made once as a permanent text, which its copies share
// without allocating:
//
//   static const CompactString kBasis = CompactString::Permanent("the export names ...");
//   finding.basis = kBasis;  // no allocation
// It converts to std::string_view, and explicitly to std::string (`str()`),
// so that no hidden copy is made where a string is taken, and compares with
// any text bytewise.
//
// The view of a text held in place points into the object itself: as with a
// short std::string, it is valid only while the object neither moves nor
// changes. Not thread-safe for writes; concurrent reads are safe.
#ifndef TEVU_INTERNAL_BASE_TEXT_COMPACT_STRING_H_
#define TEVU_INTERNAL_BASE_TEXT_COMPACT_STRING_H_

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tevu::base::text {

class CompactString;

template <typename T>
concept TextLike = std::is_convertible_v<const T&, std::string_view> &&
    !std::is_same_v<std::remove_cvref_t<T>, CompactString>;

class CompactString {
 public:
  static constexpr size_t npos = std::string_view::npos;
  // The longest text held in place.
  static constexpr size_t kInline = 15;

  CompactString() noexcept = default;
  template <TextLike T>
  CompactString(const T& text) {  // NOLINT(google-explicit-constructor): a text field
    Assign(std::string_view(text));
  }
  CompactString(const CompactString& other) {
    if (other.IsPermanent()) {
      rep_ = other.rep_;
    } else {
      Assign(other.view());
    }
  }
  CompactString(CompactString&& other) noexcept : rep_(std::exchange(other.rep_, Rep{})) {}
  ~CompactString() { Release(); }

  // `text` held in a block that lives as long as the process: copies of the
  // result share it, and neither they nor the result free it. For fixed
  // texts only, each made once (keep the result in a static and copy it):
  // every call takes a block of its own for good. A text of 15 bytes or
  // fewer is held in place as usual.
  static CompactString Permanent(std::string_view text);

  CompactString& operator=(const CompactString& other) {
    if (this != &other) CompactString(other).swap(*this);
    return *this;
  }
  CompactString& operator=(CompactString&& other) noexcept {
    CompactString(std::move(other)).swap(*this);
    return *this;
  }
  template <TextLike T>
  CompactString& operator=(const T& text) {
    CompactString(std::string_view(text)).swap(*this);
    return *this;
  }

  bool empty() const noexcept { return size() == 0; }
  size_t size() const noexcept { return IsInline() ? InlineSize() : rep_.size & ~kPermanentBit; }
  size_t length() const noexcept { return size(); }
  const char* data() const noexcept {
    if (IsInline()) return reinterpret_cast<const char*>(&rep_);
    return rep_.block == nullptr ? "" : rep_.block;
  }
  std::string_view view() const noexcept {
    if (IsInline()) return {reinterpret_cast<const char*>(&rep_), InlineSize()};
    return {rep_.block == nullptr ? "" : rep_.block, rep_.size & ~kPermanentBit};
  }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: reads as a view
  explicit operator std::string() const { return str(); }

  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](size_t i) const noexcept { return data()[i]; }
  char front() const noexcept { return data()[0]; }
  char back() const noexcept { return data()[size() - 1]; }

  size_t find(std::string_view s, size_t pos = 0) const noexcept { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const noexcept { return view().find(c, pos); }
  size_t rfind(std::string_view s, size_t pos = npos) const noexcept {
    return view().rfind(s, pos);
  }
  size_t rfind(char c, size_t pos = npos) const noexcept { return view().rfind(c, pos); }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  bool contains(std::string_view s) const noexcept { return view().find(s) != npos; }
  // As std::string's: a new string of at most `n` bytes from `pos`.
  std::string substr(size_t pos = 0, size_t n = npos) const {
    return std::string(view().substr(pos, n));
  }

  void clear() noexcept { CompactString().swap(*this); }
  CompactString& operator+=(std::string_view s) {
    std::string joined(view());
    joined.append(s);
    return *this = joined;
  }
  void swap(CompactString& other) noexcept { std::swap(rep_, other.rep_); }

  friend bool operator==(const CompactString& a, const CompactString& b) noexcept {
    return a.view() == b.view();
  }
  friend std::strong_ordering operator<=>(const CompactString& a, const CompactString& b) noexcept {
    return a.view().compare(b.view()) <=> 0;
  }
  template <TextLike T>
  friend bool operator==(const CompactString& a, const T& b) noexcept {
    return a.view() == std::string_view(b);
  }
  template <TextLike T>
  friend std::strong_ordering operator<=>(const CompactString& a, const T& b) noexcept {
    return a.view().compare(std::string_view(b)) <=> 0;
  }

 private:
  static_assert(std::endian::native == std::endian::little,
                "the in-place tag is the highest byte of the block's size");

  // Either a heap block (its bytes and a NUL) and its size, whose highest
  // bit is clear and whose next bit marks a permanent block, which is never
  // freed; or, with the highest bit of the last byte set, the text in place:
  // up to 15 bytes, the last byte holding 0x80 | size. Empty is all zero.
  struct Rep {
    const char* block = nullptr;
    size_t size = 0;
  };
  static constexpr unsigned char kInlineTag = 0x80;
  static constexpr size_t kPermanentBit = size_t{1} << 62;

  unsigned char Tag() const noexcept {
    unsigned char tag;
    std::memcpy(&tag, reinterpret_cast<const char*>(&rep_) + kInline, 1);
    return tag;
  }
  bool IsInline() const noexcept { return (Tag() & kInlineTag) != 0; }
  size_t InlineSize() const noexcept { return Tag() & 0x7f; }
  bool IsPermanent() const noexcept { return !IsInline() && (rep_.size & kPermanentBit) != 0; }
  // Sets the text of an empty object.
  void Assign(std::string_view s) {
    if (s.empty()) return;
    if (s.size() > kInline) return AssignBlock(s);
    char bytes[sizeof(Rep)] = {};
    std::memcpy(bytes, s.data(), s.size());
    bytes[kInline] = static_cast<char>(kInlineTag | s.size());
    std::memcpy(&rep_, bytes, sizeof bytes);
  }
  void AssignBlock(std::string_view s);
  void Release() noexcept {
    if (!IsInline() && rep_.block != nullptr && !IsPermanent()) ReleaseBlock();
    rep_ = Rep{};
  }
  void ReleaseBlock() noexcept;

  Rep rep_;
};

static_assert(sizeof(CompactString) == 16);

inline std::string operator+(const CompactString& a, const CompactString& b) {
  std::string out(a.view());
  out.append(b.view());
  return out;
}
template <TextLike T>
std::string operator+(const CompactString& a, const T& b) {
  std::string out(a.view());
  out.append(std::string_view(b));
  return out;
}
template <TextLike T>
std::string operator+(const T& a, const CompactString& b) {
  std::string out{std::string_view(a)};
  out.append(b.view());
  return out;
}
inline std::string operator+(const CompactString& a, char c) {
  std::string out(a.view());
  out.push_back(c);
  return out;
}
inline std::string operator+(char c, const CompactString& b) {
  std::string out(1, c);
  out.append(b.view());
  return out;
}

std::ostream& operator<<(std::ostream& out, const CompactString& s);

}  // namespace tevu::base::text

template <>
struct std::hash<tevu::base::text::CompactString> {
  size_t operator()(const tevu::base::text::CompactString& s) const noexcept {
    return std::hash<std::string_view>()(s.view());
  }
};

#endif  // TEVU_INTERNAL_BASE_TEXT_COMPACT_STRING_H_
