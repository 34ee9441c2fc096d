/*
 * Turns a printf-style format and a list of classified operands into text, or into an Error that
 * also wraps its %w operands. Run scans the format, collects flags, width and precision for one
 * verb at a time, picks the operand and hands it to PrintArg. PrintArg chooses a printer by
 * operand kind, that printer chooses a leaf by verb, and the output gathers in buf. The flags are
 * state shared by these layers, so code that changes one for a nested call puts it back
 * afterwards. Misuse is reported inside the text, not through a return value.
 */
#include "internal/base/text/format.h"

#include <algorithm>
#include <cstdint>

#include "internal/base/text/floats.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"

namespace tevu::base::text::internal_format {
namespace {

// Indexed by digit value 0 to 15. Entry 16 is the letter of the hex prefix, so one table fixes the
// case of digits and prefix together: 255 under %#X gives 0XFF.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";

// Numbers in a format (widths, precisions, operand indexes) above this are
// refused as nonsense rather than allocated for.
constexpr int kMaxFormatNumber = 1000000;

using Kind = Arg::Kind;

// State of the verb being processed. Run resets it at each '%'; lists and maps leave it in place,
// so their elements share the same flags, width and precision.
struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;   // %+v
  bool sharp_v = false;  // %#v
  bool wid_present = false;
  // A separate bit because zero is a meaningful precision: %.0d of 0 prints no digit, while %d
  // prints 0.
  bool prec_present = false;
  // Not negative once Run has parsed the verb; a negative '*' operand becomes left alignment
  // first.
  int wid = 0;
  int prec = 0;
};

std::string TypeNameOfArg(const Arg& a) {
  return a.type_name != nullptr ? a.type_name(a.operand) : std::string("?");
}

// Reads a decimal number at s[start, end). Stops at the first non-digit.
struct Number {
  int value;
  // False when no digit was read, and also when the number was too large.
  bool present;
  size_t next;
};
// An oversized number skips to `end`. For a width or precision that is the end of the format, so
// Run then reports NOVERB.
Number ParseNumber(std::string_view s, size_t start, size_t end) {
  if (start >= end) return {0, false, end};
  Number n{0, false, start};
  for (; n.next < end && s[n.next] >= '0' && s[n.next] <= '9'; ++n.next) {
    // Tested before the next digit is added, so the multiplication below starts from at most
    // 1000000 and cannot overflow int.
    if (n.value > kMaxFormatNumber) return {0, false, end};
    n.value = n.value * 10 + (s[n.next] - '0');
    n.present = true;
  }
  return n;
}

// Holds the output and parse state of one run. Run appends to buf and wrapped without clearing
// them, so each call of Format or FormatError makes a fresh Printer.
class Printer {
 public:
  explicit Printer(bool wrap_errors) : wrap_errors_(wrap_errors) {}

  void Run(std::string_view format, std::span<const Arg> args);

  std::string buf;
  std::vector<size_t> wrapped;  // operand indexes of the %w verbs
  // Set by the first explicit index and kept for the whole run. It silences the EXTRA report and
  // makes FormatError sort the wrapped indexes.
  bool reordered = false;

 private:
  // Padding.
  void WritePadding(int n);
  void Pad(std::string_view s);

  // Leaf printers.
  void FmtBoolean(bool v) { Pad(v ? "true" : "false"); }
  void FmtS(std::string_view s) { Pad(Truncate(s)); }
  void FmtQ(std::string_view s);
  void FmtSbx(std::string_view s, const char* digits);
  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void Fmt0x64(uint64_t u, bool leading0x);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtUnicode(uint64_t u);
  void FmtFloat(double v, int size, char verb, int prec);
  std::string_view Truncate(std::string_view s) const;

