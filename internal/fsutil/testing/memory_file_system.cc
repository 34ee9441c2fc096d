/*
 * Keeps a file tree in memory and can work out which trees a power loss might leave behind. nodes_
 * maps cleaned paths to shared nodes; an open MemoryFile holds its node directly, so it goes on
 * working after the path is renamed or removed. One mutex guards the map, the nodes and each
 * file's position; helpers such as Find, Tick and Flushed do not lock and need it held. Under
 * Durability::kStrict, changes of names and flushes are also appended to steps_, which
 * PowerLossStates replays on top of the baseline taken by Settle.
 */
#include "internal/fsutil/testing/memory_file_system.h"

#include <algorithm>
#include <cerrno>
#include <set>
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

// Whether a cleaned path is a root: "/", or on Windows a drive's ("C:/"),
// which MkdirAll makes on demand. A root is no entry of any directory.
bool IsRoot(std::string_view path) { return path.ends_with('/'); }

// What every path below the cleaned directory `dir` starts with.
std::string Below(const std::string& dir) { return IsRoot(dir) ? dir : dir + "/"; }

// `path` only supplies the name. raw_mode adds the type bits as stat(2) has them: a file of mode
// 0600 gives 0100600.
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

// Handles open on one node share its bytes, while position, flags and locks belong to the handle.
// A null node_ means closed, which the operations check under the mutex before they touch the
// node. A handle must not outlive the file system, as even its destructor locks the mutex.
class MemoryFile final : public File {
 public:
  MemoryFile(MemoryFileSystem& fs, std::string name, std::shared_ptr<Node> node, OpenFlag flags)
      : fs_(fs), name_(std::move(name)), node_(std::move(node)), flags_(flags) {}
  // The node's lock fields hold raw pointers to handles, so a handle must give up its locks before
  // it goes. After an explicit Close this only gets the closed error.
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
    // Covers a gap left by a truncation: after writing 10 bytes and truncating to 4, writing "ab"
    // at position 10 makes the file 12 long, with zeros at 4 to 9. Without it `replace` would
    // throw for a position past the end.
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
      fs_.Flushed(node_);
    }
    // Called after the block above has released the mutex, because CountSync locks it again and
    // std::mutex is not recursive.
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
    // Reading at or past the end gives 0 bytes, not an error; the check also keeps the subtraction
    // below from wrapping around.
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
    // pos_ stays as it is, so a write without kAppend still goes where the last one ended.
    node_->data.resize(static_cast<size_t>(size), '\0');
    node_->mod_seconds = fs_.Tick();
    return {};
  }

  // The only shared holder may upgrade, and a handle that already has the exclusive lock succeeds
  // again. The shared entry is dropped so that a handle is never in both locked_by and shared_by.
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
    // The wait releases the mutex while it sleeps, so other handles can unlock, and the condition
    // is tested under the mutex. node_ is looked at first because FreeForExclusive dereferences
    // it.
    fs_.unlocked().wait(lock, [this] { return !node_ || FreeForExclusive(); });
    if (!node_) return base::fs::PathError("lock", name_, base::fs::ErrClosed());
    node_->shared_by.erase(this);
    node_->locked_by = this;
    return {};
  }

  Result<void> Close() override {
    std::lock_guard<std::mutex> lock(fs_.mu());
    if (!node_) return base::fs::PathError("close", name_, base::fs::ErrClosed());
    // The erase is skipped when this file holds the exclusive lock, which is enough because it
    // then has no shared entry.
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

MemoryFileSystem::MemoryFileSystem(Durability durability) : durability_(durability) {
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

// A counter in place of real time: each change gets a later mod_seconds than the one before,
// without waiting.
int64_t MemoryFileSystem::Tick() { return ++clock_; }  // called with mu_ held

int MemoryFileSystem::Syncs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return syncs_;
}

// Gives 0 when there is no such directory, and PowerLossStates reads 0 as no directory on that
// side of a step.
uint64_t MemoryFileSystem::InodeOf(const std::string& dir) const {
  std::shared_ptr<Node> n = Find(dir);
  return n ? n->inode : 0;
}

void MemoryFileSystem::Record(Step step) {
  if (durability_ == Durability::kStrict) steps_.push_back(std::move(step));
}

void MemoryFileSystem::RecordAdd(const std::string& path, const std::shared_ptr<Node>& node) {
  Record(
      {.added_to = InodeOf(base::fs::Dir(path)), .added_name = base::fs::Base(path), .node = node});
}

// Must run before the path leaves nodes_, since it looks the node up there.
void MemoryFileSystem::RecordRemove(const std::string& path) {
  Record({.removed_from = InodeOf(base::fs::Dir(path)),
          .removed_name = base::fs::Base(path),
          .node = Find(path)});
}

// One step carries both halves, so that PowerLossStates can keep or lose the rename as a whole.
void MemoryFileSystem::RecordRename(const std::string& from, const std::string& to,
                                    const std::shared_ptr<Node>& node) {
  Record({.removed_from = InodeOf(base::fs::Dir(from)),
          .removed_name = base::fs::Base(from),
          .added_to = InodeOf(base::fs::Dir(to)),
          .added_name = base::fs::Base(to),
          .node = node});
}

// A file's flush copies the bytes, because later writes change the node. A directory's needs only
// the node: the names it made durable follow from the steps before it.
void MemoryFileSystem::Flushed(const std::shared_ptr<Node>& node) {
  if (node->is_dir) {
    Record({.kind = Step::kFlushDir, .node = node});
  } else {
    Record({.kind = Step::kFlushFile, .node = node, .data = node->data});
  }
}

// Makes the present tree the durable baseline, as if all of it had been flushed, and forgets the
// steps that led to it. Names are kept under the parent's inode rather than by path, so they stay
// right when a directory above them is renamed.
void MemoryFileSystem::Settle() {
  std::lock_guard<std::mutex> lock(mu_);
  settled_names_.clear();
  settled_data_.clear();
  for (const auto& [path, node] : nodes_) {
    if (!node->is_dir) settled_data_[node->inode] = node->data;
    if (IsRoot(path)) continue;
    settled_names_[Find(base::fs::Dir(path))->inode][base::fs::Base(path)] = node;
  }
  steps_.clear();
}

size_t MemoryFileSystem::Steps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return steps_.size();
}

