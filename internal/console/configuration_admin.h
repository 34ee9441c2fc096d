// The records of configuration staging: the connector registration an
// administrator stages for the tenant, and the snapshot every call of the
// ConfigurationAdmin seam (seams.h) answers. The console passes snapshots
// through as the seam returns them and reads none of their fields.
#ifndef TEVU_INTERNAL_CONSOLE_CONFIGURATION_ADMIN_H_
#define TEVU_INTERNAL_CONSOLE_CONFIGURATION_ADMIN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/time/time.h"

namespace tevu::console {

// One staged connector registration. Decoded by its keys exactly: a key in
// another letter case is an unknown key.
struct ConfigurationRegistration {
  std::string profile;
  std::string capability_id;
  std::string version;
  std::string risk_tier;
  std::string action;
  std::string endpoint;
  std::string method;
  std::string custody;
  std::string secret_ref_id;
  std::string resource_id;
  std::string resource_kind;
  std::string resource_label;  // key "resource_locator"
  std::string data_class;
  std::string owner_id;
  std::string agent_id;
  std::string agent_name;
  std::string manager_id;

  friend bool operator==(const ConfigurationRegistration&,
                         const ConfigurationRegistration&) = default;
};

struct ConfigurationDraft {
  uint64_t revision = 0;
  std::optional<ConfigurationRegistration> registration;
  std::string digest;
  std::string author;
  std::string reviewer;
};

struct ConfigurationPerson {
  std::string actor_id;
  std::string name;
};

struct ConfigurationReference {
  std::string id;
  std::string custody;
};

struct ConfigurationEvent {
  uint64_t revision = 0;
  std::string action;
  std::string actor_id;
  std::string digest;
  std::string reason;
  base::Time at;
};

struct ConfigurationSnapshot {
  ConfigurationDraft draft;
  std::vector<ConfigurationRegistration> published;
  std::string published_digest;
  std::string active_digest;
  bool restart_required = false;
  bool sources_changed = false;
  bool bootstrap = false;
  std::string current_actor_id;
  std::vector<ConfigurationPerson> managers;
  std::vector<ConfigurationReference> references;
  std::vector<ConfigurationEvent> events;
  std::vector<std::string> limitations;
};

const base::json::RecordCodec<ConfigurationRegistration>& JsonCodec(
    const ConfigurationRegistration*);
const base::json::RecordCodec<ConfigurationDraft>& JsonCodec(const ConfigurationDraft*);
const base::json::RecordCodec<ConfigurationPerson>& JsonCodec(const ConfigurationPerson*);
const base::json::RecordCodec<ConfigurationReference>& JsonCodec(const ConfigurationReference*);
const base::json::RecordCodec<ConfigurationEvent>& JsonCodec(const ConfigurationEvent*);
const base::json::RecordCodec<ConfigurationSnapshot>& JsonCodec(const ConfigurationSnapshot*);

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_CONFIGURATION_ADMIN_H_
