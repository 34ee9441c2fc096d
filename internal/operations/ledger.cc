#include "internal/operations/ledger.h"

#include <utility>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/line_reader.h"
#include "internal/fsutil/regular_file.h"

namespace tevu::operations {

using base::text::Errorf;

const base::Error& ErrDuplicate() {
  static const base::Error err = base::Error::New("operations: request id already recorded");
  return err;
}

const base::json::RecordCodec<Entry>& JsonCodec(const Entry*) {
  // Keys are matched exactly: a twin key in another case must not carry a
  // request id that the duplicate check never sees.
  static const base::json::RecordCodec<Entry> codec("operations.Entry",
                                                    {
                                                        {"request_id", &Entry::request_id},
                                                        {"actor_id", &Entry::actor_id},
                                                        {"tenant_id", &Entry::tenant_id},
                                                        {"command", &Entry::command},
                                                        {"outcome", &Entry::outcome},
                                                        {"at", &Entry::at},
                                                    },
                                                    base::json::KeyMatch::kExact);
  return codec;
}

base::Result<void> Entry::Validate() const {
  const std::pair<const char*, const std::string*> fields[] = {
      {"request_id", &request_id}, {"actor_id", &actor_id}, {"tenant_id", &tenant_id},
      {"command", &command},       {"outcome", &outcome},
  };
  for (const auto& [key, value] : fields) {
    if (value->empty()) return Errorf("operations: entry field %s is required", key);
    if (value->size() > kMaxFieldBytes) {
      return Errorf("operations: entry field %s exceeds %d bytes", key, kMaxFieldBytes);
    }
  }
  if (at.IsZero()) return Errorf("operations: entry timestamp is required");
  return base::Ok();
}

base::Result<std::unique_ptr<Ledger>> Ledger::Open(std::string_view path, fsutil::FileSystem& fs) {
  std::unique_ptr<Ledger> ledger(new Ledger(std::string(path), fs));
  const std::string& p = ledger->path_;
  // A FIFO or a device at the ledger's name is refused at once: with no
  // writer, a FIFO would otherwise read as an empty ledger.
  auto f = fsutil::OpenRegular(p, fsutil::Links::kFollow, fs);
  if (!f) {
    if (base::Is(f.error(), base::fs::ErrNotExist())) return ledger;
    if (base::Is(f.error(), fsutil::ErrNotRegular())) {
      return Errorf("operations: %s is not a regular file", p);
    }
    return Errorf("operations: open %s: %w", p, f.error());
  }
  fsutil::LineReader reader(**f, kMaxLineBytes);
  while (true) {
    auto next = reader.Next();
    if (!next) return Errorf("operations: read %s: %w", p, next.error());
    if (!next->has_value()) break;
    const fsutil::Line& line = **next;
    if (!line.terminated) {
      // No Record ever reported this line written: its append ended before
      // the newline reached the file.
      if (auto r = fsutil::MoveTornTail(p, line.offset, line.text, fs); !r) {
        return Errorf("operations: set aside the torn last line %d of %s: %w", line.number, p,
                      r.error());
      }
      break;
    }
    if (fsutil::LostFirstSector(line)) {
      // A power loss cut this append: set aside when it is the last line,
      // damage when another follows it.
      const std::string text(line.text);
      const int64_t number = line.number, offset = line.offset;
      auto after = reader.Next();
      if (!after) return Errorf("operations: read %s: %w", p, after.error());
      if (!after->has_value()) {
        if (auto r = fsutil::MoveTornTail(p, offset, text + "\n", fs); !r) {
          return Errorf("operations: set aside the cut last line %d of %s: %w", number, p,
                        r.error());
        }
        break;
      }
      return Errorf("operations: %s line %d is not readable: %w", p, number,
                    base::json::Decode<Entry>(text).error());
    }
    auto e = base::json::Decode<Entry>(line.text);
    if (!e) return Errorf("operations: %s line %d is not readable: %w", p, line.number, e.error());
    if (auto v = e->Validate(); !v) {
      return Errorf("operations: %s line %d: %w", p, line.number, v.error());
    }
    if (ledger->by_id_.contains(e->request_id)) {
      return Errorf("operations: %s line %d records request id %q a second time", p, line.number,
                    e->request_id);
    }
    ledger->by_id_.emplace(e->request_id, ledger->entries_.size());
    ledger->entries_.push_back(*std::move(e));
  }
  return ledger;
}

base::Result<Entry> Ledger::Record(const Entry& entry) {
  if (auto v = entry.Validate(); !v) return v.error();
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = by_id_.find(entry.request_id); it != by_id_.end()) {
    return base::Error::Typed(ErrDuplicate().Message(), Duplicate(entries_[it->second]),
                              {ErrDuplicate()});
  }
  auto line = base::json::Encode(entry);
  if (!line) return Errorf("operations: encode entry: %w", line.error());
  if (auto r = Append(*line); !r) return r.error();
  by_id_.emplace(entry.request_id, entries_.size());
  entries_.push_back(entry);
  return entry;
}

