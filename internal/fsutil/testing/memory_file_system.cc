#include "internal/fsutil/testing/memory_file_system.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/path.h"
#include "internal/base/time/time.h"
#include "internal/flock/flock.h"

namespace tevu::fsutil::testing {
namespace {

using base::Result;
using base::fs::OpenFlag;
using Node = MemoryFileSystem::Node;

std::string Clean(std::string_view path) { return base::fs::Clean(path); }

base::fs::FileInfo InfoOf(const std::string& path, const Node& n) {
  base::fs::FileInfo info;
  info.name = base::fs::Base(path);
  info.size = n.is_dir ? 0 : static_cast<int64_t>(n.data.size());
  info.mode = n.mode & 0777;
  info.is_dir = n.is_dir;
  info.is_regular = !n.is_dir;
  info.mod_time = base::Time::Unix(n.mod_seconds, 0);
  info.raw_mode = n.mode | (n.is_dir ? 0040000u : 0100000u);
  info.device = 1;
  info.inode = n.inode;
  return info;
}

class MemoryFile final : public File {
 public:
  MemoryFile(MemoryFileSystem& fs, std::string name, std::shared_ptr<Node> node, OpenFlag flags)
      : fs_(fs), name_(std::move(name)), node_(std::move(node)), flags_(flags) {}
  ~MemoryFile() override { (void)Close(); }

  const std::string& Name() const override { return name_; }

  Result<void> Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(fs_.mu());
    if (!node_) return base::fs::PathError("write", name_, base::fs::ErrClosed());
    if (!base::fs::Has(flags_, OpenFlag::kWrite) || node_->is_dir) {
      return base::fs::PathError("write", name_, EBADF);
    }
    std::string& d = node_->data;
    if (base::fs::Has(flags_, OpenFlag::kAppend)) pos_ = d.size();
    if (d.size() < pos_ + data.size()) d.resize(pos_ + data.size(), '\0');
    d.replace(pos_, data.size(), data);
    pos_ += data.size();
    node_->mod_seconds = fs_.Tick();
    return {};
  }

  Result<void> Sync() override {
    {
      std::lock_guard<std::mutex> lock(fs_.mu());
      if (!node_) return base::fs::PathError("sync", name_, base::fs::ErrClosed());
    }
    fs_.CountSync();
    return {};
  }

  Result<base::fs::FileInfo> Stat() override {
    std::lock_guard<std::mutex> lock(fs_.mu());
    if (!node_) return base::fs::PathError("stat", name_, base::fs::ErrClosed());
    return InfoOf(name_, *node_);
  }

  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    std::lock_guard<std::mutex> lock(fs_.mu());
    if (!node_) return base::fs::PathError("read", name_, base::fs::ErrClosed());
    if (node_->is_dir) return base::fs::PathError("read", name_, EISDIR);
    if (offset < 0) return base::fs::PathError("read", name_, EINVAL);
    const std::string& d = node_->data;
    if (static_cast<size_t>(offset) >= d.size()) return size_t{0};
    const size_t got = std::min(n, d.size() - static_cast<size_t>(offset));
    std::copy_n(d.data() + offset, got, buf);
    return got;
  }

  Result<void> Chmod(uint32_t mode) override {
    std::lock_guard<std::mutex> lock(fs_.mu());
    if (!node_) return base::fs::PathError("chmod", name_, base::fs::ErrClosed());
    node_->mode = mode & 0777;
    return {};
  }

  Result<void> Truncate(int64_t size) override {
    std::lock_guard<std::mutex> lock(fs_.mu());
    if (!node_) return base::fs::PathError("truncate", name_, base::fs::ErrClosed());
    if (!base::fs::Has(flags_, OpenFlag::kWrite) || node_->is_dir || size < 0) {
      return base::fs::PathError("truncate", name_, EINVAL);
    }
    node_->data.resize(static_cast<size_t>(size), '\0');
    node_->mod_seconds = fs_.Tick();
    return {};
  }

