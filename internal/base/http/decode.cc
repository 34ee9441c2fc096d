/*
 * Wraps a Body in another that inflates it with zlib as it is read. NewInflate builds the reader
 * and has Prime consume the header; Read then carries on from the input Prime left in the buffer,
 * refilling through Fill only once that is used up. The zlib state and the end flags are shared by
 * these steps without a lock, while Close touches only the source.
 */
#include "internal/base/http/decode.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "internal/base/text/format.h"

namespace tevu::base::http {

const Error& ErrGzipHeader() {
  static const Error e = Error::New("gzip: invalid header");
  return e;
}

const Error& ErrZlibHeader() {
  static const Error e = Error::New("zlib: invalid header");
  return e;
}

namespace {

constexpr size_t kChunk = 16384;

class InflateBody final : public Body {
 public:
  InflateBody(std::unique_ptr<Body> source, bool gzip) : source_(std::move(source)), gzip_(gzip) {
    std::memset(&z_, 0, sizeof z_);
    std::memset(&gz_, 0, sizeof gz_);
    // Adding 16 to the window bits makes zlib accept only a gzip wrapper; MAX_WBITS alone expects
    // a zlib one.
    ok_ = inflateInit2(&z_, gzip_ ? 16 + MAX_WBITS : MAX_WBITS) == Z_OK;
    if (ok_ && gzip_) inflateGetHeader(&z_, &gz_);
  }
  ~InflateBody() override {
    if (ok_) inflateEnd(&z_);
  }
  // zlib keeps the addresses of z_ and gz_, and z_ points into in_, so the object must stay where
  // it was built.
  InflateBody(const InflateBody&) = delete;
  InflateBody& operator=(const InflateBody&) = delete;

  // Reads the stream header, and nothing of the data after it, so that a bad
  // header is told apart from damage further on.
  Result<void> Prime() {
    if (!ok_) return Error::New("zlib: cannot initialise the decoder");
    while (true) {
      if (z_.avail_in == 0) {
        Result<bool> more = Fill();
        if (!more) return more.error();
        if (!*more) return HeaderError();
      }
      unsigned char none[1];
      // zlib rejects a null output pointer, even with no room for output. Z_BLOCK stops it between
      // the header and the first block.
      z_.next_out = none;
      z_.avail_out = 0;
      int rc = inflate(&z_, Z_BLOCK);
      if (rc != Z_OK && rc != Z_BUF_ERROR) return HeaderError();
      if (gzip_ ? gz_.done == 1 : (z_.data_type & 128) != 0) return Ok();
    }
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (finished_ || buf.empty()) return size_t{0};
    while (true) {
      if (z_.avail_in == 0 && !source_eof_) {
        Result<bool> more = Fill();
        if (!more) return more.error();
      }
      if (z_.avail_in == 0 && source_eof_) {
        // Running out of input is a clean end only right after a complete gzip member; anywhere
        // else the stream was cut short.
        if (between_members_) {
          finished_ = true;
          return size_t{0};
        }
        return Error::New("unexpected EOF");
      }
      between_members_ = false;
      // avail_out is a 32-bit count: uncapped, a 4 GiB buffer would become 0.
      size_t room = std::min<size_t>(buf.size(), 1u << 30);
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      z_.avail_out = static_cast<uInt>(room);
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t produced = room - z_.avail_out;
      if (rc == Z_STREAM_END) {
        if (!gzip_) {
          finished_ = true;
          return produced;
        }
        // Another member may follow; it must begin with a header of its own.
        inflateReset(&z_);
        // The reset drops the header registration. Clearing done lets a bad later header be told
        // from corrupt data.
        std::memset(&gz_, 0, sizeof gz_);
        inflateGetHeader(&z_, &gz_);
        between_members_ = true;
        // An empty member yields nothing, and returning 0 would look like the end, so the loop
        // goes on.
        if (produced > 0) return produced;
        continue;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        if (gzip_ && gz_.done != 1) return ErrGzipHeader();
        std::string why = z_.msg != nullptr ? z_.msg : "corrupt input";
        // zlib returns the same code for all damaged data; only its message singles out a checksum
        // or length mismatch.
        if (why == "incorrect data check" || why == "incorrect length check") {
          return Error::New(gzip_ ? "gzip: invalid checksum" : "zlib: invalid checksum");
        }
        return Error::New(text::Sprintf("flate: corrupt input: %s", why));
      }
      if (produced > 0) return produced;
    }
  }

  void Close() override { source_->Close(); }

 private:
  const Error& HeaderError() const { return gzip_ ? ErrGzipHeader() : ErrZlibHeader(); }

  // Reads the next chunk of the source; false at its end.
  Result<bool> Fill() {
    Result<size_t> n = source_->Read(std::span<char>(in_, sizeof in_));
    if (!n) return n.error();
    source_eof_ = *n == 0;
    z_.next_in = reinterpret_cast<Bytef*>(in_);
    z_.avail_in = static_cast<uInt>(*n);
    return *n > 0;
  }

  std::unique_ptr<Body> source_;
  bool gzip_;
  z_stream z_;
  gz_header gz_;
  bool ok_ = false;
  char in_[kChunk];
  bool source_eof_ = false;
  bool finished_ = false;
  bool between_members_ = false;
};

Result<std::unique_ptr<Body>> NewInflate(std::unique_ptr<Body> source, bool gzip) {
  auto body = std::make_unique<InflateBody>(std::move(source), gzip);
  // On failure the source is destroyed along with the reader.
  if (Result<void> ok = body->Prime(); !ok) return ok.error();
  return std::unique_ptr<Body>(std::move(body));
}

}  // namespace

Result<std::unique_ptr<Body>> NewGzipReader(std::unique_ptr<Body> source) {
  return NewInflate(std::move(source), /*gzip=*/true);
}

Result<std::unique_ptr<Body>> NewZlibReader(std::unique_ptr<Body> source) {
  return NewInflate(std::move(source), /*gzip=*/false);
}

}  // namespace tevu::base::http
