// Filling a runtime actor directory from the operator register, so that the
// commands that act on grants see the register's people, agents and teams.
//
//   directory::MemRegistry dir;
//   if (auto r = SeedDirectory(&dir, reg.get()); !r) return r.error();
#ifndef TEVU_INTERNAL_IDENTITY_SEED_H_
#define TEVU_INTERNAL_IDENTITY_SEED_H_

#include "internal/base/errors/errors.h"
#include "internal/directory/directory.h"
#include "internal/identity/register.h"

namespace tevu::identity {

// Puts every register row into `dir` (persons first, then every other row,
// each group by actor id, so that people stand before the agents they
// manage), then the register's teams when the directory keeps teams.
//
// A row becomes an actor of the register's tenant: a person with trust 1.0,
// its roles and role text ("approver,admin") only while active; an agent
// with trust 0.9, role text "agent", its manager set ("set") or its sponsor
// as the single accountable person ("single"), and its row's team, else the
// team whose roster lists it when exactly one does. Only an active row
// gets scopes; their action names are parsed ("Read" is read) and an unknown
// one is refused: "%w: actor %q scope %q names action %q, which is not in
// the vocabulary"; a scope the directory's own check refuses fails as
// "identity: actor %q: %w". Directory refusals read "identity: seed actor
// %q: %w" and "identity: seed team %q: %w". Seeding stops at the first
// failure and leaves what was already seeded in place. A missing directory
// or register is refused with ErrNotConfigured.
[[nodiscard]] base::Result<void> SeedDirectory(directory::Registry* dir, const Register* reg);

}  // namespace tevu::identity

#endif  // TEVU_INTERNAL_IDENTITY_SEED_H_