  Result<void> LockExclusive() override {
    std::lock_guard<std::mutex> lock(fs_.mu());
    if (!node_) return base::fs::PathError("lock", name_, base::fs::ErrClosed());
    if (!FreeForExclusive()) return base::Unexpected(flock::ErrWouldBlock());
    node_->shared_by.erase(this);
    node_->locked_by = this;
    return {};
  }

  Result<void> LockShared() override {
    std::lock_guard<std::mutex> lock(fs_.mu());
    if (!node_) return base::fs::PathError("lock", name_, base::fs::ErrClosed());
    if (node_->locked_by != nullptr && node_->locked_by != this) {
      return base::Unexpected(flock::ErrWouldBlock());
    }
    // As flock(2) does, a handle's exclusive lock becomes its shared hold.
    if (node_->locked_by == this) {
      node_->locked_by = nullptr;
      fs_.unlocked().notify_all();
    }
    node_->shared_by.insert(this);
    return {};
  }

  Result<void> LockExclusiveWait() override {
    std::unique_lock<std::mutex> lock(fs_.mu());
    fs_.unlocked().wait(lock, [this] { return !node_ || FreeForExclusive(); });
    if (!node_) return base::fs::PathError("lock", name_, base::fs::ErrClosed());
    node_->shared_by.erase(this);
    node_->locked_by = this;
    return {};
  }

  Result<void> Close() override {
    std::lock_guard<std::mutex> lock(fs_.mu());
    if (!node_) return base::fs::PathError("close", name_, base::fs::ErrClosed());
    if (node_->locked_by == this || node_->shared_by.erase(this) > 0) {
      if (node_->locked_by == this) node_->locked_by = nullptr;
      fs_.unlocked().notify_all();
    }
    node_.reset();
    return {};
  }

 private:
  // Whether no other open file holds the node's lock, exclusively or shared.
  // Needs fs_.mu().
  bool FreeForExclusive() const {
    if (node_->locked_by != nullptr && node_->locked_by != this) return false;
    return std::all_of(node_->shared_by.begin(), node_->shared_by.end(),
                       [this](const File* f) { return f == this; });
  }

  MemoryFileSystem& fs_;
  std::string name_;
  std::shared_ptr<Node> node_;  // null once closed; guarded by fs_.mu()
  OpenFlag flags_;
  size_t pos_ = 0;  // where the next write goes; guarded by fs_.mu()
};

}  // namespace

MemoryFileSystem::MemoryFileSystem() {
  auto root = std::make_shared<Node>();
  root->is_dir = true;
  root->mode = 0755;
  root->inode = next_inode_++;
  nodes_.emplace("/", std::move(root));
}

MemoryFileSystem::~MemoryFileSystem() = default;

std::shared_ptr<Node> MemoryFileSystem::Find(const std::string& path) const {
  auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : it->second;
}

void MemoryFileSystem::CountSync() {
  std::lock_guard<std::mutex> lock(mu_);
  ++syncs_;
}

int64_t MemoryFileSystem::Tick() { return ++clock_; }  // called with mu_ held

int MemoryFileSystem::Syncs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return syncs_;
}

std::optional<std::string> MemoryFileSystem::Contents(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Node> n = Find(Clean(path));
  if (!n || n->is_dir) return std::nullopt;
  return n->data;
}

Result<std::unique_ptr<File>> MemoryFileSystem::Open(std::string_view path_arg, OpenFlag flags,
                                                     uint32_t mode) {
  const std::string path = Clean(path_arg);
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Node> n = Find(path);
  const bool create = base::fs::Has(flags, OpenFlag::kCreate);
  if (n && create && base::fs::Has(flags, OpenFlag::kExclusive)) {
    return base::fs::PathError("open", path_arg, EEXIST);
  }
  if (!n) {
    if (!create) return base::fs::PathError("open", path_arg, ENOENT);
    std::shared_ptr<Node> parent = Find(base::fs::Dir(path));
    if (!parent) return base::fs::PathError("open", path_arg, ENOENT);
    if (!parent->is_dir) return base::fs::PathError("open", path_arg, ENOTDIR);
    n = std::make_shared<Node>();
    n->mode = mode & 0777;
    n->inode = next_inode_++;
    n->mod_seconds = Tick();
    nodes_.emplace(path, n);
  }
  if (n->is_dir && base::fs::Has(flags, OpenFlag::kWrite)) {
    return base::fs::PathError("open", path_arg, EISDIR);
  }
  if (base::fs::Has(flags, OpenFlag::kTruncate) && base::fs::Has(flags, OpenFlag::kWrite)) {
    n->data.clear();
    n->mod_seconds = Tick();
  }
  return std::unique_ptr<File>(
      std::make_unique<MemoryFile>(*this, std::string(path_arg), std::move(n), flags));
}