  // Verb dispatch by operand kind.
  void PrintArg(const Arg& a, char32_t verb);
  void PrintString(std::string_view s, char32_t verb, const Arg* a);
  void PrintInteger(const Arg& a, char32_t verb);
  void PrintFloat(const Arg& a, char32_t verb);
  void PrintError(const Arg& a, char32_t verb);
  void PrintList(const Arg& a, char32_t verb);
  void PrintMap(const Arg& a, char32_t verb);
  void BadVerb(char32_t verb, const Arg* a, std::string_view text = {});

  // Operand selection.
  size_t ArgNumber(size_t arg_num, std::string_view format, size_t& i, size_t num_args,
                   bool& found);
  bool IntFromArg(std::span<const Arg> args, size_t& arg_num, int& out);

  Flags f_;
  bool wrap_errors_;
  // True while BadVerb prints the offending value. Enumerations then show their number, and Errors
  // their struct form.
  bool erroring_ = false;
  // Cleared by a bad or misplaced index; Run sets it again for each verb.
  bool good_arg_num_ = true;
};

// Zeros go only on the left, since after a number they would change its value. The count may be
// negative when the text is already wider than its field.
void Printer::WritePadding(int n) {
  if (n <= 0) return;
  buf.append(static_cast<size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
}

// Width counts runes, not bytes: "é" in a field of 3 gets two pad characters although it takes two
// bytes itself.
void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf.append(s);
    return;
  }
  int width = f_.wid - static_cast<int>(RuneCount(s));
  if (!f_.minus) {
    WritePadding(width);
    buf.append(s);
  } else {
    buf.append(s);
    WritePadding(width);
  }
}

// Precision counts runes, and the cut falls between them. For "héllo" with precision 2, 'h' moves
// i to 1 and 'é' moves it to 3, so the first three bytes are returned as a view into s.
std::string_view Printer::Truncate(std::string_view s) const {
  if (!f_.prec_present) return s;
  int n = f_.prec;
  size_t i = 0;
  while (i < s.size()) {
    if (--n < 0) return s.substr(0, i);
    i += static_cast<unsigned char>(s[i]) < 0x80
             ? 1
             : static_cast<size_t>(DecodeRune(s.substr(i)).size);
  }
  return s;
}

// Truncates before quoting, so precision counts runes of the input and not quotes or escapes. Text
// that cannot stand between backquotes falls through to the escaped form even with '#'.
void Printer::FmtQ(std::string_view s) {
  s = Truncate(s);
  if (f_.sharp && CanBackquote(s)) {
    std::string q = "`";
    q.append(s);
    q.push_back('`');
    Pad(q);
    return;
  }
  Pad(f_.plus ? QuoteToASCII(s) : Quote(s));
}

// Precision limits input bytes here, not runes or hex digits. The final width is worked out first
// so that left padding can go straight into buf.
void Printer::FmtSbx(std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  // The width of the encoding, given the '#' and ' ' flags.
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      // With both flags every byte has its own prefix. "hi" starts at 4, doubles to 8 and gains
      // one space, which is the 9 characters of 0x68 0x69.
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // Empty input gets no prefix, only the padding.
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf.push_back('0');
    buf.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf.push_back(' ');
      if (f_.sharp) {
        buf.push_back('0');
        buf.push_back(digits[16]);
      }
    }
    auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    buf.push_back(digits[c >> 4]);
    buf.push_back(digits[c & 0xF]);
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

