#include <cmath>
#include <cstring>

#include "internal/base/json/write.h"
#include "internal/base/text/floats.h"
#include "internal/evidencepack/internal_lines.h"

namespace tevu::evidencepack::internal {

void LineWriter::Key(std::string_view key) {
  // Every key of these tables is plain ASCII that needs no escape, and
  // short: the separator, the quoted key and its colon go in one append.
  char buf[64];
  size_t n = 0;
  if (!first_) buf[n++] = ',';
  first_ = false;
  if (key.size() + 4 > sizeof(buf)) {
    out_.append(buf, n);
    out_.push_back('"');
    out_ += key;
    out_ += "\":";
    return;
  }
  buf[n++] = '"';
  std::memcpy(buf + n, key.data(), key.size());
  n += key.size();
  buf[n++] = '"';
  buf[n++] = ':';
  out_.append(buf, n);
}

void LineWriter::BeginTop() {
  out_.push_back('{');
  first_ = true;
}

void LineWriter::Begin(std::string_view key) {
  Key(key);
  BeginTop();
}

void LineWriter::End() {
  out_.push_back('}');
  first_ = false;
}

void LineWriter::BeginList(std::string_view key) {
  Key(key);
  out_.push_back('[');
  first_ = true;
}

void LineWriter::BeginElement() {
  if (!first_) out_.push_back(',');
  BeginTop();
}

void LineWriter::EndList() {
  out_.push_back(']');
  first_ = false;
}

void LineWriter::String(std::string_view key, std::string_view s) {
  Key(key);
  base::json::AppendQuoted(out_, s);
}

void LineWriter::Bool(std::string_view key, bool b) {
  Key(key);
  out_ += b ? "true" : "false";
}

void LineWriter::Signed(std::string_view key, int64_t i) {
  Key(key);
  base::json::AppendDecimal(
      out_, i < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(i) : static_cast<uint64_t>(i),
      i < 0);
}

void LineWriter::Unsigned(std::string_view key, uint64_t u) {
  Key(key);
  base::json::AppendDecimal(out_, u, false);
}

void LineWriter::Double(std::string_view key, double d) {
  // A NaN or an infinity has no JSON form; the codec says so.
  if (!std::isfinite(d)) {
    failed_ = true;
    return;
  }
  // A whole value below 2^53 is written as the integer it is, -0 apart.
  if (std::trunc(d) == d && std::fabs(d) < 9007199254740992.0 && !(d == 0 && std::signbit(d))) {
    Signed(key, static_cast<int64_t>(d));
    return;
  }
  Key(key);
  out_ += base::text::FormatFloatJSON(d, 64);
}

void LineWriter::Time(std::string_view key, const base::Time& t) {
  Key(key);
  // Most times of a record are unset or repeat the one before (a record's
  // request, decision and seal share an instant more often than not).
  if (t.IsZero() && t.Offset() == 0) {
    out_ += "\"0001-01-01T00:00:00Z\"";
    return;
  }
  if (last_time_len_ != 0 && t == last_time_) {
    out_.append(last_time_text_, last_time_len_);
    return;
  }
  const size_t at = out_.size();
  out_.push_back('"');
  t.AppendFormat(out_, base::kRFC3339Nano);
  // A year outside 0..9999 (the text then does not begin with four digits)
  // or an offset of a day or more has no JSON form; the codec says so.
  const std::string_view text = std::string_view(out_).substr(at + 1);
  if (text[0] == '-' || text[4] != '-' || t.Offset() / 3600 >= 24 || t.Offset() / 3600 <= -24) {
    failed_ = true;
    return;
  }
  out_.push_back('"');
  const std::string_view quoted = std::string_view(out_).substr(at);
  if (quoted.size() <= sizeof(last_time_text_)) {
    last_time_ = t;
    last_time_len_ = quoted.size();
    std::memcpy(last_time_text_, quoted.data(), quoted.size());
  }
}

void LineWriter::Tombstone(std::string_view key, const journal::Tombstone& t) {
  base::Result<std::string> text = base::json::Encode(t);
  if (!text) {
    failed_ = true;
    return;
  }
  Key(key);
  out_ += *text;
}

}  // namespace tevu::evidencepack::internal
