#include "internal/base/json/parse.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/json/internal_utf8.h"
#include "internal/base/text/quote.h"

namespace tevu::base::json {

const Error& ErrRepeatedKey() {
  static const Error e = Error::New("json: repeated key");
  return e;
}

namespace {

// The failure at the byte at offset `at` of the text. The byte itself is
// never shown: any file a reader is pointed at may be a key, and one
// character of it in a message is one character too many. Where the grammar
// wanted one particular byte, `context` says which.
Error InvalidCharacter(size_t at, std::string_view context) {
  std::string msg = "invalid character at offset ";
  msg += std::to_string(at);
  msg += ' ';
  msg += context;
  return Error::Typed(std::move(msg), SyntaxError(SyntaxError::Kind::kInvalid, at + 1));
}

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Flavour {
  kDocument,  // the whole-document reader's texts for an early end
  kStream,    // the streaming decoder's texts ("EOF", "unexpected EOF")
};

// One pass over the text with an explicit stack, so that deep nesting costs
// heap, not native stack. Finished children wait in `values_` (array items)
// or `members_` (object members) until their container closes; each
// container is then allocated once at its final size. Under a pruner, a
// value nobody reads is scanned with the same checks and dropped at once.
// A parse that refuses repeated keys builds every object, so that each is
// checked.
class Parser {
 public:
  Parser(std::string_view text, Flavour flavour, Pruning pruning, RepeatedKeys repeats)
      : s_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        flavour_(flavour),
        refuse_repeats_(repeats == RepeatedKeys::kRefuse),
        pruner_(refuse_repeats_ ? nullptr : pruning.pruner),
        plan_(pruner_ != nullptr ? pruning.plan : nullptr) {}

  Result<ParseResult> Run();

 private:
  struct Frame {
    bool is_object;
    bool skip;         // the container is checked, not built
    bool keep_member;  // the object's current member is stored
    size_t start;      // offset of the opening bracket
    size_t first;      // index of the container's first child in values_ or members_
    const void* plan;  // the container's plan (nullptr: build everything)
  };

  void SkipSpace() {
    while (i_ < n_ && IsSpace(s_[i_])) ++i_;
  }

  // The failure at the byte at `at`, which cannot continue the value.
  Error Invalid(size_t at, std::string_view context) { return InvalidCharacter(at, context); }

  // The failure of a text that ends inside the value. `partial` names the
  // token that a following space would not complete (the document reader
  // reports that space), or is empty where the text merely stops.
  Error Eof(std::string_view partial) {
    std::string msg;
    if (flavour_ == Flavour::kStream) {
      msg = "unexpected EOF";
    } else if (!partial.empty()) {
      msg = "invalid character ' ' ";
      msg += partial;
    } else {
      msg = "unexpected end of JSON input";
    }
    return Error::Typed(std::move(msg), SyntaxError(SyntaxError::Kind::kTruncated, n_));
  }

  bool Fail(Error e) {
    error_ = std::move(e);
    return false;
  }

  // Reads a string; `out` is nullptr when the string is only checked.
  bool ParseString(std::string* out);
  bool ParseEscape(std::string* out);
  bool ParseNumber();
  bool ParseLiteral(std::string_view word, Value v);
  bool OpenContainer(bool is_object);
  // Reads `"key"` then `:` and white space, leaving i_ at the member's value
  // and plan_ and skip_ set for it.
  bool ParseMember();
  // The plan and skip of the next item of the array on top of the stack.
  void NextItem();
  Value FinishArray();
  // Sets current_ to the object closed; fails for a repeated key the parse
  // refuses.
  bool FinishObject();
  bool RemoveDuplicateKeys(Value::Object& members);