// Builds each distinct tree that a power loss after the first `steps` recorded steps could leave.
// Files hold the bytes of their last flush; each directory has its names as of its last flush or
// of some later change, chosen independently of the others. The result is empty unless durability
// is strict. The combinations multiply with each changed directory, so calling Settle after a
// test's setup keeps them few.
std::vector<std::unique_ptr<MemoryFileSystem>> MemoryFileSystem::PowerLossStates(
    size_t steps) const {
  std::vector<std::unique_ptr<MemoryFileSystem>> out;
  if (durability_ != Durability::kStrict) return out;
  std::lock_guard<std::mutex> lock(mu_);
  const size_t n = std::min(steps, steps_.size());
  // Each directory's last flush (the names steps before it are durable
  // there) and each file's bytes as last flushed.
  std::map<uint64_t, size_t> flushed;
  std::map<uint64_t, std::string> data = settled_data_;
  for (size_t i = 0; i < n; ++i) {
    const Step& s = steps_[i];
    // Stores the index of the flush itself: a flush at step 4 makes the changes at steps 0 to 3
    // durable. A directory never flushed counts as 0, so nothing is durable there.
    if (s.kind == Step::kFlushDir) flushed[s.node->inode] = i;
    if (s.kind == Step::kFlushFile) data[s.node->inode] = s.data;
  }
  auto last_flush = [&](uint64_t dir) {
    auto it = flushed.find(dir);
    return it == flushed.end() ? size_t{0} : it->second;
  };
  // For each directory with changes after its last flush, the moments it may
  // have kept: its last flush, or just after any one of those changes.
  std::vector<uint64_t> dirs;
  std::map<uint64_t, std::vector<size_t>> moments;
  for (size_t i = 0; i < n; ++i) {
    const Step& s = steps_[i];
    if (s.kind != Step::kNames) continue;
    for (uint64_t d : {s.removed_from, s.added_to}) {
      // Passes over the absent side of a plain add or remove, and changes that a flush has already
      // made durable.
      if (d == 0 || i < last_flush(d)) continue;
      std::vector<size_t>& m = moments[d];
      if (m.empty()) {
        dirs.push_back(d);
        m.push_back(last_flush(d));
      }
      // A rename within one directory visits it twice for the same step, and the moment must be
      // listed once. With a flush at 2 and changes at 3 and 5 the moments are 2, 4 and 6.
      if (m.back() != i + 1) m.push_back(i + 1);
    }
  }
  std::set<std::string> seen;
  // One index into `moments` for each directory in `dirs`; all zeros means each of them as last
  // flushed.
  std::vector<size_t> pick(dirs.size(), 0);
  for (;;) {
    std::map<uint64_t, size_t> kept = flushed;
    for (size_t k = 0; k < dirs.size(); ++k) kept[dirs[k]] = moments[dirs[k]][pick[k]];
    // Whether the directory kept step i. A kept moment is a count of steps: 4 covers steps 0 to 3.
    auto keeps = [&](uint64_t dir, size_t i) {
      if (dir == 0) return true;
      auto it = kept.find(dir);
      return it != kept.end() && i < it->second;
    };
    std::map<uint64_t, std::map<std::string, std::shared_ptr<Node>>> names = settled_names_;
    for (size_t i = 0; i < n; ++i) {
      const Step& s = steps_[i];
      // A rename between two directories needs both to have kept it; otherwise neither side is
      // applied.
      if (s.kind != Step::kNames || !keeps(s.removed_from, i) || !keeps(s.added_to, i)) continue;
      if (s.removed_from != 0) {
        auto& in = names[s.removed_from];
        // Skipped steps may have left another node, or none, under this name, so only the node the
        // step removed is taken out.
        if (auto it = in.find(s.removed_name); it != in.end() && it->second == s.node) in.erase(it);
      }
      if (s.added_to != 0) names[s.added_to][s.added_name] = s.node;
    }
    // The tree the kept names make, from each root; a node is taken once.
    auto state = std::make_unique<MemoryFileSystem>(Durability::kStrict);
    std::string signature;
    std::set<uint64_t> taken;
    std::vector<std::pair<std::string, uint64_t>> todo;
    // Copies the node, so that later changes in one tree do not show in the other. Mode and time
    // are taken as they are now; only names and bytes follow what was flushed. A file neither
    // flushed nor settled has no entry in `data` and comes out empty.
    auto put = [&](const std::string& path, const Node& node) {
      auto copy = std::make_shared<Node>();
      copy->is_dir = node.is_dir;
      copy->mode = node.mode;
      copy->inode = node.inode;
      copy->mod_seconds = node.mod_seconds;
      if (!node.is_dir) copy->data = data[node.inode];
      state->nodes_[path] = copy;
      state->next_inode_ = std::max(state->next_inode_, node.inode + 1);
      if (node.is_dir) todo.emplace_back(path, node.inode);
    };
    // Roots are in no directory's names, so they are put in first. This also replaces the "/" the
    // constructor made, whose inode need not be the one `names` is keyed by.
    for (const auto& [path, node] : nodes_) {
      if (IsRoot(path)) put(path, *node);
    }
    while (!todo.empty()) {
      auto [dir, inode] = todo.back();
      todo.pop_back();
      for (const auto& [name, node] : names[inode]) {
        // What no kept name leads to is never reached, so the contents of a lost directory are
        // lost with it.
        if (taken.insert(node->inode).second) put(base::fs::Join(dir, name), *node);
      }
    }
    // Different picks can give the same tree, for example when a file was made and removed again.
    // The signature covers paths, kinds and bytes, not modes or times.
    for (const auto& [path, node] : state->nodes_) {
      signature += path + (node->is_dir ? std::string("/") : "=" + node->data) + '\0';
    }
    if (seen.insert(signature).second) {
      state->next_temp_ = next_temp_;
      state->clock_ = clock_;
      // What survived becomes the new state's baseline, so a further power loss can be tried on
      // it.
      state->Settle();
      out.push_back(std::move(state));
    }
    // Advances the first pick and carries when it runs over: with 3 and 2 moments the picks go
    // (0,0), (1,0), (2,0), (0,1), (1,1), (2,1). A carry out of the last pick ends the loop; with
    // no changed directories that is after one pass.
    size_t k = 0;
    while (k < dirs.size() && ++pick[k] == moments[dirs[k]].size()) pick[k++] = 0;
    if (k == dirs.size()) break;
  }
  return out;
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
    // The name is a step apart from the bytes: flushing the file does not make it durable,
    // flushing its directory does.
    RecordAdd(path, n);
  }
  if (n->is_dir && base::fs::Has(flags, OpenFlag::kWrite)) {
    return base::fs::PathError("open", path_arg, EISDIR);
  }
  // Truncation records no step, so after a power loss the bytes last flushed are back unless the
  // file is flushed again.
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
  // A file at the target is replaced, but a directory there is refused even when empty.
  if (std::shared_ptr<Node> old = Find(to); old && old->is_dir) {
    return base::fs::LinkError("rename", from_arg, to_arg, EEXIST);
  }
  // One step is enough for a whole directory, since its contents are recorded under its inode,
  // which does not change.
  RecordRename(from, to, n);
  // A directory takes everything below it along.
  std::vector<std::pair<std::string, std::shared_ptr<Node>>> moved;
  // Entries are collected first and put back after the loop, so the scan cannot meet its own
  // results. Renaming "/a" to "/b" turns "/a/x/y" into "/b/x/y"; the slash in `below` keeps "/ab"
  // out.
  const std::string below = Below(from);
  for (auto it = nodes_.lower_bound(below); it != nodes_.end() && it->first.starts_with(below);) {
    moved.emplace_back(Below(to) + it->first.substr(below.size()), it->second);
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
    if (next != nodes_.end() && next->first.starts_with(Below(path))) {
      return base::fs::PathError("remove", path_arg, ENOTEMPTY);
    }
  }
  RecordRemove(path);
  nodes_.erase(path);
  return {};
}

