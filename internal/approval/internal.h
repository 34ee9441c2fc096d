// The approval package's shared pieces: record checks, successor rules, the
// independence rule and the display words; not part of the package's surface.
#ifndef TEVU_INTERNAL_APPROVAL_INTERNAL_H_
#define TEVU_INTERNAL_APPROVAL_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/head_file.h"
#include "internal/fsutil/line_reader.h"
#include "internal/types/approval.h"
#include "internal/types/approval_policy.h"
#include "internal/types/manager.h"

namespace tevu::approval::internal {

// The longest line of the register, its line break included: the stored-line
// bound every store shares, under the name this package uses.
inline constexpr size_t kMaxLineBytes = fsutil::kMaxStoredLineBytes;
inline constexpr std::string_view kLinesFile = "approvals.jsonl";
inline constexpr std::string_view kHeadFile = "approvals.head.json";
inline constexpr std::string_view kLockFile = "store.lock";

// One line of the register.
struct Record {
  uint64_t sequence = 0;
  types::Approval approval;
  std::string hash;
};
const base::json::RecordCodec<Record>& JsonCodec(const Record*);

// The record of `approval` as line `seq` after the line whose hash is `prev`;
// "approval: canonically encode ID: cause" when it cannot be hashed.
[[nodiscard]] base::Result<Record> SealRecord(uint64_t seq, std::string_view prev,
                                              const types::Approval& approval);

// The lines of `path` that are not blank, without their line breaks (one
// carriage return before a line feed dropped), read through `fs` with the
// rules of every store's line file (fsutil::ReadStoredLines). A missing file
// has none. With `stored`, the register's head as ReadHeadCommitment
// answered it, the last line an interrupted append left beyond the head is
// left out, and with `set_aside` moved beside the file, its bytes kept: one
// without its line break that no head commits to, or one with it that does
// not decode beyond a head. Errors: "approval: open PATH: cause", "approval:
// read PATH: cause" (also for a line longer than kMaxLineBytes), and the
// head's own error when the last line must be judged against it.
[[nodiscard]] base::Result<std::vector<std::string>> ReadLines(
    std::string_view path, fsutil::FileSystem& fs,
    const base::Result<std::optional<fsutil::HeadCommitment>>* stored = nullptr,
    bool set_aside = false);

// Decodes every line, leniently, before any is verified; "ErrIntegrity:
// <where> line N is not an approval record", where `where` is the register's
// path followed by " " or empty.
[[nodiscard]] base::Result<std::vector<Record>> DecodeLines(const std::vector<std::string>& lines,
                                                            std::string_view where);

// Verifies line `n` (counted from 1): its sequence, its chain link after
// `prev_hash`, the stored-record checks and its place after `previous`, the
// approval's last record so far (null for its first). Errors wrap ErrIntegrity().
[[nodiscard]] base::Result<void> VerifyLine(const Record& rec, uint64_t n,
                                            std::string_view prev_hash,
                                            const types::Approval* previous);

// The checks of an approval handed to Request; every refusal wraps ErrInvalid().
[[nodiscard]] base::Result<void> ValidateRequest(const types::Approval& a);

// The checks every stored line passes; plain messages, which the register
// wraps in ErrIntegrity().
[[nodiscard]] base::Result<void> ValidateStored(const types::Approval& a);

// Whether `next` may follow `before`, the previous record of the same
// approval; plain messages.
[[nodiscard]] base::Result<void> CheckSuccessor(const types::Approval& before,
                                                const types::Approval& next);

// The requester's facts of an approval record.
struct ApprovalContext {
  std::string requester;
  std::string requester_sponsor;
  std::string requester_model_family;
  std::string sponsor;  // the accountable manager of the work
};
ApprovalContext ContextOf(const types::Approval& a);

// The approver's facts.
struct ApproverFacts {
  std::string actor;
  types::ApproverClass approver_class = types::ApproverClass::kHuman;
  std::string sponsor;
  std::string model_family;
};

// The first independence violation's text, or "" when there is none.
std::string IndependenceViolationUnder(const types::ApprovalPolicy& policy,
                                       const ApprovalContext& context,
                                       const ApproverFacts& approver, bool gate_applies);

// "person", "agent", "service" or "unknown(N)".
std::string ApproverDisplay(types::ApproverClass c);
// The class words of the effective policy's classes joined by ",".
std::string ClassList(const types::ApprovalPolicy& policy);
// A quoted policy id, or "the deployment default policy" for the empty id.
std::string DescribePolicyID(std::string_view id);
// An instant in UTC to the second: "2026-01-02T03:04:05Z".
std::string MessageTime(const base::Time& t);

}  // namespace tevu::approval::internal

#endif  // TEVU_INTERNAL_APPROVAL_INTERNAL_H_