  const unsigned char* s_;
  size_t n_;
  size_t i_ = 0;
  Flavour flavour_;
  bool refuse_repeats_;
  const Pruner* pruner_;
  // The plan of the value that starts at i_, and whether it is only checked.
  const void* plan_;
  bool skip_ = false;
  std::optional<Error> error_;
  Value current_;  // the value just finished
  std::vector<Frame> frames_;
  std::vector<Value> values_;
  std::vector<Value::Member> members_;
  std::string key_;             // scratch for the key of a member
  std::vector<size_t> hashes_;  // scratch for RemoveDuplicateKeys
};

Result<ParseResult> Parser::Run() {
  SkipSpace();
  if (i_ == n_) {
    std::string msg = flavour_ == Flavour::kStream ? "EOF" : "unexpected end of JSON input";
    return Error::Typed(std::move(msg), SyntaxError(SyntaxError::Kind::kEmpty, n_));
  }
  for (;;) {
    // A value starts at i_ (white space already skipped).
    if (i_ == n_) return Eof({});
    const size_t start = i_;
    bool have_value = true;
    switch (s_[i_]) {
      case '{':
        if (!OpenContainer(true)) return *error_;
        if (i_ < n_ && s_[i_] == '}') {
          ++i_;
          if (!FinishObject()) return *error_;
        } else {
          if (i_ == n_) return Eof({});
          if (s_[i_] != '"') return Invalid(i_, "looking for beginning of object key string");
          if (!ParseMember()) return *error_;
          have_value = false;
        }
        break;
      case '[':
        if (!OpenContainer(false)) return *error_;
        if (i_ < n_ && s_[i_] == ']') {
          ++i_;
          current_ = FinishArray();
        } else {
          NextItem();
          have_value = false;
        }
        break;
      case '"':
        if (skip_) {
          if (!ParseString(nullptr)) return *error_;
          current_ = Value();
        } else {
          std::string str;
          if (!ParseString(&str)) return *error_;
          current_ = Value::FromString(std::move(str));
          current_.set_source(start, i_ - start);
        }
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!ParseNumber()) return *error_;
        break;
      case 't':
        if (!ParseLiteral("true", Value::FromBool(true))) return *error_;
        break;
      case 'f':
        if (!ParseLiteral("false", Value::FromBool(false))) return *error_;
        break;
      case 'n':
        if (!ParseLiteral("null", Value())) return *error_;
        break;
      default:
        return Invalid(i_, "looking for beginning of value");
    }
    if (!have_value) continue;

    // Hand the finished value to its container, closing containers as far
    // as the text closes them.
    for (;;) {
      if (frames_.empty()) return ParseResult{std::move(current_), i_};
      Frame& f = frames_.back();
      const bool is_object = f.is_object;
      if (!f.skip) {
        if (!is_object) {
          values_.push_back(std::move(current_));
        } else if (f.keep_member) {
          members_.back().value = std::move(current_);
        }
      }
      SkipSpace();
      if (i_ == n_) return Eof({});
      const unsigned char c = s_[i_];
      if (c == ',') {
        ++i_;
        SkipSpace();
        if (is_object) {
          if (i_ == n_) return Eof({});
          if (s_[i_] != '"') return Invalid(i_, "looking for beginning of object key string");
          if (!ParseMember()) return *error_;
        } else {
          NextItem();
        }
        break;
      }
      if (is_object && c == '}') {
        ++i_;
        if (!FinishObject()) return *error_;
      } else if (!is_object && c == ']') {
        ++i_;
        current_ = FinishArray();
      } else {
        return Invalid(i_, is_object ? "after object key:value pair" : "after array element");
      }
    }
  }
}

bool Parser::OpenContainer(bool is_object) {
  if (frames_.size() >= kMaxNestingDepth) return Fail(Invalid(i_, "exceeded max depth"));
  const size_t first = is_object ? members_.size() : values_.size();
  frames_.push_back(Frame{is_object, skip_, false, i_, first, skip_ ? nullptr : plan_});
  ++i_;
  SkipSpace();
  return true;
}

void Parser::NextItem() {
  const Frame& f = frames_.back();
  skip_ = f.skip;
  plan_ = f.plan != nullptr ? pruner_->Item(f.plan) : nullptr;
}

bool Parser::ParseMember() {
  Frame& f = frames_.back();
  if (f.skip) {
    if (!ParseString(nullptr)) return false;
    skip_ = true;
    plan_ = nullptr;
  } else if (f.plan == nullptr) {
    members_.emplace_back();
    if (!ParseString(&members_.back().key)) return false;
    f.keep_member = true;
    skip_ = false;
    plan_ = nullptr;
  } else {
    if (!ParseString(&key_)) return false;
    const void* child = nullptr;
    const Pruner::Keep keep = pruner_->Member(f.plan, key_, &child);
    f.keep_member = keep != Pruner::Keep::kNothing;
    if (f.keep_member) {
      members_.emplace_back();
      members_.back().key = std::move(key_);
    }
    skip_ = keep != Pruner::Keep::kValue;
    plan_ = skip_ ? nullptr : child;
  }
  SkipSpace();
  if (i_ == n_) return Fail(Eof({}));
  if (s_[i_] != ':') return Fail(Invalid(i_, "after object key"));
  ++i_;
  SkipSpace();
  return true;
}

Value Parser::FinishArray() {
  const Frame f = frames_.back();
  frames_.pop_back();
  if (f.skip) return Value();
  Value::Array items(std::make_move_iterator(values_.begin() + static_cast<ptrdiff_t>(f.first)),
                     std::make_move_iterator(values_.end()));
  values_.resize(f.first);
  Value v = Value::FromArray(std::move(items));
  v.set_source(f.start, i_ - f.start);
  return v;
}

bool Parser::FinishObject() {
  const Frame f = frames_.back();
  frames_.pop_back();
  if (f.skip) {
    current_ = Value();
    return true;
  }
  Value::Object members(std::make_move_iterator(members_.begin() + static_cast<ptrdiff_t>(f.first)),
                        std::make_move_iterator(members_.end()));
  members_.resize(f.first);
  if (!RemoveDuplicateKeys(members)) return false;
  current_ = Value::FromObject(std::move(members));
  current_.set_source(f.start, i_ - f.start);
  return true;
}

// A repeated key keeps the first occurrence's place and takes the last
// occurrence's value, or fails the parse that refuses repeats. Hashes screen
// for repeats first, so the usual object, whose keys are all distinct, costs
// one hash per key.
bool Parser::RemoveDuplicateKeys(Value::Object& members) {
  const size_t n = members.size();
  if (n < 2) return true;
  hashes_.resize(n);
  std::hash<std::string_view> hasher;
  for (size_t k = 0; k < n; ++k) hashes_[k] = hasher(members[k].key);
  bool maybe_repeated = false;
  if (n <= 32) {
    for (size_t a = 1; a < n && !maybe_repeated; ++a) {
      for (size_t b = 0; b < a; ++b) {
        if (hashes_[a] == hashes_[b]) {
          maybe_repeated = true;
          break;
        }
      }
    }
  } else {
    std::sort(hashes_.begin(), hashes_.end());
    maybe_repeated = std::adjacent_find(hashes_.begin(), hashes_.end()) != hashes_.end();
  }
  if (!maybe_repeated) return true;

  std::unordered_map<std::string_view, size_t> first;  // key -> index in `kept`
  first.reserve(n);
  std::vector<size_t> kept;
  std::vector<bool> dropped(n, false);
  for (size_t k = 0; k < n; ++k) {
    auto [it, inserted] = first.try_emplace(members[k].key, k);
    if (!inserted) {
      if (refuse_repeats_) {
        return Fail(Error::Wrap("json: key " + text::QuoteEchoed(members[k].key) +
                                    " appears twice; each key may appear only once",
                                {ErrRepeatedKey()}));
      }
      members[it->second].value = std::move(members[k].value);
      dropped[k] = true;
    }
  }
  Value::Object out;
  out.reserve(first.size());
  for (size_t k = 0; k < n; ++k) {
    if (!dropped[k]) out.push_back(std::move(members[k]));
  }
  members = std::move(out);
  return true;
}

bool Parser::ParseString(std::string* out) {
  ++i_;  // the opening quote
  size_t j = i_;
  // Fast path: plain ASCII without escapes is copied at once.
  while (j < n_) {
    const unsigned char c = s_[j];
    if (c == '"') {
      if (out != nullptr) out->assign(reinterpret_cast<const char*>(s_ + i_), j - i_);
      i_ = j + 1;
      return true;
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
    ++j;
  }
  if (out != nullptr) out->assign(reinterpret_cast<const char*>(s_ + i_), j - i_);
  i_ = j;
  while (i_ < n_) {
    const unsigned char c = s_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c == '\\') {
      if (!ParseEscape(out)) return false;
      continue;
    }
    if (c < 0x20) return Fail(Invalid(i_, "in string literal"));
    if (c < 0x80) {
      size_t k = i_ + 1;
      while (k < n_ && s_[k] >= 0x20 && s_[k] < 0x80 && s_[k] != '"' && s_[k] != '\\') ++k;
      if (out != nullptr) out->append(reinterpret_cast<const char*>(s_ + i_), k - i_);
      i_ = k;
      continue;
    }
    if (out == nullptr) {
      // Any byte of 0x80 or above continues a string; only a kept one needs
      // its sequences sorted from the bytes that become U+FFFD.
      ++i_;
      continue;
    }
    const size_t len = internal_utf8::SequenceLength(s_ + i_, n_ - i_);
    if (len == 0) {
      *out += internal_utf8::kReplacement;
      ++i_;
    } else {
      out->append(reinterpret_cast<const char*>(s_ + i_), len);
      i_ += len;
    }
  }
  return Fail(Eof({}));
}

bool Parser::ParseEscape(std::string* out) {
  ++i_;  // the backslash
  if (i_ == n_) return Fail(Eof("in string escape code"));
  const unsigned char e = s_[i_];
  char plain = 0;
  switch (e) {
    case '"':
    case '\\':
    case '/':
      plain = static_cast<char>(e);
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      return Fail(Invalid(i_, "in string escape code"));
  }
  if (plain != 0) {
    if (out != nullptr) out->push_back(plain);
    ++i_;
    return true;
  }
  // \uXXXX
  char32_t r = 0;
  for (size_t k = 1; k <= 4; ++k) {
    if (i_ + k >= n_) return Fail(Eof("in \\u hexadecimal character escape"));
    const int h = HexValue(s_[i_ + k]);
    if (h < 0) return Fail(Invalid(i_ + k, "in \\u hexadecimal character escape"));
    r = (r << 4) | static_cast<char32_t>(h);
  }
  i_ += 5;
  if (r >= 0xD800 && r < 0xE000) {
    // A high surrogate joins a directly following low-surrogate escape; any
    // other surrogate stands alone and becomes U+FFFD.
    if (r < 0xDC00 && i_ + 6 <= n_ && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
      char32_t lo = 0;
      bool ok = true;
      for (size_t k = 2; k < 6 && ok; ++k) {
        const int h = HexValue(s_[i_ + k]);
        ok = h >= 0;
        lo = (lo << 4) | static_cast<char32_t>(h < 0 ? 0 : h);
      }
      if (ok && lo >= 0xDC00 && lo < 0xE000) {
        if (out != nullptr) {
          internal_utf8::AppendRune(*out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
        }
        i_ += 6;
        return true;
      }
    }
    if (out != nullptr) *out += internal_utf8::kReplacement;
    return true;
  }
  if (out != nullptr) internal_utf8::AppendRune(*out, r);
  return true;
}

bool Parser::ParseNumber() {
  const size_t start = i_;
  if (s_[i_] == '-') {
    ++i_;
    if (i_ == n_) return Fail(Eof("in numeric literal"));
    if (!IsDigit(s_[i_])) return Fail(Invalid(i_, "in numeric literal"));
  }
  if (s_[i_] == '0') {
    ++i_;
  } else {
    while (i_ < n_ && IsDigit(s_[i_])) ++i_;
  }
  if (i_ < n_ && s_[i_] == '.') {
    ++i_;
    if (i_ == n_) return Fail(Eof("after decimal point in numeric literal"));
    if (!IsDigit(s_[i_])) return Fail(Invalid(i_, "after decimal point in numeric literal"));
    while (i_ < n_ && IsDigit(s_[i_])) ++i_;
  }
  if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ == n_) return Fail(Eof("in exponent of numeric literal"));
    if (!IsDigit(s_[i_])) return Fail(Invalid(i_, "in exponent of numeric literal"));
    while (i_ < n_ && IsDigit(s_[i_])) ++i_;
  }
  if (skip_) {
    current_ = Value();
    return true;
  }
  current_ =
      Value::FromNumberText(std::string(reinterpret_cast<const char*>(s_ + start), i_ - start));
  current_.set_source(start, i_ - start);
  return true;
}

