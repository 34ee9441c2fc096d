// Revision-checked staging of the tenant's connector registration through
// the ConfigurationAdmin seam: the console gates, checks the form, seals the
// act and passes the seam's snapshot through.
#include "internal/console/configuration_admin.h"

#include <optional>
#include <string>
#include <string_view>

#include "internal/console/console.h"
#include "internal/console/policy_admin.h"
#include "internal/console/render.h"

namespace tevu::console {

using base::http::Mux;
using base::http::ResponseWriter;
using base::http::ServerRequest;
namespace json = base::json;

// The pointer parameter only selects the overload and is not read, so a null of the right type
// will do. The codec is a function-local static, built on the first call, which the language makes
// thread-safe, and callers share it by reference. The codecs below follow the same pattern.
const json::RecordCodec<ConfigurationRegistration>& JsonCodec(const ConfigurationRegistration*) {
  using R = ConfigurationRegistration;
  // Keys are written in the order of this table, and the tests compare bodies as text, so moving a
  // row changes the output. kExact is set on this record alone, the one decoded from a form.
  static const json::RecordCodec<R> codec("console.ConfigurationRegistration",
                                          {
                                              {"profile", &R::profile},
                                              {"capability_id", &R::capability_id},
                                              {"version", &R::version},
                                              {"risk_tier", &R::risk_tier},
                                              {"action", &R::action},
                                              {"endpoint", &R::endpoint},
                                              {"method", &R::method},
                                              {"custody", &R::custody},
                                              {"secret_ref_id", &R::secret_ref_id},
                                              {"resource_id", &R::resource_id},
                                              {"resource_kind", &R::resource_kind},
                                              {"resource_locator", &R::resource_label},
                                              {"data_class", &R::data_class},
                                              {"owner_id", &R::owner_id},
                                              {"agent_id", &R::agent_id},
                                              {"agent_name", &R::agent_name},
                                              {"manager_id", &R::manager_id},
                                          },
                                          json::KeyMatch::kExact);
  return codec;
}

const json::RecordCodec<ConfigurationDraft>& JsonCodec(const ConfigurationDraft*) {
  using D = ConfigurationDraft;
  static const json::RecordCodec<D> codec("console.ConfigurationDraft",
                                          {
                                              {"revision", &D::revision},
                                              {"registration", &D::registration},
                                              {"digest", &D::digest},
                                              {"author", &D::author},
                                              {"reviewer", &D::reviewer},
                                          });
  return codec;
}

const json::RecordCodec<ConfigurationPerson>& JsonCodec(const ConfigurationPerson*) {
  static const json::RecordCodec<ConfigurationPerson> codec(
      "console.ConfigurationPerson", {
                                         {"actor_id", &ConfigurationPerson::actor_id},
                                         {"name", &ConfigurationPerson::name},
                                     });
  return codec;
}

const json::RecordCodec<ConfigurationReference>& JsonCodec(const ConfigurationReference*) {
  static const json::RecordCodec<ConfigurationReference> codec(
      "console.ConfigurationReference", {
                                            {"id", &ConfigurationReference::id},
                                            {"custody", &ConfigurationReference::custody},
                                        });
  return codec;
}

const json::RecordCodec<ConfigurationEvent>& JsonCodec(const ConfigurationEvent*) {
  using E = ConfigurationEvent;
  static const json::RecordCodec<E> codec("console.ConfigurationEvent",
                                          {
                                              {"revision", &E::revision},
                                              {"action", &E::action},
                                              {"actor_id", &E::actor_id},
                                              {"digest", &E::digest},
                                              {"reason", &E::reason},
                                              {"at", &E::at},
                                          });
  return codec;
}

const json::RecordCodec<ConfigurationSnapshot>& JsonCodec(const ConfigurationSnapshot*) {
  using S = ConfigurationSnapshot;
  // The draft, people, references and events nest here through their own codecs. Empty lists come
  // out as [] and an unset draft registration as null.
  static const json::RecordCodec<S> codec("console.ConfigurationSnapshot",
                                          {
                                              {"draft", &S::draft},
                                              {"published", &S::published},
                                              {"published_digest", &S::published_digest},
                                              {"active_digest", &S::active_digest},
                                              {"restart_required", &S::restart_required},
                                              {"sources_changed", &S::sources_changed},
                                              {"bootstrap", &S::bootstrap},
                                              {"current_actor_id", &S::current_actor_id},
                                              {"managers", &S::managers},
                                              {"references", &S::references},
                                              {"events", &S::events},
                                              {"limitations", &S::limitations},
                                          });
  return codec;
}

namespace {

// This is equality, not rank: an approver or an auditor does not pass, whatever else that role may
// do.
bool OnlyAdmin(const types::Role& role) { return role == types::Role::kAdmin; }

// The body keys a change may carry. csrf has to be listed because session forms send their token
// in the body, and without it such a form would be turned away for an unknown field.
bool ConfigurationFormKey(std::string_view key) {
  return key == "csrf" || key == "revision" || key == "registration" || key == "reason";
}

}  // namespace

void Server::RoutesConfigurationAdmin(Mux& mux) {
  mux.Handle("GET /api/configuration-admin", Bind(&Server::HandleConfigurationAdmin));
  mux.Handle("POST /api/configuration-admin/{action}",
             Bind(&Server::HandleConfigurationAdminChange));
}

// Gate for both handlers; on false the refusal has already been written and the caller just
// returns. The order decides the answer: with no role model it is 503 for everyone, a caller
// without the admin role gets 403 whether or not staging is wired, and only an admin learns that
// the seam is absent. After true, deps_.configuration_admin is not null, and both handlers
// dereference it without a check.
bool Server::ConfigurationAdminAllowed(ResponseWriter& w, ServerRequest& r) {
  if (deps_.roles == nullptr) {
    Fail(w, r, 503, "Configuration changes require configured operator roles.");
    return false;
  }
  if (!RequirePermission(w, r, "reviewing deployment configuration", types::Role::kAdmin,
                         OnlyAdmin)) {
    return false;
  }
  if (deps_.configuration_admin == nullptr) {
    Fail(w, r, 503,
         "Configuration staging requires a durable tenant identity register and configured "
         "custody source.");
    return false;
  }
  // The snapshot names references and people: it is kept out of shared
  // caches. A refusal rendered as a page sets its own headers over this.
  w.header().Set("Cache-Control", "private, no-store");
  return true;
}

void Server::HandleConfigurationAdmin(ResponseWriter& w, ServerRequest& r) {
  if (!ConfigurationAdminAllowed(w, r)) return;
  const Caller op = Operator(r);
  // Tenant and actor come from Operator(r) and no query parameter is consulted, so a URL cannot
  // name another tenant.
  auto snap = deps_.configuration_admin->Read(op.tenant_id, op.actor_id);
  if (!snap) {
    ConfigurationAdminError(w, r, snap.error());
    return;
  }
  WriteJSON(w, 200, *snap);
}

// What can be refused from the form alone is checked before the act is sealed, and the seam is
// called last. A bad form thus leaves no record and no change, a failed seal leaves no change, and
// a refusal by the seam leaves a sealed record of the attempt.
void Server::HandleConfigurationAdminChange(ResponseWriter& w, ServerRequest& r) {
  if (!ConfigurationAdminAllowed(w, r)) return;
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    Fail(w, r, 400, "The configuration form could not be read.");
    return;
  }
  // The optional tells a missing or malformed value from revision 0, which is valid and is what
  // the first draft sends.
  const std::optional<uint64_t> revision = ParseFormRevision(r.PostFormValue("revision"));
  if (!revision) {
    Fail(w, r, 400, "The current configuration revision is required.");
    return;
  }
  // Only body fields are looked at, so a query such as ?note=x passes. A form with both an extra
  // key and no revision is told about the revision, because that check ran first.
  for (const auto& [key, values] : r.post_form) {
    if (!ConfigurationFormKey(key)) {
      Fail(w, r, 400, "Unknown configuration form fields are not accepted.");
      return;
    }
  }
  const std::string action = r.PathValue("action");
  ConfigurationRegistration registration;
  // Only a draft needs a registration: one JSON object with known keys and nothing after it.
  // Review and publish do not look at the field even if it is sent.
  if (action == "draft") {
    if (!DecodePolicyField(r.PostFormValue("registration"), registration,
                           json::Value::Kind::kObject)) {
      Fail(w, r, 400, "The registration must contain only the documented configuration fields.");
      return;
    }
  } else if (action != "review" && action != "publish") {
    // Turning other words away here is what lets the last branch of the seam call below mean
    // publish.
    Fail(w, r, 404, "Unknown configuration operation.");
    return;
  }
  const Caller op = Operator(r);
  const std::string reason = r.PostFormValue("reason");
  // Sealing comes first so that no change can happen without its evidence. The operator's own
  // reason is left out of the sealed text and goes to the seam alone. The role is given as kAdmin
  // because the gate let no other role through.
  if (!RecordOperatorWrite(w, r, types::Role::kAdmin, "configuration/admin", action,
                           "configuration-draft",
                           "requested a revision-checked configuration operation")) {
    return;
  }
  ConfigurationAdmin& seam = *deps_.configuration_admin;
  // The revision from the form goes along so that the seam can refuse a change made against a
  // stale draft; that refusal comes back as 409.
  base::Result<ConfigurationSnapshot> snap =
      action == "draft"    ? seam.Save(op.tenant_id, op.actor_id, *revision, registration, reason)
      : action == "review" ? seam.Review(op.tenant_id, op.actor_id, *revision, reason)
                           : seam.Publish(op.tenant_id, op.actor_id, *revision, reason);
  if (!snap) {
    ConfigurationAdminError(w, r, snap.error());
    return;
  }
  WriteJSON(w, 200, *snap);
}

// Matching uses base::Is, so an error that wraps one of the three kinds and adds detail still gets
// its status. Any other error becomes 500 and asks for a refresh, since it is not known here
// whether the change took hold.
void Server::ConfigurationAdminError(ResponseWriter& w, ServerRequest& r, const base::Error& err) {
  if (base::Is(err, ErrConfigurationInvalid())) {
    Fail(w, r, 400, err.Message());
  } else if (base::Is(err, ErrConfigurationConflict())) {
    Fail(w, r, 409, err.Message());
  } else if (base::Is(err, ErrConfigurationPermission())) {
    Fail(w, r, 403, err.Message());
  } else {
    Fail(
        w, r, 500,
        "The configuration state could not be verified; refresh before retrying: " + err.Message());
  }
}

}  // namespace tevu::console
