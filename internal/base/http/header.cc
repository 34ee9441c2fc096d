/*
 * Stores header fields under one canonical spelling and checks them before they are sent. Every
 * lookup and change passes its name through CanonicalHeaderKey, which makes names match regardless
 * of case. Set and Add accept anything; refusing bad names and values is left to ValidateHeader,
 * which the caller has to run.
 */
#include "internal/base/http/header.h"

#include <string_view>
#include <utility>

#include "internal/base/text/format.h"

namespace tevu::base::http {

const Error& ErrInvalidHeader() {
  static const Error e = Error::New("net/http: invalid header field");
  return e;
}

namespace {

bool IsTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. Bytes from 0x80 up keep
  // their high bit and cannot land among the letters.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

bool IsValidHeaderValue(std::string_view v) {
  // The byte must be unsigned: as a signed char, 0x80 and above would be negative and refused as
  // control bytes.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

Result<void> ValidateHeader(const Header& h) {
  for (const auto& [name, values] : h) {
    if (!IsToken(name)) {
      return Error::Wrap(text::Sprintf("net/http: invalid header field name %q", name),
                         {ErrInvalidHeader()});
    }
    for (const std::string& v : values) {
      if (!IsValidHeaderValue(v)) {
        return Error::Wrap(text::Sprintf("net/http: invalid header field value for %q", name),
                           {ErrInvalidHeader()});
      }
    }
  }
  return Ok();
}

std::string CanonicalHeaderKey(std::string_view name) {
  // A malformed name keeps its exact bytes, so ValidateHeader can still find and report it.
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

void Header::Set(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)] = {std::move(value)};
}

void Header::Add(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

std::string Header::Get(std::string_view name) const {
  const std::vector<std::string>* v = Values(name);
  return v == nullptr || v->empty() ? std::string() : v->front();
}

// The pointer leads into the map itself: it stays good while other fields are added, but not once
// this field is deleted.
const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  return it == fields_.end() ? nullptr : &it->second;
}

void Header::Del(std::string_view name) { fields_.erase(CanonicalHeaderKey(name)); }

}  // namespace tevu::base::http
