/*
 * Compresses data in memory with zlib, decodes it through the readers and compares the result,
 * then repeats this with joined, mislabelled, cut and altered streams. Decode is the common path:
 * it wraps the bytes in a StringBody, builds the reader and reads it to the end.
 */
#include "internal/base/http/decode.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace tevu::base::http {
namespace {

// Compresses `data` as one gzip member (window bits 31) or one zlib stream (15).
std::string Compress(const std::string& data, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // A single deflate call with Z_FINISH reports the end of the stream only if all the output fits,
  // so the buffer takes zlib's upper bound plus a margin and is trimmed afterwards.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
std::string Gzip(const std::string& data) { return Compress(data, 31); }
std::string Zlib(const std::string& data) { return Compress(data, 15); }

Result<std::string> Decode(const std::string& wire, bool gzip) {
  auto src = std::make_unique<StringBody>(wire);
  Result<std::unique_ptr<Body>> r =
      gzip ? NewGzipReader(std::move(src)) : NewZlibReader(std::move(src));
  // A failure to build the reader and a failed read come back alike, so callers of Decode cannot
  // tell which stage failed.
  if (!r) return r.error();
  return ReadAll(**r, -1);
}

std::string Pattern(size_t n) {
  std::string s;
  // Steps by 7 letters and shifts by one more every 13: "a", "h", "o" at the start, and "o" at
  // index 13.
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (i * 7 + i / 13) % 26));
  return s;
}

TEST(DecodeTest, DecodesGzipAndZlibOfEverySize) {
  // Size 0 still has a header and a trailer, so Read meets the end of the stream without producing
  // a byte.
  for (size_t n : {size_t{0}, size_t{1}, size_t{16383}, size_t{100000}}) {
    SCOPED_TRACE(n);
    std::string data = Pattern(n);
    Result<std::string> g = Decode(Gzip(data), true);
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(*g, data);
    Result<std::string> z = Decode(Zlib(data), false);
    ASSERT_TRUE(z) << z.error().Message();
    EXPECT_EQ(*z, data);
  }
}

TEST(DecodeTest, ReadsEveryMemberOfAConcatenatedGzipStream) {
  std::string a = Pattern(5000), b = "second member", c = Pattern(20000);
  // The empty third member must not pass for the end, or the result would stop after b.
  Result<std::string> got = Decode(Gzip(a) + Gzip(b) + Gzip("") + Gzip(c), true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, a + b + c);
}

TEST(DecodeTest, RefusesABadHeaderBeforeReturningAReader) {
  struct Case {
    std::string name, wire;
    bool gzip;
  };
  // A gzip header takes at least 10 bytes, so 5 cut it short. The letter x is a valid first byte
  // of a zlib header, so that case fails for want of the second.
  const Case cases[] = {
      {"empty gzip", "", true},
      {"plain text as gzip", "hello, world", true},
      {"truncated gzip header", Gzip("x").substr(0, 5), true},
      {"zlib as gzip", Zlib("x"), true},
      {"empty zlib", "", false},
      {"gzip as zlib", Gzip("x"), false},
      {"one byte zlib", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = Decode(c.wire, c.gzip);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), c.gzip ? ErrGzipHeader() : ErrZlibHeader()))
        << got.error().Message();
  }
}

TEST(DecodeTest, DamageAfterTheHeaderFailsTheRead) {
  std::string data = Pattern(3000);
  std::string g = Gzip(data);
  std::string bad_crc = g;
  // The last 8 bytes are the CRC and then the length, 4 bytes each; the sixth from the end lies in
  // the CRC.
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  Result<std::string> crc = Decode(bad_crc, true);
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error().Message(), "gzip: invalid checksum");

  // Half the stream keeps the header whole, so the reader is built and the read fails.
  Result<std::string> cut = Decode(g.substr(0, g.size() / 2), true);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "unexpected EOF");

  // Bytes after a complete member are taken as the next header, so the whole decode fails although
  // the data before them was intact.
  Result<std::string> trailing = Decode(g + "garbage!garbage!", true);
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(Is(trailing.error(), ErrGzipHeader()));
}

}  // namespace
}  // namespace tevu::base::http
