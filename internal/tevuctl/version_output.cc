/*
 * Turns the build facts into JSON by copying them into a private record whose codec names the
 * keys. The copy keeps the output format apart from BuildFacts, where the compiler is called
 * toolchain.
 */
#include "internal/tevuctl/version_output.h"

#include "internal/base/json/codec.h"

namespace tevu::tevuctl {
namespace {

struct VersionOutput {
  std::string version;
  std::string commit;
  std::string built_at;
  std::string compiler;
};

// The pointer is never read; its type alone selects this overload. The codec is built on the first
// call and shared afterwards.
const base::json::RecordCodec<VersionOutput>& JsonCodec(const VersionOutput*) {
  static const base::json::RecordCodec<VersionOutput> codec(
      "tevuctl.versionOutput", {
                                   {"version", &VersionOutput::version},
                                   {"commit", &VersionOutput::commit},
                                   {"built_at", &VersionOutput::built_at},
                                   {"compiler", &VersionOutput::compiler},
                               });
  return codec;
}

}  // namespace

base::Result<std::string> EncodeVersionOutput(const version::BuildFacts& facts) {
  VersionOutput out{facts.version, facts.commit, facts.built_at, facts.toolchain};
  return base::json::Encode(out, {.escape_html = false});
}

}  // namespace tevu::tevuctl