bool Parser::ParseLiteral(std::string_view word, Value v) {
  const size_t start = i_;
  for (size_t k = 1; k < word.size(); ++k) {
    if (i_ + k >= n_ || s_[i_ + k] != static_cast<unsigned char>(word[k])) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[k];
      context += "')";
      if (i_ + k >= n_) return Fail(Eof(context));
      return Fail(Invalid(i_ + k, context));
    }
  }
  i_ += word.size();
  if (skip_) {
    current_ = Value();
  } else {
    current_ = std::move(v);
    current_.set_source(start, word.size());
  }
  return true;
}

}  // namespace

Result<ParseResult> Parse(std::string_view text, Pruning pruning, RepeatedKeys repeats) {
  return Parser(text, Flavour::kDocument, pruning, repeats).Run();
}

Result<ParseResult> ParseNext(std::string_view text, Pruning pruning, RepeatedKeys repeats) {
  return Parser(text, Flavour::kStream, pruning, repeats).Run();
}

Result<Value> ParseOne(std::string_view text, Pruning pruning, RepeatedKeys repeats) {
  Result<ParseResult> r = Parse(text, pruning, repeats);
  if (!r) return std::move(r).error();
  size_t i = r->consumed;
  while (i < text.size() && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size()) {
    return InvalidCharacter(i, "after top-level value");
  }
  return std::move(r->value);
}

}  // namespace tevu::base::json
