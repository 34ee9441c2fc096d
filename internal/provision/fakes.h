// In-memory roster fakes: the directory and the share the provisioning
// commands plan and apply against when no live client exists, and the
// doubles the broker's tests drive into every situation it tells apart.
//
//   provision::FakeShare share;
//   share.versioned = true;
//   share.Seed("doc-1", {Entry{.id = "alice@example.com", .role = "owner"}});
//   share.tamper = [&] { share.Seed("doc-1", {Entry{.id = "late@example.com"}}); };
//
// A fake with every field empty, false or zero is ready for use. Each fake
// holds one mutex for the whole of every operation, so it may be called from
// several threads; the switches (public fields) are set before the fake is
// shared. FakeShare's tamper action runs with the mutex released, so it may
// call the fake. Neither fake ever reports a missing target: an unknown group
// or share reads as an empty list.
#ifndef TEVU_INTERNAL_PROVISION_FAKES_H_
#define TEVU_INTERNAL_PROVISION_FAKES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/provision/adapters.h"

namespace tevu::provision {

class FakeGoogleDirectory final : public GoogleDirectory {
 public:
  bool fail_read = false;       // every ListMembers fails
  int64_t fail_read_from = 0;   // > 0: that ListMembers call (from 1) and every later one fail
  bool swallow_delete = false;  // DeleteMember reports success and removes nothing

  // Appends the members as given (no duplicate check); counters untouched.
  FakeGoogleDirectory& Seed(const std::string& group_key, std::vector<GoogleMember> members);
  // The group's members sorted by email.
  std::vector<GoogleMember> Members(const std::string& group_key) const;
  // reads, inserts, deletes: every call received, failed ones included.
  std::tuple<int64_t, int64_t, int64_t> Counts() const;

  [[nodiscard]] base::Result<void> DeleteMember(const Context* ctx, const std::string& group_key,
                                                const std::string& member_key) override;
  [[nodiscard]] base::Result<GoogleMember> InsertMember(const Context* ctx,
                                                        const std::string& group_key,
                                                        const GoogleMember& member) override;
  [[nodiscard]] base::Result<std::vector<GoogleMember>> ListMembers(
      const Context* ctx, const std::string& group_key) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<GoogleMember>> members_;  // guarded by mu_
  int64_t reads_ = 0, inserts_ = 0, deletes_ = 0;             // guarded by mu_
};

class FakeShare final : public ShareAPI {
 public:
  bool versioned = false;      // hands out a version and honours it on writes
  bool fail_read = false;      // every ACL fails
  bool swallow_write = false;  // SetACL reports success and changes nothing
  // Run once inside the next SetACL, before the write, without the mutex.
  std::function<void()> tamper;

  // Appends the entries as given; a versioned share moves its version on
  // once per call. Counters untouched.
  FakeShare& Seed(const std::string& share_id, std::vector<Entry> entries);
  // The share's entries sorted by id.
  std::vector<Entry> Entries(const std::string& share_id) const;
  // reads, writes: every call received, failed ones included.
  std::pair<int64_t, int64_t> Counts() const;

  [[nodiscard]] base::Result<ShareACL> ACL(const Context* ctx,
                                           const std::string& share_id) override;
  bool Conditional() const override;
  [[nodiscard]] base::Result<void> SetACL(const Context* ctx, const std::string& share_id,
                                          const std::vector<Entry>& entries,
                                          const std::string& version) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Entry>> lists_;  // guarded by mu_
  std::map<std::string, int64_t> versions_;          // guarded by mu_
  int64_t reads_ = 0, writes_ = 0;                   // guarded by mu_
};

}  // namespace tevu::provision

#endif  // TEVU_INTERNAL_PROVISION_FAKES_H_