// Builds the number backwards, lowest digit first, then prefix and sign, and reverses it once at
// the end. That is why the prefixes below are spelled "b0" and "o0".
void Printer::FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Two's complement negation in unsigned arithmetic, which also holds for the smallest int64,
  // whose magnitude does not fit in int64_t.
  if (negative) u = ~u + 1;

  // Two ways to ask for leading zeros: %.3d and %03d. With both, the zero flag
  // gives way and the padding is spaces.
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {
      // Precision 0 and value 0 print nothing but padding.
      bool zero = f_.zero;
      // Cleared so that a field without digits comes out blank instead of filled with zeros.
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    // Zero padding is turned into a digit count. For -42 under %06d, prec is 6 less 1 for the
    // sign, so five digits and the sign give -00042.
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }

  std::string num;
  // Runs at least once, so that 0 still yields a digit.
  do {
    num.push_back(digits[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  while (static_cast<int>(num.size()) < prec) num.push_back('0');
  if (f_.sharp) {
    switch (base) {
      case 2:
        num += "b0";
        break;
      case 8:
        // A number that already leads with 0, through precision or because it is 0, gets no second
        // one.
        if (num.back() != '0') num.push_back('0');
        break;
      case 16:
        num.push_back(digits[16]);
        num.push_back('0');
        break;
    }
  }
  if (verb == 'O') num += "o0";
  if (negative) {
    num.push_back('-');
  } else if (f_.plus) {
    num.push_back('+');
  } else if (f_.space) {
    num.push_back(' ');
  }
  std::reverse(num.begin(), num.end());
  // Zero padding on the left was done above as precision.
  bool zero = f_.zero;
  f_.zero = false;
  Pad(num);
  f_.zero = zero;
}

// Run has moved '#' into sharp_v by the time %#v gets here, so the prefix is requested by setting
// sharp for this one call.
void Printer::Fmt0x64(uint64_t u, bool leading0x) {
  bool sharp = f_.sharp;
  f_.sharp = leading0x;
  FmtInteger(u, 16, false, 'v', kLowerDigits);
  f_.sharp = sharp;
}

void Printer::FmtC(uint64_t c) {
  // A negative operand arrives as a huge unsigned value, so this comparison catches it too. It
  // must be made before the narrowing cast, which could turn such a value into a valid rune.
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  AppendRune(s, r);
  Pad(s);
}

void Printer::FmtQc(uint64_t c) {
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  Pad(f_.plus ? QuoteRuneToASCII(r) : QuoteRune(r));
}

// Precision can raise the minimum of four hex digits but not lower it: 0x41 prints U+0041, and
// U+000041 under %.6U.
void Printer::FmtUnicode(uint64_t u) {
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  std::string hex;
  uint64_t v = u;
  do {
    hex.push_back(kUpperDigits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  while (static_cast<int>(hex.size()) < prec) hex.push_back('0');
  std::reverse(hex.begin(), hex.end());
  std::string out = "U+" + hex;
  // The range test comes first so that the casts to char32_t cannot cut off high bits.
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    out += " '";
    AppendRune(out, static_cast<char32_t>(u));
    out.push_back('\'');
  }
  bool zero = f_.zero;
  f_.zero = false;
  Pad(out);
  f_.zero = zero;
}

// `prec` is the verb's default, replaced by a precision from the format; -1 means none is fixed.
// Slot 0 of num is kept for the sign, so num[1] is the first character of the value.
void Printer::FmtFloat(double v, int size, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  // num always starts with a sign, dropped again below when not wanted.
  std::string num = FormatFloat(v, verb, prec, size);
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinities and NaN are not numbers to pad with zeros.
    bool zero = f_.zero;
    f_.zero = false;
    // NaN loses the added plus unless a sign was asked for. An infinity keeps its sign slot, so it
    // prints as +Inf even without the '+' flag.
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = zero;
    return;
  }
  if (f_.sharp && verb != 'b') {
    // '#' keeps the point, and for %g keeps trailing zeros up to the precision.
    int digits = 0;
    // `digits` counts the significant digits still owed. "+1.5" without a precision starts at 6,
    // spends two and gets four zeros, giving 1.50000. The other verbs start at 0 and gain at most
    // a point.
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      digits = prec;
      if (digits == -1) digits = 6;
    }
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        has_point = true;
        continue;
      }
      // The exponent is set aside so that the point and zeros go in before it. Under %x and %X an
      // 'e' is a hex digit, and only 'p' starts the exponent.
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      if (c != '0') saw_nonzero = true;
      if (saw_nonzero) --digits;
    }
    if (!has_point) {
      // A lone 0 never sets saw_nonzero, yet its digit counts: five zeros are added, not six, for
      // 0.00000.
      if (num.size() == 2 && num[1] == '0') --digits;
      num.push_back('.');
    }
    for (; digits > 0; --digits) num.push_back('0');
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      // For -3.14 under %08.2f, num has 5 characters, so the sign is followed by three zeros and
      // the rest: -0003.14.
      buf.push_back(num[0]);
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  // Without the unwanted plus, Pad can put zeros directly in front of the digits.
  Pad(std::string_view(num).substr(1));
}