Result<base::fs::FileInfo> MemoryFileSystem::Lstat(std::string_view path) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Node> n = Find(Clean(path));
  if (!n) return base::fs::PathError("lstat", path, ENOENT);
  return InfoOf(std::string(path), *n);
}

Result<base::fs::FileInfo> MemoryFileSystem::Stat(std::string_view path) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Node> n = Find(Clean(path));
  if (!n) return base::fs::PathError("stat", path, ENOENT);
  return InfoOf(std::string(path), *n);
}

Result<void> MemoryFileSystem::Chmod(std::string_view path, uint32_t mode) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Node> n = Find(Clean(path));
  if (!n) return base::fs::PathError("chmod", path, ENOENT);
  n->mode = mode & 0777;
  return {};
}

Result<void> MemoryFileSystem::Rename(std::string_view from_arg, std::string_view to_arg) {
  const std::string from = Clean(from_arg), to = Clean(to_arg);
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Node> n = Find(from);
  if (!n) return base::fs::LinkError("rename", from_arg, to_arg, ENOENT);
  std::shared_ptr<Node> parent = Find(base::fs::Dir(to));
  if (!parent || !parent->is_dir) return base::fs::LinkError("rename", from_arg, to_arg, ENOENT);
  if (from == to) return {};
  if (std::shared_ptr<Node> old = Find(to); old && old->is_dir) {
    return base::fs::LinkError("rename", from_arg, to_arg, EEXIST);
  }
  // A directory takes everything below it along.
  std::vector<std::pair<std::string, std::shared_ptr<Node>>> moved;
  const std::string below = from == "/" ? from : from + "/";
  for (auto it = nodes_.lower_bound(below); it != nodes_.end() && it->first.starts_with(below);) {
    moved.emplace_back(to + "/" + it->first.substr(below.size()), it->second);
    it = nodes_.erase(it);
  }
  nodes_.erase(from);
  nodes_[to] = std::move(n);
  for (auto& [path, node] : moved) nodes_[path] = std::move(node);
  return {};
}

Result<void> MemoryFileSystem::Remove(std::string_view path_arg) {
  const std::string path = Clean(path_arg);
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Node> n = Find(path);
  if (!n) return base::fs::PathError("remove", path_arg, ENOENT);
  if (n->is_dir) {
    auto next = nodes_.upper_bound(path);
    if (next != nodes_.end() && next->first.starts_with(path == "/" ? path : path + "/")) {
      return base::fs::PathError("remove", path_arg, ENOTEMPTY);
    }
  }
  nodes_.erase(path);
  return {};
}

Result<void> MemoryFileSystem::RenameFile(std::string_view from, std::string_view to) {
  return Rename(from, to);
}

Result<void> MemoryFileSystem::RemoveAll(std::string_view path_arg) {
  const std::string path = Clean(path_arg);
  if (path == "/" || path.ends_with("/.") || path == ".") {
    return base::fs::PathError("RemoveAll", path_arg, EINVAL);
  }
  std::lock_guard<std::mutex> lock(mu_);
  const std::string below = path + "/";
  for (auto it = nodes_.lower_bound(below); it != nodes_.end() && it->first.starts_with(below);) {
    it = nodes_.erase(it);
  }
  nodes_.erase(path);
  return {};
}

