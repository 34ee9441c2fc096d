// The small tools the platform demo's steps share: one call to the loopback
// gateway (ApiRequest) or console (ConsoleRequest, which never follows a
// redirect) as an outside caller makes it, the refusal text of a console
// page, and the journal file tools of the tamper step.
//
//   HttpAnswer a = ApiRequest(gw_url, "POST", "/v1/action", token, body);
//   if (a.err) return *a.err;            // not sent or not read
//   if (a.status != 200) ...             // 4xx and 5xx are answers, not errors
//
// Answers are bounded to kMaxAnswerBytes and each exchange to
// kExchangeLimit, so a misbehaving server cannot stall or flood a run.
// Nothing here retries. Every function is safe to call from any thread.
#ifndef TEVU_INTERNAL_DEMO_TOOLS_H_
#define TEVU_INTERNAL_DEMO_TOOLS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/time/duration.h"
#include "internal/fsutil/file_system.h"

namespace tevu::demo {

// The most of an answer body that is read; the rest is left unread.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;
// The bound on one whole exchange.
inline constexpr base::Duration kExchangeLimit = base::Duration::FromNanos(10'000'000'000);
// The largest journal file the file tools read.
inline constexpr size_t kMaxJournalFileBytes = size_t{1} << 30;

// One exchange: the status (0 when nothing was answered), the "Location"
// header (console calls only), the body as read, and the error of a request
// that could not be built, sent or read.
struct HttpAnswer {
  int status = 0;
  std::string location;
  std::string body;
  std::optional<base::Error> err;
};

// `method` to `base_url` + `path`: a non-empty `body` sent as
// "application/json", a non-empty `token` as "Authorization: Bearer TOKEN".
// Redirects are followed as a plain client follows them.
HttpAnswer ApiRequest(std::string_view base_url, std::string_view method, std::string_view path,
                      std::string_view token, std::string_view body,
                      base::Duration limit = kExchangeLimit);

// As ApiRequest with a form body ("application/x-www-form-urlencoded", encoded
// by the caller); a redirect is returned as it is, with its "Location".
HttpAnswer ConsoleRequest(std::string_view base_url, std::string_view method, std::string_view path,
                          std::string_view token, std::string_view form,
                          base::Duration limit = kExchangeLimit);

// The text between the first `<div class="notice bad">` and the `</div>`
// after it, as it stands; "(the console rendered no refusal text)" otherwise.
std::string ConsoleMessage(std::string_view body);

// How many files a copy wrote, and why it stopped when it did not finish.
struct CopyResult {
  int copied = 0;
  std::optional<base::Error> err;
};

// Copies every plain file of `src` (sub-directories skipped) into `dst`,
// whose parents are created (mode 0700). The copy is whole or absent: it is
// built in a temporary sibling directory ("." + the base name of `dst` +
// ".tmp-", the run's random marker, "." and a check of it that only a copy
// to `dst` gives), every file flushed (mode 0600), and renamed into
// place; an earlier copy at `dst` is moved aside (".NAME.old-" and a number)
// only then, judged again there (CheckPristineTarget's refusal when a file
// was put in it or changed meanwhile: it is put back and nothing is
// replaced), and removed once the new copy's rename is flushed into their
// directory. Every copy to `dst` holds the lock ".NAME.lock" beside it from
// its first step to its last, without waiting for it, and removes its file
// while it still holds it.
// Under it, what a stopped copy left is put right first: its staging
// directory, known by its name, is removed;
// an earlier copy left aside between the two renames goes back when nothing
// stands at `dst` and it is whole, and is removed when `dst` holds a whole
// copy. A failure removes the partial copy and leaves `dst` as it was, with
// `copied` 0. Every file operation goes through `fs`. Errors: "read journal
// for the pristine copy: %w", "create pristine copy directory: %w", "lock
// pristine copy %s: %w", "another run is writing a pristine copy at %s",
// "remove what a stopped pristine copy left beside %s: %w", "read %s: %w",
// "write %s: %w", "flush pristine copy %s: %w", "put pristine copy in place
// at %s: %w", "the journal directory %s holds no files to copy".
//
// The copy carries a list of what it holds, kPristineListName: one line of
// the lower-case hex SHA-256 of a file, two spaces and its name per file. An
// earlier copy is replaced only while CheckPristineTarget accepts it.
CopyResult CopyJournalFiles(std::string_view src, std::string_view dst, fsutil::FileSystem& fs);

// The name of the list a pristine copy carries of the files it holds.
inline constexpr std::string_view kPristineListName = ".tevu-pristine-copy";

// Ok when a pristine copy may take the place of `dst`: nothing is there, an
// empty directory is, or a directory that holds only an earlier pristine copy
// of this tool (its list, and the files the list names with the bytes the
// list gives them). Anything else is kept and refused: "--pristine %s is not
// a directory; name a new directory or an earlier pristine copy", "--pristine
// %s holds %s, which this tool did not write there; name a new directory or
// an earlier pristine copy", and the platform's errors of the looks. Every
// look goes through `fs`; nothing is written.
[[nodiscard]] base::Result<void> CheckPristineTarget(std::string_view dst, fsutil::FileSystem& fs);

// The path of the first plain file of `dir`, in name order, whose name ends
// in ".records.jsonl", listed through `fs`. Errors: "read journal directory:
// %w", "journal directory %s holds no .records.jsonl file".
[[nodiscard]] base::Result<std::string> JournalRecordFile(std::string_view dir,
                                                          fsutil::FileSystem& fs);

struct Tampered {
  int64_t offset = 0;
  char before = 0;
  char after = 0;
};

// Moves the first letter of the first "work_id" value in the file one letter
// on ("z" to "a"), which must begin with `work_id` and with a lower-case
// letter, and writes the file back; its length and JSON stay valid, its
// sealed hash does not. A refusal leaves the file untouched. Errors: "read
// the sealed record file: %w", "no work_id field found in %s", "the work_id
// field in %s has no value", "the work_id field in %s does not hold %q, so
// this is not the record the demo sealed", "the byte at offset %d is %q, not
// a lowercase letter, so this is not the work id", "write the tampered record
// file: %w". The file is read and written through `fs`.
[[nodiscard]] base::Result<Tampered> TamperOneByte(std::string_view path, std::string_view work_id,
                                                   fsutil::FileSystem& fs);

// `raw` re-indented by two blanks per level, each element and member on its
// own line; "indent the attestation: %w" for text that is not JSON.
[[nodiscard]] base::Result<std::string> JsonIndent(std::string_view raw);

}  // namespace tevu::demo

#endif  // TEVU_INTERNAL_DEMO_TOOLS_H_
