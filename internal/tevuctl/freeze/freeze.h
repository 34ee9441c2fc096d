// The `freeze` command family: the operator's hand on a tenant's kill switch.
// `freeze engage` and `freeze lift` are acts of a registered, active person,
// sealed in the journal before the freeze file changes and made against the
// revision of the freeze record the act expects; `freeze status` only reads.
// Every store goes through io.fs, and every instant not fixed by --now is
// io.clock's.
//
//   auto st = OpenFreezeForWrite(freeze_dir, journal_dir, bundle, io);
//   auto rec = FreezeActPinned(**st, /*engage=*/true, "acme", "alice", "incident 42", now, "");
//   (void)(*st)->Close();  // the freeze store, then the journal
#ifndef TEVU_INTERNAL_TEVUCTL_FREEZE_FREEZE_H_
#define TEVU_INTERNAL_TEVUCTL_FREEZE_FREEZE_H_

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/freeze/freeze.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/io.h"

namespace tevu::tevuctl::freeze {

// Inside the family, freeze:: names the package it drives.
namespace freeze = ::tevu::freeze;

// The family entry: the action word first, then that action's flags.
int CmdFreeze(std::span<const std::string> args, Io& io);

// The family's usage text, printed whole.
std::string_view FreezeUsageText();

// The freeze store opened for one act together with the journal it seals
// into, which it owns. Every freeze operation is the inner store's; Close
// closes both.
class FreezeWithJournal final : public freeze::Store, public freeze::RevisionStore {
 public:
  FreezeWithJournal(std::unique_ptr<freeze::Store> store,
                    std::unique_ptr<journal::JournalStore> journal);
  ~FreezeWithJournal() override;

  // Closes the freeze store, then the journal; the freeze store's error when
  // there is one, else the journal's. A second Close does nothing.
  [[nodiscard]] base::Result<void> Close() override;
  [[nodiscard]] base::Result<freeze::Record> Engage(std::string_view tenant_id, std::string_view op,
                                                    std::string_view reason,
                                                    base::Time at) override;
  [[nodiscard]] base::Result<std::optional<freeze::Record>> Get(
      std::string_view tenant_id) override;
  [[nodiscard]] base::Result<freeze::Record> Lift(std::string_view tenant_id, std::string_view op,
                                                  std::string_view reason, base::Time at) override;
  [[nodiscard]] base::Result<void> Ready() override;
  // Forwards to the inner store when it offers revisioned changes; refuses
  // otherwise, since an act that cannot be pinned could overtake another.
  [[nodiscard]] base::Result<freeze::Record> ChangeAtRevision(std::string_view tenant_id,
                                                              std::string_view op,
                                                              std::string_view reason,
                                                              base::Time at, bool engage,
                                                              std::string_view revision) override;

 private:
  std::unique_ptr<freeze::Store> store_;
  std::unique_ptr<journal::JournalStore> journal_;
  bool closed_ = false;
};

// Opens the journal directory for writing ("open the journal: %w"), then the
// freeze store sealing into it ("open the freeze record: %w", the journal
// closed again), both through io.fs; the store's clock is io.clock, and
// `tell` hears of each sealed act the store leaves as it stands
// (freeze::Options::unproven) and of each it stores before the act goes on
// (freeze::Options::settled).
[[nodiscard]] base::Result<std::unique_ptr<FreezeWithJournal>> OpenFreezeForWrite(
    std::string_view freeze_dir, std::string_view journal_dir, std::string_view bundle_id,
    const Io& io, std::function<void(std::string_view)> tell = nullptr);
// The freeze store without bundle, for reading through io.fs ("open the
// freeze record: %w"), read with `journal` (not owned; may be null) as the
// acts sealed in it left it.
[[nodiscard]] base::Result<std::unique_ptr<freeze::FileStore>> OpenFreezeForStatus(
    std::string_view freeze_dir, const Io& io, journal::Store* journal = nullptr);

// The act: reads the tenant's record ("read the current freeze record before
// acting: %w"), expects `pinned` when it is not empty and the revision just
// read otherwise, and changes the record at that revision, so that an act
// landing in between is refused with freeze::ErrRevisionConflict.
[[nodiscard]] base::Result<freeze::Record> FreezeActPinned(freeze::Store& store, bool engage,
                                                           std::string_view tenant,
                                                           std::string_view op,
                                                           std::string_view reason, base::Time at,
                                                           std::string_view pinned);

// The record's text: its refusal sentence while engaged, else the sentence
// naming the lift. No final line feed.
std::string FreezeRecordText(const freeze::Record& rec);

}  // namespace tevu::tevuctl::freeze

#endif  // TEVU_INTERNAL_TEVUCTL_FREEZE_FREEZE_H_
