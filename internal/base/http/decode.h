// Content decoding of response bodies: gzip (every member of a concatenated
// stream, read to the end) and zlib ("deflate" as HTTP names it).
//
//   Result<std::unique_ptr<Body>> plain = NewGzipReader(std::move(resp.body));
//   if (!plain) ...;  // the stream does not begin with a gzip header
//   Result<std::string> text = ReadAll(**plain, limit);
//
// A reader belongs to one thread; Close may be called from any thread and is
// passed on to the source.
#ifndef TEVU_INTERNAL_BASE_HTTP_DECODE_H_
#define TEVU_INTERNAL_BASE_HTTP_DECODE_H_

#include <memory>

#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"

namespace tevu::base::http {

// The header of the stream could not be read: "gzip: invalid header" /
// "zlib: invalid header" (an empty source included).
const Error& ErrGzipHeader();
const Error& ErrZlibHeader();

// A decoding reader over `source`. The header is read before the reader is
// returned; a damaged header (or an empty source) fails with the sentinel
// above. Later corruption fails a Read with zlib's reason ("gzip: invalid
// checksum", "flate: corrupt input: ...", "unexpected EOF").
[[nodiscard]] Result<std::unique_ptr<Body>> NewGzipReader(std::unique_ptr<Body> source);
[[nodiscard]] Result<std::unique_ptr<Body>> NewZlibReader(std::unique_ptr<Body> source);

}  // namespace tevu::base::http

#endif  // TEVU_INTERNAL_BASE_HTTP_DECODE_H_
