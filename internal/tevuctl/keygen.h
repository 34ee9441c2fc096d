// Key files: created new, never replacing an existing file, and reported
// written only once their names are on disk.
//
//   if (auto ok = CheckNewKeyFile(out, "private", io.fs); !ok) ...  // before anything is made
//   NewKeyFiles files(io.fs);
//   if (auto w = files.Write(out, seed_line, 0600, "private", "write private key"); !w) ...
//   if (auto k = files.Keep(); !k) ...  // refused: the run leaves no key file
#ifndef TEVU_INTERNAL_TEVUCTL_KEYGEN_H_
#define TEVU_INTERNAL_TEVUCTL_KEYGEN_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/fsutil/file_system.h"

namespace tevu::tevuctl {

// Whether `path` is named as a public key file is (it ends in ".pub", in
// any letter case). Every reader of a public key takes such a file for one,
// so no private or master key is written under such a name.
bool IsPublicKeyName(std::string_view path);

// Ok when a key file may be created at `path`: nothing stands at the name
// (not even a dangling link) and the folder the path names, as it is spelt
// (its links and `..` taken as the open would take them), is an existing
// directory. Errors: "PATH already exists; refuse to overwrite a WHAT key
// file" (`what` being "private" or "public"), the folder's as the open of
// the key file would report them ("open PATH: no such file or directory",
// "open PATH: not a directory"), and the platform's other stat errors. Every
// look goes through `fs`; nothing is created.
[[nodiscard]] base::Result<void> CheckNewKeyFile(std::string_view path, std::string_view what,
                                                 fsutil::FileSystem& fs);

// The key files one run creates. Each is created exclusively (so that
// neither an existing file nor a link planted at the name is written
// through), written and flushed; Keep then flushes the directory of each, so
// that a power loss after the run reports them keeps their names. A run that
// does not reach Keep, or whose Keep fails, leaves none of them: on
// destruction every file it created and did not keep is removed, but only
// while its name still names the file it created. Not thread-safe.
class NewKeyFiles {
 public:
  explicit NewKeyFiles(fsutil::FileSystem& fs) : fs_(fs) {}
  ~NewKeyFiles();
  NewKeyFiles(const NewKeyFiles&) = delete;
  NewKeyFiles& operator=(const NewKeyFiles&) = delete;

  // Creates `path` with `mode` and writes exactly `bytes`, flushed. A mode
  // wider than 0600 is set on the open file, so that a umask cannot narrow a
  // public key's 0644. No directory is created. Errors, each after "STEP: ":
  // "PATH already exists; refuse to overwrite a WHAT key file", the open's
  // other errors unchanged, and the write's, flush's, stat's or close's (the
  // file is then removed at once).
  [[nodiscard]] base::Result<void> Write(std::string_view path, std::string_view bytes,
                                         uint32_t mode, std::string_view what,
                                         std::string_view step);

  // Flushes the directory of every file written (a directory two of them
  // share, once) and keeps them. Errors: "STEP: " and SyncDir's for the
  // first directory whose flush fails, STEP being the one its file was
  // written under; the files are then removed on destruction.
  [[nodiscard]] base::Result<void> Keep();

 private:
  struct Created {
    std::string path;
    std::string folder;  // as the path spells it
    std::string step;
    base::fs::FileInfo info;  // the file as created
  };

  fsutil::FileSystem& fs_;
  std::vector<Created> created_;
  bool kept_ = false;
};

// The line of a key file: `key_text` and a line feed, in a buffer allocated
// once at its final size, so that building it leaves no copy of the key in
// released memory. The caller wipes the result.
std::string KeyFileLine(std::string_view key_text);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_KEYGEN_H_