// The verbs for which String() text or an Error's message stands in for the operand.
bool IsStringVerb(char32_t verb) {
  return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
}

// Also the point of recursion: PrintList and PrintMap call it for their elements, and BadVerb
// calls it with 'v'. Nil comes first because even %T prints <nil> for it, not a type name.
void Printer::PrintArg(const Arg& a, char32_t verb) {
  if (a.kind == Kind::kNil) {
    if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(verb, &a);
    }
    return;
  }
  if (verb == 'T') {
    // Goes through FmtS, so width and precision apply to the type name as well.
    FmtS(TypeNameOfArg(a));
    return;
  }
  if (verb == 'w') {
    // %w is %v for an Error operand of Errorf, and misuse anywhere else.
    if (a.kind != Kind::kError || !wrap_errors_) {
      BadVerb(verb, &a);
      return;
    }
    verb = 'v';
  }
  switch (a.kind) {
    case Kind::kNil:
      break;
    case Kind::kBool:
      if (verb == 't' || verb == 'v') {
        FmtBoolean(a.boolean);
      } else {
        BadVerb(verb, &a);
      }
      break;
    case Kind::kInt:
    case Kind::kUint:
      // An enumeration shows its String() text only for the string verbs. %d, %#v and the value
      // inside a misuse report use the number.
      if (a.has_string && !erroring_ && !f_.sharp_v && IsStringVerb(verb)) {
        PrintString(a.Text(), verb, &a);
      } else {
        PrintInteger(a, verb);
      }
      break;
    case Kind::kFloat:
      PrintFloat(a, verb);
      break;
    case Kind::kString:
      PrintString(a.Text(), verb, &a);
      break;
    case Kind::kError:
      PrintError(a, verb);
      break;
    case Kind::kStringer:
      if (IsStringVerb(verb)) {
        bool sharp_v = f_.sharp_v;
        // With sharp_v off PrintString does not quote, so %#v prints the bare String() text.
        f_.sharp_v = false;
        PrintString(a.Text(), verb, &a);
        f_.sharp_v = sharp_v;
      } else {
        BadVerb(verb, &a);
      }
      break;
    case Kind::kList:
      PrintList(a, verb);
      break;
    case Kind::kMap:
      PrintMap(a, verb);
      break;
  }
}

// `a` serves only to describe the operand when the verb is wrong. With a null `a`, BadVerb reports
// `s` itself as a plain string.
void Printer::PrintString(std::string_view s, char32_t verb, const Arg* a) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      break;
    case 's':
      FmtS(s);
      break;
    case 'x':
      FmtSbx(s, kLowerDigits);
      break;
    case 'X':
      FmtSbx(s, kUpperDigits);
      break;
    case 'q':
      FmtQ(s);
      break;
    default:
      BadVerb(verb, a, s);
      break;
  }
}

