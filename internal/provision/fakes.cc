// The in-memory directory and share.
#include "internal/provision/fakes.h"

#include <algorithm>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::provision {

using base::text::Errorf;

// Appends to whatever the group holds and does not look for duplicates. Returning the fake allows
// calls to be chained.
FakeGoogleDirectory& FakeGoogleDirectory::Seed(const std::string& group_key,
                                               std::vector<GoogleMember> members) {
  std::lock_guard lock(mu_);
  auto& group = members_[group_key];
  group.insert(group.end(), members.begin(), members.end());
  return *this;
}

// Lets a test look at the group without disturbing it: it returns a sorted copy and does not count
// as a read, so fail_read_from is unaffected.
std::vector<GoogleMember> FakeGoogleDirectory::Members(const std::string& group_key) const {
  std::lock_guard lock(mu_);
  auto it = members_.find(group_key);
  if (it == members_.end()) return {};
  std::vector<GoogleMember> out = it->second;
  std::sort(out.begin(), out.end(),
            [](const GoogleMember& a, const GoogleMember& b) { return a.email < b.email; });
  return out;
}

std::tuple<int64_t, int64_t, int64_t> FakeGoogleDirectory::Counts() const {
  std::lock_guard lock(mu_);
  return {reads_, inserts_, deletes_};
}

base::Result<std::vector<GoogleMember>> FakeGoogleDirectory::ListMembers(
    const Context*, const std::string& group_key) {
  std::lock_guard lock(mu_);
  // Counted before the failure check, so failed reads count too. With fail_read_from at 3, reads 1
  // and 2 succeed and every read from the third on fails; 0 turns the threshold off.
  ++reads_;
  if (fail_read || (fail_read_from > 0 && fail_read_from <= reads_)) {
    return Errorf("%w: the fake Google Directory was told to fail its read",
                  ErrProviderUnavailable());
  }
  auto it = members_.find(group_key);
  // An unknown group is an empty list, not an error.
  if (it == members_.end()) return std::vector<GoogleMember>{};
  return it->second;
}

base::Result<GoogleMember> FakeGoogleDirectory::InsertMember(const Context*,
                                                             const std::string& group_key,
                                                             const GoogleMember& member) {
  std::lock_guard lock(mu_);
  ++inserts_;
  auto& group = members_[group_key];
  for (const GoogleMember& m : group) {
    if (base::text::EqualFold(m.email, member.email)) {
      return Errorf("%w: the fake Google Directory already holds %s in %s", ErrProviderRefused(),
                    member.email, group_key);
    }
  }
  // A blank role is stored as "MEMBER", and the caller gets back what was stored, not what it
  // sent.
  GoogleMember stored{
      member.email, base::text::TrimSpace(member.role).empty() ? "MEMBER" : member.role, member.id};
  group.push_back(stored);
  return stored;
}

base::Result<void> FakeGoogleDirectory::DeleteMember(const Context*, const std::string& group_key,
                                                     const std::string& member_key) {
  std::lock_guard lock(mu_);
  ++deletes_;
  // Success is reported with the member still listed, which only a later read can reveal. The call
  // has already been counted.
  if (swallow_delete) return base::Ok();
  auto& group = members_[group_key];
  const size_t before = group.size();
  std::erase_if(group, [&member_key](const GoogleMember& m) {
    // The key may be an email or a member id. The empty-id check keeps an empty key from matching
    // members that have no id.
    return base::text::EqualFold(m.email, member_key) || (!m.id.empty() && m.id == member_key);
  });
  // An unchanged size means that nothing matched, which is refused rather than taken as done.
  if (group.size() == before) {
    return Errorf("%w: the fake Google Directory does not hold %s in %s", ErrProviderRefused(),
                  member_key, group_key);
  }
  return base::Ok();
}

FakeShare& FakeShare::Seed(const std::string& share_id, std::vector<Entry> entries) {
  std::lock_guard lock(mu_);
  auto& list = lists_[share_id];
  list.insert(list.end(), entries.begin(), entries.end());
  // Seeding counts as a change by someone else: on a versioned share it makes any version read
  // earlier stale.
  if (versioned) ++versions_[share_id];
  return *this;
}

namespace {

// Takes its argument by value, so the stored list keeps its own order.
std::vector<Entry> SortedByID(std::vector<Entry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.id < b.id; });
  return entries;
}

}  // namespace

std::vector<Entry> FakeShare::Entries(const std::string& share_id) const {
  std::lock_guard lock(mu_);
  auto it = lists_.find(share_id);
  return it == lists_.end() ? std::vector<Entry>{} : SortedByID(it->second);
}

std::pair<int64_t, int64_t> FakeShare::Counts() const {
  std::lock_guard lock(mu_);
  return {reads_, writes_};
}

base::Result<ShareACL> FakeShare::ACL(const Context*, const std::string& share_id) {
  std::lock_guard lock(mu_);
  ++reads_;
  if (fail_read) {
    return Errorf("%w: the fake share was told to fail its read", ErrProviderUnavailable());
  }
  ShareACL acl;
  if (auto it = lists_.find(share_id); it != lists_.end()) acl.entries = SortedByID(it->second);
  if (versioned) {
    auto v = versions_.find(share_id);
    // A versioned list that was never seeded or written reports "0". SetACL arrives at the same
    // number, so a first write naming "0" is accepted.
    acl.version = std::to_string(v == versions_.end() ? 0 : v->second);
  }
  return acl;
}

bool FakeShare::Conditional() const {
  std::lock_guard lock(mu_);
  return versioned;
}

base::Result<void> FakeShare::SetACL(const Context*, const std::string& share_id,
                                     const std::vector<Entry>& entries,
                                     const std::string& version) {
  std::unique_lock lock(mu_);
  // Counts attempts: swallowed and rejected writes are included.
  ++writes_;
  // The hook is taken out and cleared before it runs, so it fires once. Assigning nullptr is
  // needed because a moved-from std::function has an unspecified value.
  std::function<void()> action = std::move(tamper);
  tamper = nullptr;
  if (action) {
    // The hook may call Seed, which takes the same mutex, so the lock is released while it runs.
    // The version is compared only after relocking, so the hook's change is noticed.
    lock.unlock();
    action();
    lock.lock();
  }
  // Comes before the version check, so even a write naming a stale version is answered with
  // success.
  if (swallow_write) return base::Ok();
  if (versioned) {
    const std::string held = std::to_string(versions_[share_id]);
    if (held != version) {
      return Errorf("%w: the fake share holds version %s and the write named %s",
                    ErrRosterChanged(), held, version);
    }
  }
  // Replaces the whole list: an entry the caller leaves out is gone. Without versioning this
  // happens with no comparison at all.
  lists_[share_id] = entries;
  // A write naming "1" against version 1 leaves version 2, so repeating that same write is
  // refused.
  if (versioned) ++versions_[share_id];
  return base::Ok();
}

}  // namespace tevu::provision
