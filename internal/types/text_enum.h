// The shape shared by the text enumerations of the vocabulary (access
// durations, action groups, operator roles, model sources): a value that is
// stored and compared as its text and may hold a text outside its vocabulary,
// so that a record read back keeps exactly what it was given.
//
//   AccessDuration d = AccessDuration::kStanding;
//   d == "standing"; d.text() == "standing"
#ifndef TEVU_INTERNAL_TYPES_TEXT_ENUM_H_
#define TEVU_INTERNAL_TYPES_TEXT_ENUM_H_

#include <compare>
#include <string>
#include <string_view>
#include <utility>

namespace tevu::types {

// A vocabulary constant of the enumeration tagged `Tag`. It converts to that
// enumeration only, so an overloaded call such as String(Role::kAdmin) is not
// ambiguous between the text enumerations.
template <typename Tag>
struct TextEnumConstant {
  std::string_view text;

  constexpr operator std::string_view() const { return text; }  // NOLINT: implicit
  std::string String() const { return std::string(text); }
};

// `Tag` supplies the vocabulary as `static constexpr TextEnumConstant<Tag>
// kName` members, which the value inherits (so `Role::kAdmin` names a role).
template <typename Tag>
class TextEnum : public Tag {
 public:
  TextEnum() = default;
  TextEnum(TextEnumConstant<Tag> c) : text_(c.text) {}  // NOLINT
  // Implicit, so that constants, literals and texts stand for values.
  TextEnum(const char* text) : text_(text) {}             // NOLINT
  TextEnum(std::string_view text) : text_(text) {}        // NOLINT
  TextEnum(std::string text) : text_(std::move(text)) {}  // NOLINT

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const TextEnum& a, const TextEnum& b) { return a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(const TextEnum& a, const TextEnum& b) {
    return a.text_ <=> b.text_;
  }

 private:
  std::string text_;
};

}  // namespace tevu::types

#endif  // TEVU_INTERNAL_TYPES_TEXT_ENUM_H_
