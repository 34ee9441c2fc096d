// Time zones by IANA name, from the platform's zone data: the system's
// zoneinfo on Linux; on Windows, which has no IANA data of its own, the
// IANA text files and CLDR's windowsZones.xml in the folder "tzdata" beside
// the executable (ZoneDataDir).
//
//   Result<const date::time_zone*> z = LocateZone("Europe/Berlin");
//   if (!z) return Errorf("timezone %q: %v", name, z.error());
//   auto local = (*z)->to_local(date::sys_seconds(std::chrono::seconds(t.Unix())));
//
// The zone data is read once per process, on the first call; the zones it
// hands out live until exit. Safe from any thread.
#ifndef TEVU_INTERNAL_BASE_TIME_ZONE_H_
#define TEVU_INTERNAL_BASE_TIME_ZONE_H_

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace date {
class time_zone;
}  // namespace date

namespace tevu::base {

// The zone called `name` exactly ("UTC" is an ordinary name). Fails with the
// zone data's own reason when the name is unknown or the data cannot be
// read; never returns a null zone.
[[nodiscard]] Result<const date::time_zone*> LocateZone(std::string_view name);

// Where the zone data is read from on Windows: the executable's directory
// joined with "tzdata"; the empty text on Linux, whose data the date library
// finds by itself.
std::string ZoneDataDir();

}  // namespace tevu::base

#endif  // TEVU_INTERNAL_BASE_TIME_ZONE_H_
