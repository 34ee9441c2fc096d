// The console's sign-in sessions. Sessions are indexed by the SHA-256 of
// their token; the token itself is never kept, and the CSRF token is kept in
// plain only in the memory of the process that issued it. A store bound to a
// directory owns it exclusively ("store.lock") and rewrites "sessions.json"
// after every change, so sessions survive a restart.
//
//   Result<std::unique_ptr<Sessions>> s = NewSessions({.dir = "/var/lib/tevu/sessions"});
//   Result<Session> issued = (*s)->Issue(nullptr, "t1", "ada@idp", "ada", Duration());
//   Result<Session> live = (*s)->Verify(issued->token);
//   live->CSRFAccepts(form_token);
//
// Thread safety: one mutex guards the live table, the lock file and every
// write of the file.
#ifndef TEVU_INTERNAL_IDENTITY_SESSIONS_H_
#define TEVU_INTERNAL_IDENTITY_SESSIONS_H_

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/fs/file.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/duration.h"
#include "internal/fsutil/file_system.h"
#include "internal/identity/ports.h"

namespace tevu::identity {

inline constexpr base::Duration kDefaultSessionTTL =
    base::Duration::FromNanos(8 * 3600'000'000'000LL);
inline constexpr base::Duration kMaxSessionTTL = base::Duration::FromNanos(12 * 3600'000'000'000LL);
inline constexpr size_t kMaxLiveSessions = 8192;
inline constexpr std::string_view kSessionReferencePrefix = "tevu-session-administration/";

// The capacity every store applies; starts at kMaxLiveSessions. Tests lower
// it; not for use while stores are in use on other threads.
extern size_t live_session_ceiling;

struct SessionOptions {
  base::Duration ttl;                            // zero: kDefaultSessionTTL
  const base::Clock* clock = nullptr;            // the system clock when null
  base::crypto::RandomSource* random = nullptr;  // the current source when null
  std::string dir;                               // trimmed; empty: memory only
  fsutil::FileSystem* fs = nullptr;              // the real file system when null
};

// The administrative reference of a token: hex SHA-256 of the prefix and the
// token's hash. Empty for an empty token.
std::string SessionReference(std::string_view token);

class Sessions final : public SessionIssuer, public SessionManager {
 public:
  ~Sessions() override;
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  [[nodiscard]] base::Result<Session> Issue(const base::Context* ctx, std::string_view tenant_id,
                                            std::string_view subject, std::string_view actor_id,
                                            base::Duration ttl) override;
  [[nodiscard]] base::Result<Session> Verify(std::string_view token) override;
  [[nodiscard]] base::Result<void> Revoke(std::string_view token) override;
  size_t Live();
  [[nodiscard]] base::Result<std::vector<ManagedSession>> ManagedSessions(
      std::string_view tenant_id, std::string_view actor_scope) override;
  [[nodiscard]] base::Result<void> RevokeManagedSession(std::string_view tenant_id,
                                                        std::string_view reference,
                                                        std::string_view actor_scope) override;
  // Gives up the directory: releases its lock and writes nothing further.
  // Sessions already issued keep verifying from memory.
  [[nodiscard]] base::Result<void> Close();

 private:
  friend base::Result<std::unique_ptr<Sessions>> NewSessions(SessionOptions options);

  struct Stored {
    std::string tenant_id;
    std::string subject;
    std::string actor_id;
    std::string csrf;
    std::string csrf_hash;
    base::Time issued_at;
    base::Time expires_at;
  };

  Sessions(base::Duration ttl, const base::Clock& clock, base::crypto::RandomSource* random,
           fsutil::FileSystem& fs);
  base::Result<void> OpenDir(const std::string& dir);
  base::Result<void> LoadLocked();
  base::Result<void> PersistLocked();
  void SweepLocked(base::Time now);
  bool ClosedLocked() const { return !dir_.empty() && lock_ == nullptr; }

  const base::Duration ttl_;
  const base::Clock& clock_;
  base::crypto::RandomSource* const random_;
  fsutil::FileSystem& fs_;
  std::mutex mu_;
  std::map<std::string, Stored> live_;  // by token hash
  std::string dir_;
  std::unique_ptr<fsutil::File> lock_;
};

// A store as `options` describe it; with a directory, the directory is
// created, locked and loaded, and any failure builds no store.
[[nodiscard]] base::Result<std::unique_ptr<Sessions>> NewSessions(SessionOptions options);

}  // namespace tevu::identity

#endif  // TEVU_INTERNAL_IDENTITY_SESSIONS_H_
