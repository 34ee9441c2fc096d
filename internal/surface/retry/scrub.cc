/*
 * Searches text for the plain and encoded forms of one token and overwrites each hit with a fixed
 * mark. The constructor fills forms_ through Add, which keeps the forms that are long enough and
 * not yet held; both Scrub overloads then only read that list.
 */
#include "internal/surface/retry/scrub.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/text/unicode.h"

namespace tevu::surface::retry {

namespace {

constexpr size_t kMinScrubBytes = 8;
constexpr std::string_view kMark = "[redacted]";

}  // namespace

Scrubber::Scrubber(std::string_view token) {
  Add(std::string(token));
  Add(base::encoding::Base64Encode(token, base::encoding::Base64::kRawStd));
  Add(base::encoding::Base64Encode(token, base::encoding::Base64::kRawURL));
  std::string hex = base::encoding::HexEncode(token);
  // The upper-case form is made first, because the next call moves hex away.
  Add(base::text::ToUpper(hex));
  Add(std::move(hex));
}

Scrubber::~Scrubber() {
  for (std::string& f : forms_) base::crypto::SecureZero(f);
}

void Scrubber::Add(std::string f) {
  if (f.size() >= kMinScrubBytes && std::find(forms_.begin(), forms_.end(), f) == forms_.end()) {
    forms_.push_back(f);
  }
  base::crypto::SecureZero(f);
}

std::string Scrubber::Scrub(std::string text) const {
  for (const std::string& f : forms_) {
    // The search resumes after the ten-byte mark, so inserted text is not searched again: a hit at
    // 5 resumes at 15.
    for (size_t at = text.find(f); at != std::string::npos; at = text.find(f, at + kMark.size())) {
      base::crypto::SecureZero(
          std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data() + at), f.size()));
      text.replace(at, f.size(), kMark);
    }
  }
  return text;
}

void Scrubber::Scrub(Result& r) const {
  r.body = Scrub(std::move(r.body));
  base::http::Header clean;
  for (const auto& [name, values] : r.header) {
    for (const std::string& v : values) clean.Add(name, Scrub(v));
  }
  r.header = std::move(clean);
}

}  // namespace tevu::surface::retry