base::Result<void> Ledger::Append(std::string_view line) {
  if (uncertain_) return *uncertain_;
  // Every failure once the file is open may have left part of the line in
  // it; the ledger then refuses to append until it is read back.
  auto latch = [this](base::Error err) {
    uncertain_ = err;
    return err;
  };
  auto opened = fsutil::OpenAppend(path_, fs_);
  if (!opened) return Errorf("operations: open ledger: %w", opened.error());
  fsutil::File& f = **opened;
  if (auto r = fsutil::CheckLineBoundary(f, path_); !r) {
    (void)f.Close();
    if (base::Is(r.error(), fsutil::ErrAppendUncertain())) {
      return latch(Errorf("operations: append entry: %w", r.error()));
    }
    return Errorf("operations: open ledger: %w", r.error());
  }
  auto size = f.Stat();
  if (!size) {
    (void)f.Close();
    return Errorf("operations: open ledger: %w", size.error());
  }
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  // A write or flush that failed leaves the line's fate unknown, and the next
  // open would index a whole line it finds. The file is cut back to its
  // length before this append first; only when that fails is the ledger
  // uncertain.
  auto undo = [&](const char* what, const base::Error& cause) -> base::Error {
    (void)f.Close();
    if (auto cut = fsutil::CutBack(path_, size->size, fs_); !cut) {
      return latch(Errorf("operations: %s: %w: %w; cutting it back failed: %w", what,
                          fsutil::ErrAppendUncertain(), cause, cut.error()));
    }
    return Errorf("operations: %s: %w; the entry was not recorded", what, cause);
  };
  if (auto r = f.Write(buf); !r) return undo("append entry", r.error());
  if (auto r = fsutil::SyncFile(f); !r) return undo("sync ledger", r.error());
  // The line is on stable storage once the sync returned; a failed close
  // takes nothing from it.
  (void)f.Close();
  // The file may have been created by this append: its name is made durable
  // too.
  if (auto r = fsutil::SyncDir(base::fs::Dir(path_), fs_); !r) {
    return latch(
        Errorf("operations: sync ledger: %w: %w", fsutil::ErrAppendUncertain(), r.error()));
  }
  return base::Ok();
}

std::optional<Entry> Ledger::Get(std::string_view request_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_id_.find(request_id);
  if (it == by_id_.end()) return std::nullopt;
  return entries_[it->second];
}

std::optional<Entry> Ledger::Query(std::string_view request_id, std::string_view tenant_id) const {
  std::optional<Entry> e = Get(request_id);
  if (!e || (!tenant_id.empty() && e->tenant_id != tenant_id)) return std::nullopt;
  return e;
}

std::vector<Entry> Ledger::Recent(int limit, std::string_view tenant_id) const {
  if (limit <= 0) limit = kDefaultRecentLimit;
  if (limit > kMaxRecentLimit) limit = kMaxRecentLimit;
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Entry> out;
  for (auto it = entries_.rbegin(); it != entries_.rend() && std::ssize(out) < limit; ++it) {
    if (!tenant_id.empty() && it->tenant_id != tenant_id) continue;
    out.push_back(*it);
  }
  return out;
}

}  // namespace tevu::operations