// The value travels as 64 raw bits with its signedness beside it, so both kinds share the same
// leaf printers.
void Printer::PrintInteger(const Arg& a, char32_t verb) {
  const bool is_signed = a.kind == Kind::kInt;
  const uint64_t u = is_signed ? static_cast<uint64_t>(a.i) : a.u;
  switch (verb) {
    case 'v':
      if (f_.sharp_v && !is_signed) {
        // %#v prints unsigned values in hex, 255 as 0xff, while signed ones stay decimal.
        Fmt0x64(u, true);
      } else {
        FmtInteger(u, 10, is_signed, verb, kLowerDigits);
      }
      break;
    case 'd':
      FmtInteger(u, 10, is_signed, verb, kLowerDigits);
      break;
    case 'b':
      FmtInteger(u, 2, is_signed, verb, kLowerDigits);
      break;
    case 'o':
    case 'O':
      FmtInteger(u, 8, is_signed, verb, kLowerDigits);
      break;
    case 'x':
      FmtInteger(u, 16, is_signed, verb, kLowerDigits);
      break;
    case 'X':
      FmtInteger(u, 16, is_signed, verb, kUpperDigits);
      break;
    case 'c':
      FmtC(u);
      break;
    case 'q':
      FmtQc(u);
      break;
    case 'U':
      FmtUnicode(u);
      break;
    default:
      BadVerb(verb, &a);
      break;
  }
}

void Printer::PrintFloat(const Arg& a, char32_t verb) {
  switch (verb) {
    case 'v':
      FmtFloat(a.f, a.bits, 'g', -1);
      break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      // The cast loses nothing, because the case labels admit ASCII letters only.
      FmtFloat(a.f, a.bits, static_cast<char>(verb), -1);
      break;
    case 'f':
    case 'e':
    case 'E':
      FmtFloat(a.f, a.bits, static_cast<char>(verb), 6);
      break;
    case 'F':
      FmtFloat(a.f, a.bits, 'f', 6);
      break;
    default:
      BadVerb(verb, &a);
      break;
  }
}

// An Error prints as the reference's *errors.errorString: its message for the
// string verbs, else the pointed-to struct "&{...}" with the verb applied to
// the message field.
void Printer::PrintError(const Arg& a, char32_t verb) {
  const std::string& message = a.error->Message();
  if (f_.sharp_v) {
    // Written straight to buf, so width and precision have no effect on this form.
    buf += "&errors.errorString{s:";
    buf += Quote(message);
    buf += "}";
    return;
  }
  if (!erroring_ && IsStringVerb(verb)) {
    PrintString(message, verb, nullptr);
    return;
  }
  buf += "&{";
  // The null operand makes a wrong verb report the message as a string field: %d gives
  // &{%!d(string=...)}.
  PrintString(message, verb, nullptr);
  buf += "}";
}