Result<std::vector<base::fs::DirEntry>> MemoryFileSystem::ReadDir(std::string_view path_arg) {
  const std::string path = Clean(path_arg);
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Node> n = Find(path);
  if (!n) return base::fs::PathError("open", path_arg, ENOENT);
  if (!n->is_dir) return base::fs::PathError("readdirent", path_arg, ENOTDIR);
  const std::string below = path == "/" ? path : path + "/";
  std::vector<base::fs::DirEntry> out;
  for (auto it = nodes_.lower_bound(below); it != nodes_.end() && it->first.starts_with(below);
       ++it) {
    std::string_view rest = std::string_view(it->first).substr(below.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
    base::fs::DirEntry e;
    e.name = std::string(rest);
    e.is_dir = it->second->is_dir;
    e.is_regular = !it->second->is_dir;
    out.push_back(std::move(e));
  }
  return out;  // the map keeps names in order
}

Result<void> MemoryFileSystem::MkdirAll(std::string_view path_arg, uint32_t mode) {
  const std::string path = Clean(path_arg);
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> missing;
  for (std::string p = path;; p = base::fs::Dir(p)) {
    if (std::shared_ptr<Node> n = Find(p)) {
      if (!n->is_dir) return base::fs::PathError("mkdir", p, ENOTDIR);
      break;
    }
    missing.push_back(p);
    if (p == "/" || p == "." || base::fs::Dir(p) == p) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto d = std::make_shared<Node>();
    d->is_dir = true;
    d->mode = mode & 0777;
    d->inode = next_inode_++;
    d->mod_seconds = Tick();
    nodes_.emplace(*it, std::move(d));
  }
  return {};
}

Result<std::string> MemoryFileSystem::MkdirTemp(std::string_view dir_arg,
                                                std::string_view pattern) {
  if (pattern.find('/') != std::string_view::npos) {
    return base::fs::PathError("mkdirtemp", pattern,
                               base::Error::New("pattern contains path separator"));
  }
  const std::string dir = dir_arg.empty() ? std::string("/tmp") : Clean(dir_arg);
  if (dir_arg.empty()) {
    if (Result<void> made = MkdirAll(dir, 0700); !made) return std::move(made).error();
  }
  const size_t star = pattern.rfind('*');
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Node> parent = Find(dir);
  if (!parent) return base::fs::PathError("mkdir", dir, ENOENT);
  if (!parent->is_dir) return base::fs::PathError("mkdir", dir, ENOTDIR);
  for (;;) {
    const std::string n = std::to_string(next_temp_++);
    const std::string name =
        star == std::string_view::npos
            ? std::string(pattern) + n
            : std::string(pattern.substr(0, star)) + n + std::string(pattern.substr(star + 1));
    const std::string path = base::fs::Join(dir, name);
    if (Find(path)) continue;
    auto d = std::make_shared<Node>();
    d->is_dir = true;
    d->mode = 0700;
    d->inode = next_inode_++;
    d->mod_seconds = Tick();
    nodes_.emplace(path, std::move(d));
    return path;
  }
}

Result<std::string> MemoryFileSystem::RealPath(std::string_view path_arg) {
  const std::string path =
      Clean(base::fs::IsAbs(path_arg) ? std::string(path_arg) : "/" + std::string(path_arg));
  std::lock_guard<std::mutex> lock(mu_);
  if (!Find(path)) return base::fs::PathError("realpath", path_arg, ENOENT);
  return path;
}

Result<std::unique_ptr<File>> MemoryFileSystem::OpenLockFile(std::string_view path) {
  Result<std::unique_ptr<File>> f =
      Open(path, OpenFlag::kReadWrite | OpenFlag::kCreate | OpenFlag::kNoFollow, 0600);
  if (!f) return f;
  Result<base::fs::FileInfo> st = (*f)->Stat();
  if (!st) return std::move(st).error();
  if (!st->is_regular) {
    (void)(*f)->Close();
    return base::fs::PathError("open", path, EISDIR);
  }
  return f;
}

}  // namespace tevu::fsutil::testing
