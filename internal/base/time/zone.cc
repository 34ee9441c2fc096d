#include "internal/base/time/zone.h"

#include <date/tz.h>

#include <exception>
#include <mutex>

#include "internal/base/sys/path.h"

namespace tevu::base {

std::string ZoneDataDir() {
#ifdef _WIN32
  const std::string self = sys::ExecutablePath();
  const size_t slash = self.find_last_of("\\/");
  if (self.empty() || slash == std::string::npos) return "";
  return self.substr(0, slash) + "\\tzdata";
#else
  return "";
#endif
}

Result<const date::time_zone*> LocateZone(std::string_view name) {
#ifdef _WIN32
  // The date library reads the folder named here when it first needs its
  // database, and never downloads one.
  static std::once_flag once;
  std::call_once(once, [] { date::set_install(ZoneDataDir()); });
#endif
  try {
    const date::time_zone* zone = date::locate_zone(std::string(name));
    if (zone == nullptr) return Error::New("unknown time zone " + std::string(name));
    return zone;
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace tevu::base
