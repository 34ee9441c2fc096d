#include "internal/tevuctl/args.h"

#include <algorithm>
#include <ostream>
#include <vector>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/message_path.h"
#include "internal/base/fs/path.h"
#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/output_file.h"
#include "internal/tevuctl/help.h"

namespace tevu::tevuctl {
namespace {

using base::Error;
using base::Result;
using base::text::Errorf;
using base::text::Sprintf;

// The first kShownValueBytes bytes of `value` and "...", or `value` itself
// when it is no longer than that (quoted when it could steer a terminal): the
// cut every OS error makes of its path.
std::string CutValue(std::string_view value) {
  static_assert(kShownValueBytes == base::fs::kMessagePathBytes);
  return base::fs::MessagePath(value);
}

// `err` with every repetition of `value` in its message cut as CutValue
// cuts it; `err` itself when there is nothing to cut. The result wraps
// `err`, so what it Is stays what it was.
Error CutIn(const Error& err, std::string_view value) {
  if (value.size() <= kShownValueBytes) return err;
  const std::string& message = err.Message();
  const std::string cut = CutValue(value);
  std::string out;
  size_t from = 0;
  for (size_t at = message.find(value); at != std::string::npos; at = message.find(value, from)) {
    out.append(message, from, at - from);
    out += cut;
    from = at + value.size();
  }
  if (from == 0) return err;
  out.append(message, from);
  return Error::Wrap(std::move(out), {err});
}

// `path` absolute with its symbolic links resolved. A name that is not
// there yet, and any missing directories above it, are joined to the nearest
// directory that is, resolved: an output the run is about to create is
// compared where it will be made. The path is resolved as it is spelt, not
// cleaned first, so that a `..` after a link leads where the open would go
// (above the link's target, not back beside the link).
Result<std::string> ResolvedPath(std::string_view path, fsutil::FileSystem& fs) {
  std::string at(path);
  if (!base::fs::IsAbs(at)) {
    Result<std::string> wd = base::fs::Getwd();
    if (!wd) return wd.error();
    at = *wd + "/" + at;
  }
  std::string rest;
  for (;;) {
    Result<std::string> c = fs.RealPath(at);
    if (c) return rest.empty() ? *c : base::fs::Join(*c, rest);
    if (!base::Is(c.error(), base::fs::ErrNotExist())) return c.error();
    // Missing, or a link to nothing: its own name, in the folder above.
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    auto [up, name] = base::fs::Split(at);
    while (up.size() > 1 && up.back() == '/') up.pop_back();
    if (up.empty() || up == at) return c.error();
    rest = rest.empty() ? name : base::fs::Join(name, rest);
    at = std::move(up);
  }
}

// Whether two resolved paths name one file: the same spelling, or one
// existing file reached by both (a hard link; a directory spelt in another
// case where the file system ignores case).
bool SameResolved(const std::string& a, const std::string& b, fsutil::FileSystem& fs) {
  if (a == b) return true;
  Result<base::fs::FileInfo> sa = fs.Stat(a);
  if (!sa) return false;
  Result<base::fs::FileInfo> sb = fs.Stat(b);
  return sb && base::fs::SameFile(*sa, *sb);
}

// Whether one of the directories above the resolved path `inner` is `outer`.
bool Within(const std::string& inner, const std::string& outer, fsutil::FileSystem& fs) {
  std::string at = inner;
  for (std::string up = base::fs::Dir(at); up != at; at = up, up = base::fs::Dir(at)) {
    if (SameResolved(up, outer, fs)) return true;
  }
  return false;
}

}  // namespace

const Error& ErrOutputMeetsInput() {
  static const Error err = Error::New("refuse to write over an input of the run");
  return err;
}

std::string ShownValue(std::string_view value) {
  if (value.size() <= kShownValueBytes) return base::text::Quote(value);
  return base::text::Quote(value.substr(0, kShownValueBytes)) +
         Sprintf("... (%d bytes)", value.size());
}

std::string ShownMessage(std::string_view message) {
  constexpr size_t kLimit = 4 * kShownValueBytes;
  if (message.size() <= kLimit) return std::string(message);
  return std::string(message.substr(0, kLimit)) + Sprintf("... (%d bytes)", message.size());
}

std::string ShownPath(std::string_view path) { return CutValue(path); }

Error CutValueIn(const Error& err, std::string_view value) { return CutIn(err, value); }

bool IsHelpWord(std::string_view word) {
  return word == "-h" || word == "--help" || word == "help";
}

const char* MissingFlag(std::span<const std::pair<const char*, const std::string*>> required) {
  for (const auto& [name, value] : required) {
    if (base::text::TrimSpace(*value).empty()) return name;
  }
  return nullptr;
}

std::string CommandName(const base::flags::FlagSet& fs) {
  if (fs.Name().starts_with("tevuctl ")) return fs.Name();
  return "tevuctl " + fs.Name();
}

bool NoLeftoverArgs(const base::flags::FlagSet& fs, Io& io) {
  if (fs.NArg() == 0) return true;
  io.err << CommandName(fs) << ": unexpected argument " << ShownValue(fs.Arg(0)) << "\n";
  return false;
}

void SetFamilyUsage(base::flags::FlagSet& fs, std::string_view family_usage, Io& io) {
  fs.SetOutput(io.err);
  fs.SetUsage([&fs, family_usage, &io] {
    io.err << family_usage << "\nflags of " << CommandName(fs) << ":\n";
    fs.PrintDefaults();
  });
}

void SetReadFlagsUsage(base::flags::FlagSet& fs, std::string_view reads) {
  fs.SetUsage([&fs, reads] {
    if (std::string summary = VerbSummaryLine(fs.Name()); !summary.empty()) {
      fs.Output() << summary << "\n";
    }
    fs.Output() << "Usage of " << fs.Name() << ":\n";
    const std::vector<std::string> names = base::text::Fields(reads);
    std::vector<std::string> unread;
    fs.VisitAll([&names, &unread](const base::flags::Flag& flag) {
      if (std::find(names.begin(), names.end(), flag.name) == names.end()) {
        unread.push_back(flag.name);
      }
    });
    for (const std::string& name : unread) fs.Unlist(name);
    fs.PrintDefaults();
  });
}

Result<std::string> ReadNamedFile(std::string_view path, size_t limit, fsutil::FileSystem& fs) {
  Result<std::string> data = fsutil::ReadFileAtMost(path, limit, fs);
  if (!data) return CutIn(data.error(), path);
  if (data->size() > limit) {
    return Errorf("read %s: larger than %d bytes", CutValue(path), limit);
  }
  return data;
}

Result<void> RequireStoreDir(std::string_view dir, std::string_view what, fsutil::FileSystem& fs) {
  Result<base::fs::FileInfo> st = fs.Stat(dir);
  if (!st) {
    if (base::Is(st.error(), base::fs::ErrNotExist())) {
      return Error::Wrap(Sprintf("%s %s does not exist", what, CutValue(dir)),
                         {base::fs::ErrNotExist()});
    }
    return CutIn(st.error(), dir);
  }
  if (!st->is_dir) return Errorf("%s %s is not a directory", what, CutValue(dir));
  return base::Ok();
}

Result<void> RequireStoreFile(std::string_view path, std::string_view what,
                              fsutil::FileSystem& fs) {
  Result<base::fs::FileInfo> st = fs.Stat(path);
  if (!st) {
    if (base::Is(st.error(), base::fs::ErrNotExist())) {
      return Error::Wrap(Sprintf("%s %s does not exist", what, CutValue(path)),
                         {base::fs::ErrNotExist()});
    }
    return CutIn(st.error(), path);
  }
  if (!st->is_regular) return Errorf("%s %s is not a regular file", what, CutValue(path));
  return base::Ok();
}

Result<void> CheckStoreFlags(std::span<const StoreFlag> stores, fsutil::FileSystem& fs) {
  for (const StoreFlag& s : stores) {
    if (base::text::TrimSpace(s.path).empty()) continue;
    Result<void> ok = s.file ? fsutil::CheckStoreFile(fs, s.path, s.kind)
                             : fsutil::CheckStoreDir(fs, s.path, s.kind);
    if (!ok) return Errorf("--%s %w", s.flag, CutIn(ok.error(), s.path));
  }
  // Two stores in one directory would each take the other's entries for
  // another kind's, and share one lock: the directories are compared, not
  // their spelling.
  std::vector<std::pair<const StoreFlag*, std::string>> dirs;
  for (const StoreFlag& s : stores) {
    if (s.file || base::text::TrimSpace(s.path).empty()) continue;
    // A path that cannot be resolved is no directory a store could share;
    // the store's own open says what stands in its way.
    Result<std::string> at = ResolvedPath(s.path, fs);
    if (!at) continue;
    for (const auto& [earlier, earlier_at] : dirs) {
      if (SameResolved(*at, earlier_at, fs)) {
        return Errorf("--%s %s is the directory --%s names; two stores cannot share a directory",
                      s.flag, CutValue(s.path), earlier->flag);
      }
    }
    dirs.emplace_back(&s, *std::move(at));
  }
  return base::Ok();
}

Result<void> CheckOutputFlag(std::string_view flag, std::string_view path, fsutil::FileSystem& fs) {
  Result<void> ok = fsutil::CheckOutputTarget(path, fs);
  if (!ok) return Errorf("--%s: %w", flag, CutIn(ok.error(), path));
  return base::Ok();
}

Result<void> CheckOutputFlag(std::string_view flag, std::string_view path,
                             std::span<const RunInput> inputs, fsutil::FileSystem& fs) {
  if (Result<void> ok = CheckOutputFlag(flag, path, fs); !ok) return ok;
  return CheckOutputApart(flag, path, inputs, fs);
}

Result<fsutil::OutputFile> CheckOutputDocumentFlag(std::string_view flag, std::string_view path,
                                                   fsutil::DocumentKind kind,
                                                   std::span<const RunInput> inputs,
                                                   fsutil::FileSystem& fs) {
  if (Result<void> ok = CheckOutputFlag(flag, path, inputs, fs); !ok) return ok.error();
  Result<fsutil::OutputFile> out = fsutil::CheckOutputFile(path, kind, fs);
  if (!out) return Errorf("--%s: %w", flag, CutIn(out.error(), path));
  return out;
}

Result<void> CheckStoreDirFlag(std::string_view flag, std::string_view dir,
                               std::span<const RunInput> inputs, fsutil::FileSystem& fs) {
  Result<base::fs::FileInfo> st = fs.Stat(dir);
  if (st && !st->is_dir) {
    return Errorf("--%s: refuse to write %s: not a directory", flag, CutValue(dir));
  }
  if (!st && !base::Is(st.error(), base::fs::ErrNotExist())) {
    return Errorf("--%s: %w", flag, CutIn(st.error(), dir));
  }
  return CheckOutputApart(flag, dir, inputs, fs);
}

Result<void> CheckOutputApart(std::string_view flag, std::string_view path,
                              std::span<const RunInput> inputs, fsutil::FileSystem& fs) {
  Result<std::string> out = ResolvedPath(path, fs);
  if (!out) return Errorf("--%s: %w", flag, CutIn(out.error(), path));
  for (const RunInput& in : inputs) {
    if (in.path.empty()) continue;
    Result<std::string> at = ResolvedPath(in.path, fs);
    if (!at) return Errorf("--%s: %w", in.flag, CutIn(at.error(), in.path));
    if (SameResolved(*out, *at, fs)) {
      return Error::Wrap(
          Sprintf("--%s: refuse to write %s: it is what --%s names", flag, CutValue(path), in.flag),
          {ErrOutputMeetsInput()});
    }
    const char* how = nullptr;
    if (Within(*out, *at, fs)) {
      how = "lies inside";
    } else if (Within(*at, *out, fs)) {
      how = "holds";
    }
    if (how != nullptr) {
      return Error::Wrap(Sprintf("--%s: refuse to write %s: it %s %s, which --%s names", flag,
                                 CutValue(path), how, CutValue(in.path), in.flag),
                         {ErrOutputMeetsInput()});
    }
  }
  return base::Ok();
}

}  // namespace tevu::tevuctl
