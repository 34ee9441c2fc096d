/*
 * Runs the version subcommand: it parses the flags, refuses stray arguments, fetches the build
 * facts and prints them as text or, with --json, as the one line EncodeVersionOutput makes. The
 * result is the exit status, 0 on success or a help request and 2 on a refusal or a reported
 * failure.
 */
#include "internal/version/version.h"

#include <cerrno>
#include <ostream>

#include "internal/base/flags/flags.h"
#include "internal/base/fs/errors.h"
#include "internal/base/text/quote.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/main.h"
#include "internal/tevuctl/version_output.h"

namespace tevu::tevuctl {

int CmdVersion(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("version", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  bool* as_json = fs.Bool("json", false, "print the four build facts as one JSON object");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (fs.NArg() > 0) {
    return Fail(io, 2, "tevuctl version: unexpected argument ", ShownValue(fs.Arg(0)));
  }
  version::BuildFacts facts = version::Facts();
  if (*as_json) {
    base::Result<std::string> line = EncodeVersionOutput(facts);
    if (!line) {
      return Fail(io, 2, "tevuctl version: ", line.error().Message());
    }
    io.out << *line << "\n";
    // Stream output is buffered, so a failed write may show only once it is flushed; the stream is
    // therefore tested after this call.
    io.out.flush();
    if (!io.out) {
      return Fail(io, 2, "tevuctl version: write /dev/stdout: ", base::fs::ErrnoText(errno));
    }
    return 0;
  }
  io.out << "version:  " << facts.version << "\n"
         << "commit:   " << facts.commit << "\n"
         << "built:    " << facts.built_at << "\n"
         << "compiler: " << facts.toolchain << "\n";
  return 0;
}

}  // namespace tevu::tevuctl