Result<void> MemoryFileSystem::RenameFile(std::string_view from, std::string_view to) {
  return Rename(from, to);
}

Result<void> MemoryFileSystem::RemoveAll(std::string_view path_arg) {
  const std::string path = Clean(path_arg);
  if (IsRoot(path) || path.ends_with("/.") || path == ".") {
    return base::fs::PathError("RemoveAll", path_arg, EINVAL);
  }
  std::lock_guard<std::mutex> lock(mu_);
  const std::string below = path + "/";
  // What is inside goes before what holds it, as a walk removes it.
  std::vector<std::string> gone;
  for (auto it = nodes_.lower_bound(below); it != nodes_.end() && it->first.starts_with(below);
       ++it) {
    gone.push_back(it->first);
  }
  if (Find(path)) gone.insert(gone.begin(), path);
  // The map orders a directory before its contents, so "/a", "/a/b", "/a/b/c" are removed from the
  // last to the first. RecordRemove needs the parent still in nodes_ to get its inode. A path that
  // does not exist leaves the list empty and is no error.
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
    RecordRemove(*it);
    nodes_.erase(*it);
  }
  return {};
}

Result<std::vector<base::fs::DirEntry>> MemoryFileSystem::ReadDir(std::string_view path_arg) {
  const std::string path = Clean(path_arg);
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Node> n = Find(path);
  if (!n) return base::fs::PathError("open", path_arg, ENOENT);
  if (!n->is_dir) return base::fs::PathError("readdirent", path_arg, ENOTDIR);
  const std::string below = Below(path);
  std::vector<base::fs::DirEntry> out;
  for (auto it = nodes_.lower_bound(below); it != nodes_.end() && it->first.starts_with(below);
       ++it) {
    std::string_view rest = std::string_view(it->first).substr(below.size());
    // The range holds entries at any depth below the directory, and a further slash marks the
    // deeper ones. The rest is empty for a root, whose own path equals `below`.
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
  // Climbs until something exists: for "/a/b/c" with only "/" there, `missing` becomes "/a/b/c",
  // "/a/b", "/a". A file met on the way fails the call before anything is made.
  for (std::string p = path;; p = base::fs::Dir(p)) {
    if (std::shared_ptr<Node> n = Find(p)) {
      if (!n->is_dir) return base::fs::PathError("mkdir", p, ENOTDIR);
      break;
    }
    missing.push_back(p);
    if (p == "/" || p == "." || base::fs::Dir(p) == p) break;
  }
  // Goes outermost first, so that the parent is in nodes_ when RecordAdd asks for its inode.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto d = std::make_shared<Node>();
    d->is_dir = true;
    d->mode = mode & 0777;
    d->inode = next_inode_++;
    d->mod_seconds = Tick();
    nodes_.emplace(*it, d);
    if (IsRoot(*it)) continue;
    // As the real MkdirAll, each directory made is flushed into its parent.
    RecordAdd(*it, d);
    // Records the flush without CountSync, so Syncs does not go up.
    if (std::shared_ptr<Node> parent = Find(base::fs::Dir(*it))) Flushed(parent);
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
    // Must come before the lock below, as MkdirAll takes mu_ itself.
    if (Result<void> made = MkdirAll(dir, 0700); !made) return std::move(made).error();
  }
  const size_t star = pattern.rfind('*');
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Node> parent = Find(dir);
  if (!parent) return base::fs::PathError("mkdir", dir, ENOENT);
  if (!parent->is_dir) return base::fs::PathError("mkdir", dir, ENOTDIR);
  for (;;) {
    // The counter moves on even when a name is taken, so the next try differs. At 7, "a*b" gives
    // "a7b" and "ab" gives "ab7"; of several stars the last is replaced.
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
    nodes_.emplace(path, d);
    RecordAdd(path, d);
    return path;
  }
}

// A relative path is taken from "/". The tree has no symbolic links, so the cleaned path is the
// answer once it is known to exist.
Result<std::string> MemoryFileSystem::RealPath(std::string_view path_arg) {
  const std::string path =
      Clean(base::fs::IsAbs(path_arg) ? std::string(path_arg) : "/" + std::string(path_arg));
  std::lock_guard<std::mutex> lock(mu_);
  if (!Find(path)) return base::fs::PathError("realpath", path_arg, ENOENT);
  return path;
}

Result<std::unique_ptr<File>> MemoryFileSystem::OpenLockFile(std::string_view path) {
  // mu_ must not be held here, because Open and Stat each take it.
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
