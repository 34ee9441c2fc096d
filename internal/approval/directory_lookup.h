// The approval register's view of the actor directory: whether an approver
// is a registered person, and the identity, sponsor, model and effective
// managers of any registered actor.
//
//   std::unique_ptr<ActorLookup> humans = HumanLookupFromDirectory(dir);
//   auto store = approval::NewFileStore(dir, humans.get(), fs);  // also its ActorLookup
//
// The lookup holds the directory by reference; the directory must outlive it.
// Safe from several threads as the directory is.
#ifndef TEVU_INTERNAL_APPROVAL_DIRECTORY_LOOKUP_H_
#define TEVU_INTERNAL_APPROVAL_DIRECTORY_LOOKUP_H_

#include <memory>

#include "internal/approval/approval.h"
#include "internal/directory/directory.h"

namespace tevu::approval {

// IsHuman: the directory knows the actor as a person. LookupActor: the known
// actor's kind, sponsor, model (marked registered when provider, family and
// model are all present) and effective managers (an agent without managers
// falls back to its sponsor); a zero identity and false for an unknown one.
std::unique_ptr<ActorLookup> HumanLookupFromDirectory(const directory::Registry& registry);

}  // namespace tevu::approval

#endif  // TEVU_INTERNAL_APPROVAL_DIRECTORY_LOOKUP_H_