void Printer::PrintList(const Arg& a, char32_t verb) {
  if (a.bytes && (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')) {
    // Byte lists print as text for the string verbs.
    std::string bytes;
    bytes.reserve(a.elems.size());
    for (const Arg& e : a.elems) bytes.push_back(static_cast<char>(e.u));
    PrintString(bytes, verb, &a);
    return;
  }
  if (f_.sharp_v) {
    buf += TypeNameOfArg(a);
    buf.push_back('{');
  } else {
    buf.push_back('[');
  }
  for (size_t i = 0; i < a.elems.size(); ++i) {
    if (i > 0) buf += f_.sharp_v ? ", " : " ";
    // The flags stay in force here, so %3d over 1 and 2 gives [  1   2]. A verb that does not fit
    // is reported for each element separately.
    PrintArg(a.elems[i], verb);
  }
  buf.push_back(f_.sharp_v ? '}' : ']');
}

void Printer::PrintMap(const Arg& a, char32_t verb) {
  if (f_.sharp_v) {
    buf += TypeNameOfArg(a);
    buf.push_back('{');
  } else {
    buf += "map[";
  }
  // Keys and values alternate, so the index moves by two and the bound makes sure a value follows
  // the key.
  for (size_t i = 0; i + 1 < a.elems.size(); i += 2) {
    if (i > 0) buf += f_.sharp_v ? ", " : " ";
    PrintArg(a.elems[i], verb);
    buf.push_back(':');
    PrintArg(a.elems[i + 1], verb);
  }
  buf.push_back(f_.sharp_v ? '}' : ']');
}

// "%!verb(type=value)", the value printed with %v and the current flags.
// Without an operand, `text` is a string field's value.
void Printer::BadVerb(char32_t verb, const Arg* a, std::string_view text) {
  bool erroring = erroring_;
  erroring_ = true;
  buf += "%!";
  AppendRune(buf, verb);
  buf.push_back('(');
  if (a == nullptr) {
    buf += "string=";
    PrintString(text, 'v', nullptr);
  } else if (a->kind == Kind::kNil) {
    buf += "<nil>";
  } else {
    buf += TypeNameOfArg(*a);
    buf.push_back('=');
    PrintArg(*a, 'v');
  }
  buf.push_back(')');
  erroring_ = erroring;
}

// An explicit operand index "[n]" at format[i]; moves i past it.
size_t Printer::ArgNumber(size_t arg_num, std::string_view format, size_t& i, size_t num_args,
                          bool& found) {
  found = false;
  if (i >= format.size() || format[i] != '[') return arg_num;
  reordered = true;
  std::string_view rest = format.substr(i);
  // With no closing bracket only the '[' is skipped and scanning goes on behind it, so %[d reports
  // %!d(BADINDEX).
  size_t width = 1;
  bool ok = false;
  int index = 0;
  if (rest.size() >= 3) {
    for (size_t j = 1; j < rest.size(); ++j) {
      if (rest[j] == ']') {
        Number n = ParseNumber(rest, 1, j);
        width = j + 1;
        if (n.present && n.next == j) {
          ok = true;
          index = n.value - 1;  // operand numbers count from one
        }
        break;
      }
    }
  }
  i += width;
  if (ok && index >= 0 && static_cast<size_t>(index) < num_args) {
    found = true;
    return static_cast<size_t>(index);
  }
  good_arg_num_ = false;
  // A well-formed index that is out of range still counts as found; good_arg_num_ carries the
  // failure to Run.
  found = ok;
  return arg_num;
}

// A '*' width or precision: the operand must be an integer within range.
bool Printer::IntFromArg(std::span<const Arg> args, size_t& arg_num, int& out) {
  out = 0;
  if (arg_num >= args.size()) return false;
  // The operand is consumed even if it proves unusable, so the verb takes the one after it.
  const Arg& a = args[arg_num++];
  int64_t v;
  if (a.kind == Kind::kInt) {
    v = a.i;
  } else if (a.kind == Kind::kUint && a.u <= static_cast<uint64_t>(INT64_MAX)) {
    v = static_cast<int64_t>(a.u);
  } else {
    return false;
  }
  // The range is symmetric, so Run can negate a negative width without overflow.
  if (v > kMaxFormatNumber || v < -kMaxFormatNumber) return false;
  out = static_cast<int>(v);
  return true;
}

// Each verb is read in a fixed order: flags, index, width, precision, index, verb. An index binds
// to the '*' or verb behind it: in %[3]*.[2]*[1]f operand 3 is the width, 2 the precision and 1
// the value.
void Printer::Run(std::string_view format, std::span<const Arg> args) {
  // The text is at least the format's literal part; room for it and a
  // short value per verb saves the growth steps of a long message.
  buf.reserve(buf.size() + format.size() + 16 * args.size());
  const size_t end = format.size();
  // Carries over from verb to verb, so a plain %d after %[2]d takes operand 3.
  size_t arg_num = 0;
  bool after_index = false;
  size_t i = 0;
  while (i < end) {
    good_arg_num_ = true;
    size_t start = i;
    // Without another '%' find returns npos, which min turns into `end`, so the tail is copied as
    // literal text.
    i = std::min(format.find('%', i), end);
    if (i > start) buf.append(format.substr(start, i - start));
    if (i >= end) break;
    ++i;  // the '%'

    f_ = Flags{};
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // zero padding only to the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }

    arg_num = ArgNumber(arg_num, format, i, args.size(), after_index);

    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = IntFromArg(args, arg_num, f_.wid);
      if (!f_.wid_present) buf += "%!(BADWIDTH)";
      if (f_.wid < 0) {
        // A negative width asks for left alignment.
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      // The index belonged to the '*'. Clearing this lets the verb have one of its own.
      after_index = false;
    } else {
      // The flag loop has already taken a leading 0, so %05d arrives here as 5 with zero set.
      Number n = ParseNumber(format, i, end);
      f_.wid = n.value;
      f_.wid_present = n.present;
      i = n.next;
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      arg_num = ArgNumber(arg_num, format, i, args.size(), after_index);
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = IntFromArg(args, arg_num, f_.prec);
        if (f_.prec < 0) {
          // A negative precision counts as none given and is reported like a wrong operand.
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf += "%!(BADPREC)";
        after_index = false;
      } else {
        Number n = ParseNumber(format, i, end);
        f_.prec = n.value;
        f_.prec_present = true;  // "%.d" is precision zero
        i = n.next;
      }
    }

    // Skipped when an index was just read, since that one already names the verb's operand.
    if (!after_index) arg_num = ArgNumber(arg_num, format, i, args.size(), after_index);

    if (i >= end) {
      buf += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    if (verb >= 0x80) {
      // The whole rune is decoded so that a misuse report repeats the verb intact and scanning
      // resumes after its last byte.
      DecodedRune d = DecodeRune(format.substr(i));
      verb = d.rune;
      size = static_cast<size_t>(d.size);
    }
    i += size;

    if (verb == '%') {
      buf.push_back('%');  // takes no operand and ignores width and precision
    } else if (!good_arg_num_) {
      // Neither this report nor MISSING advances arg_num.
      buf += "%!";
      AppendRune(buf, verb);
      buf += "(BADINDEX)";
    } else if (arg_num >= args.size()) {
      buf += "%!";
      AppendRune(buf, verb);
      buf += "(MISSING)";
    } else {
      if (verb == 'w' || verb == 'v') {
        // Recorded whatever the operand's kind; FormatError leaves out those that are not Errors.
        if (verb == 'w') wrapped.push_back(arg_num);
        // For %v and %w '#' selects another output form, not a prefix or backquotes, so it is
        // hidden from the leaf printers, which test sharp.
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(args[arg_num], verb);
      ++arg_num;
    }
  }

  // Unused operands are reported, unless explicit indexes made that moot.
  if (!reordered && arg_num < args.size()) {
    // Drops the last verb's flags and width, which would otherwise shape the values listed here.
    f_ = Flags{};
    buf += "%!(EXTRA ";
    for (size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) buf += ", ";
      const Arg& a = args[k];
      if (a.kind == Kind::kNil) {
        buf += "<nil>";
      } else {
        buf += TypeNameOfArg(a);
        buf.push_back('=');
        PrintArg(a, 'v');
      }
    }
    buf.push_back(')');
  }
}

}  // namespace

std::string Format(std::string_view format, std::span<const Arg> args) {
  Printer p(/*wrap_errors=*/false);
  p.Run(format, args);
  // buf is a member, so returning it without std::move would copy the text.
  return std::move(p.buf);
}

Error FormatError(std::string_view format, std::span<const Arg> args) {
  Printer p(/*wrap_errors=*/true);
  p.Run(format, args);
  std::vector<size_t> indexes = std::move(p.wrapped);
  // Sorting brings repeats together for the test below: %[2]w %[1]w %[2]w records 1, 0, 1, which
  // becomes 0, 1, 1 and wraps two errors. Without explicit indexes the list is already ascending.
  if (p.reordered) std::sort(indexes.begin(), indexes.end());
  std::vector<Error> wrapped;
  for (size_t k = 0; k < indexes.size(); ++k) {
    if (k > 0 && indexes[k] == indexes[k - 1]) continue;
    // In range, because Run records an index only after checking it against args.size().
    const Arg& a = args[indexes[k]];
    if (a.kind == Kind::kError) wrapped.push_back(*a.error);
  }
  return Error::Wrap(std::move(p.buf), std::move(wrapped));
}

}  // namespace tevu::base::text::internal_format
