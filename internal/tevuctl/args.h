// What every command keeps at the edge of its input: a word left over after
// the flags is refused, a file a flag names is read through the bounded
// regular-file reader, a store a read-only command names must already be
// there, and a value echoed into a diagnostic is cut short.
//
//   if (!NoLeftoverArgs(fs, io)) return 2;  // "tevuctl coverage: unexpected argument \"x\""
//   Result<std::string> pem = ReadNamedFile(*pubkey, kMaxTrustFileBytes, io.fs);
//   if (Result<void> d = RequireStoreDir(*dir, "freeze store", io.fs); !d) { ... exit 2 ... }
//   io.err << "unknown tenant " << ShownValue(tenant) << "\n";
#ifndef TEVU_INTERNAL_TEVUCTL_ARGS_H_
#define TEVU_INTERNAL_TEVUCTL_ARGS_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/errors/errors.h"
#include "internal/base/flags/flags.h"
#include "internal/base/text/echo.h"
#include "internal/fsutil/document_kind.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/output_file.h"
#include "internal/fsutil/store_kind.h"
#include "internal/tevuctl/io.h"

namespace tevu::tevuctl {

// The most bytes read of a key, a certificate list or a trust file a flag
// names, and of any other document a flag names.
inline constexpr size_t kMaxTrustFileBytes = size_t{1} << 20;
inline constexpr size_t kMaxDocumentBytes = size_t{64} << 20;

// The most bytes of a value a diagnostic repeats.
inline constexpr size_t kShownValueBytes = base::text::kEchoedValueBytes;

// `value` quoted with escapes; a value longer than kShownValueBytes is cut
// to its first kShownValueBytes bytes, and the quoted text is followed by
// "... (N bytes)".
std::string ShownValue(std::string_view value);

// `message` itself when it holds at most 4 * kShownValueBytes bytes; else its
// first bytes and "... (N bytes)". For an error that embeds a value it did
// not quote (a path in "open PATH: reason").
std::string ShownMessage(std::string_view message);

// `path` as given when it holds at most kShownValueBytes bytes, else its
// first kShownValueBytes bytes and "...": a path repeated unquoted.
std::string ShownPath(std::string_view path);

// `err` with every repetition of `value` in its message cut as ShownPath
// cuts it; `err` itself when `value` is short. The result wraps `err`, so
// what it Is stays what it was. For an error a lower layer built around a
// value the user gave (a path in "open PATH: reason").
base::Error CutValueIn(const base::Error& err, std::string_view value);

// Whether `word`, in the place of a family's action word, asks for the
// family's usage: "-h", "--help" or "help".
bool IsHelpWord(std::string_view word);

// The command a flag set parses for: "tevuctl " and the flag set's name,
// which may already begin with "tevuctl ".
std::string CommandName(const base::flags::FlagSet& fs);

// True when the flag set left no argument over. Otherwise writes "COMMAND:
// unexpected argument %q" for the first one (COMMAND as CommandName names
// it, the word cut as ShownValue cuts it) to standard error and returns
// false; the caller exits 2. A word that is not a flag ends flag parsing,
// so without this check every flag after a stray word would be dropped.
[[nodiscard]] bool NoLeftoverArgs(const base::flags::FlagSet& fs, Io& io);

// The name of the first of `required` (a flag's name and its value) whose
// value is blank or white space only, or null when every one is given.
//
//   if (const char* missing = MissingFlag(required)) ... missing, " is required"
const char* MissingFlag(std::span<const std::pair<const char*, const std::string*>> required);

// Makes the flag set's usage the family's usage text followed by "flags of
// COMMAND:" and the flag set's own defaults listing, so that "-h" on a verb
// shows the verb's flags as well as where it sits in its family.
void SetFamilyUsage(base::flags::FlagSet& fs, std::string_view family_usage, Io& io);

// Makes the flag set's usage list only the flags the verb reads, for a
// family whose verbs all bind one shared flag set (and accept, but ignore,
// the flags they do not read): the verb's summary line when it has one
// (VerbSummaryLine), "Usage of NAME:" and the defaults listing of the
// flags `reads` names, separated by spaces ("store tenant json"). `reads`
// must outlive the flag set.
void SetReadFlagsUsage(base::flags::FlagSet& fs, std::string_view reads);

// The bytes of the regular file `path` names (a symbolic link followed),
// read through `fs` and a bounded buffer: a FIFO, a device or a directory is
// refused at once, never waited on or read without end. Errors (the path cut
// as ShownValue cuts it): "open PATH: not a regular file" (Is
// fsutil::ErrNotRegular()), "open PATH: no such file or directory" (Is
// base::fs::ErrNotExist()), "read PATH: larger than LIMIT bytes", and the
// platform's other open and read errors.
[[nodiscard]] base::Result<std::string> ReadNamedFile(std::string_view path, size_t limit,
                                                      fsutil::FileSystem& fs);

// Ok when `dir` names an existing directory. Errors: "WHAT DIR does not
// exist" (Is base::fs::ErrNotExist()), "WHAT DIR is not a directory", and
// the platform's stat error; DIR is cut as ShownValue cuts it. A read-only
// command calls it before it opens a store, so that a mistyped name is an
// error rather than an empty store, and nothing is created. The look goes
// through `fs`.
[[nodiscard]] base::Result<void> RequireStoreDir(std::string_view dir, std::string_view what,
                                                 fsutil::FileSystem& fs);

// RequireStoreDir for a store kept in one file: Ok when `path` names an
// existing regular file (a symbolic link followed). Errors: "WHAT PATH does
// not exist" (Is base::fs::ErrNotExist()), "WHAT PATH is not a regular file",
// and the platform's stat error. Nothing is created: not the file, its
// directory or its lock file. The look goes through `fs`.
[[nodiscard]] base::Result<void> RequireStoreFile(std::string_view path, std::string_view what,
                                                  fsutil::FileSystem& fs);

// A store a flag names: the flag (without dashes), its value, the kind of
// store it must be, and whether that store is kept in one file (a register
// file such as the grant register) rather than a directory. An empty path
// names nothing and is passed over.
struct StoreFlag {
  std::string_view flag;
  std::string_view path;
  fsutil::StoreKind kind;
  bool file = false;
};

// Ok when every store of `stores` may be opened as its kind: a directory
// that holds no other kind's store, a file whose name and directory are no
// other kind's (fsutil::CheckStoreDir, fsutil::CheckStoreFile), and no two
// store directories one directory (compared as CheckOutputApart compares
// paths: another spelling or a link to it is the same). Otherwise, for the
// first that may not, "--FLAG DIR holds KIND (ENTRY), not WANT", "--FLAG
// PATH belongs to KIND, not WANT" or "--FLAG PATH is a directory, not WANT"
// (PATH cut as ShownValue cuts it), or the platform's error of the look;
// then, for the later of two flags naming one directory, "--FLAG DIR is the
// directory --EARLIER names; two stores cannot share a directory". A command
// checks its store flags with its output flags, before it opens or creates
// anything, and exits 2 on a refusal; every look goes through `fs` and
// nothing is created or locked.
[[nodiscard]] base::Result<void> CheckStoreFlags(std::span<const StoreFlag> stores,
                                                 fsutil::FileSystem& fs);

// Ok when the file an output flag names may be written: nothing stands at
// the name yet, or a regular file does (a symbolic link followed). Otherwise
// "--FLAG: refuse to write PATH: a FIFO, not a regular file" (a character
// device, a socket, a directory, a trailing slash, a link to one of them; Is
// fsutil::ErrNotRegular(), PATH cut as ShownValue cuts it) or the platform's
// stat error. The look goes through `fs`, and nothing is created. A command
// checks every output flag before it writes anything and exits 2 on a
// refusal.
[[nodiscard]] base::Result<void> CheckOutputFlag(std::string_view flag, std::string_view path,
                                                 fsutil::FileSystem& fs);

// "refuse to write over an input of the run": the sentinel every refusal of
// an output flag that meets an input or a store of its own run wraps.
const base::Error& ErrOutputMeetsInput();

// A file or directory the run reads or keeps a store in, named by its flag
// (without dashes). An empty path names nothing and is passed over.
struct RunInput {
  std::string_view flag;
  std::string_view path;
};

// Ok when the output flag's path names none of `inputs`, lies inside none
// of them and holds none of them (is no directory an input lies in): for
// an output file or directory of any kind. A command checks it with its other
// output checks, before it writes anything, and exits 2 on a refusal. The files are compared, not
// their spelling: both paths are made absolute with every symbolic link
// resolved as the open would resolve it (a `..` after a link leads above
// the link's target; for a name not there yet, its nearest existing
// directory resolved and the rest joined to it), and two paths that name one existing
// file (a hard link, another spelling of the same directory) count as one.
// Errors, wrapping ErrOutputMeetsInput() (the paths cut as ShownValue cuts
// them): "--FLAG: refuse to write PATH: it is what --IN names", "--FLAG:
// refuse to write PATH: it lies inside IN, which --IN names", "--FLAG:
// refuse to write PATH: it holds IN, which --IN names"; and the platform's
// errors of the resolution. Every look goes through `fs`; nothing is made.
[[nodiscard]] base::Result<void> CheckOutputApart(std::string_view flag, std::string_view path,
                                                  std::span<const RunInput> inputs,
                                                  fsutil::FileSystem& fs);

// CheckOutputApart for a store directory the run makes or writes (a journal,
// a demonstration's state): Ok when nothing stands at `dir` yet or a
// directory does (a symbolic link followed), and it is none of `inputs`,
// lies inside none of them and holds none of them. Errors: "--FLAG: refuse
// to write DIR: not a directory" (DIR cut as ShownValue cuts it), the
// platform's stat error, and CheckOutputApart's. A command checks it with its
// other output checks, before it reads, opens or writes anything, and exits
// 2 on a refusal. Every look goes through `fs`; nothing is made.
[[nodiscard]] base::Result<void> CheckStoreDirFlag(std::string_view flag, std::string_view dir,
                                                   std::span<const RunInput> inputs,
                                                   fsutil::FileSystem& fs);

// CheckOutputFlag and then CheckOutputApart: an output file that may be
// written and is none of the run's inputs.
[[nodiscard]] base::Result<void> CheckOutputFlag(std::string_view flag, std::string_view path,
                                                 std::span<const RunInput> inputs,
                                                 fsutil::FileSystem& fs);

// CheckOutputFlag for an output file that holds one document of `kind`, the
// way every such flag (--evidence, --custody-out, --catalogue) is checked
// and then written: the file may replace only nothing, an empty file or a
// document of its own kind (fsutil::CheckOutputFile), and is none of
// `inputs`. Returns the checked file, which the run writes through
// fsutil::OutputFile::Write, in the folder checked here. Errors:
// CheckOutputFlag's, CheckOutputApart's, and "--FLAG: refuse to write PATH:
// it looks like a journal head, not a rail evidence file" (Is
// fsutil::ErrOutputOtherKind(); PATH cut as ShownValue cuts it). Every look
// goes through `fs`; nothing is created.
[[nodiscard]] base::Result<fsutil::OutputFile> CheckOutputDocumentFlag(
    std::string_view flag, std::string_view path, fsutil::DocumentKind kind,
    std::span<const RunInput> inputs, fsutil::FileSystem& fs);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_ARGS_H_
