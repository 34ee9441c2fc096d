// The Kong declarative configuration reader: one candidate for every path and
// method of every route of every service.
#include <optional>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/catalogimport/internal_builder.h"

namespace tevu::catalogimport::internal {
namespace {

using base::text::Errorf;
using base::text::FirstNonEmpty;
using base::text::TrimSpace;

// The service a top-level route names, by name or by id: an object with
// "name" or "id", or a plain text that is either.
struct KongServiceRef {
  std::string name;
  std::string id;
  std::string name_or_id;  // the plain-text form
};

// The object form of a service reference.
struct KongServiceObject {
  std::string name;
  std::string id;
};

struct KongRoute {
  std::string name;
  std::optional<KongServiceRef> service;  // set on a route at the top level
  base::List<std::string> paths;
  base::List<std::string> methods;
  std::optional<bool> strip_path;  // absent is told apart from false
  base::List<std::string> tags;
  std::string resource;
  std::string risk_tier;
  std::string data_class;
  base::List<std::string> actions;
  base::List<std::string> allowlist;
};

struct KongService {
  std::string id;
  std::string name;
  std::string url;
  std::string protocol;
  std::string host;
  int64_t port = 0;
  std::string path;
  base::List<std::string> tags;
  base::List<KongRoute> routes;
  std::string resource;
  std::string risk_tier;
  std::string data_class;
  base::List<std::string> allowlist;
};

struct KongConfig {
  std::string format_version;
  base::List<KongService> services;
  base::List<KongRoute> routes;  // routes beside the services, each naming its service
};

const base::json::RecordCodec<KongServiceObject>& JsonCodec(const KongServiceObject*) {
  static const base::json::RecordCodec<KongServiceObject> codec(
      "catalogimport.kongServiceRef", {
                                          {"name", &KongServiceObject::name},
                                          {"id", &KongServiceObject::id},
                                      });
  return codec;
}

// Kong accepts a route's service "either by name or by id": its own template
// writes the plain name, decK writes an object.
const base::json::TypeCodec<KongServiceRef>& JsonCodec(const KongServiceRef*) {
  static const base::json::TypeCodec<KongServiceRef> codec{
      "catalogimport.kongServiceRef",
      [](const KongServiceRef& ref) -> base::Result<base::json::Value> {
        return base::json::Value::FromString(FirstNonEmpty({ref.name_or_id, ref.name, ref.id}));
      },
      [](const base::json::Value& in, KongServiceRef& ref) -> base::Result<void> {
        if (in.is_string()) {
          ref = KongServiceRef{.name_or_id = in.string_value()};
          return {};
        }
        if (!in.is_object()) return base::json::ErrWrongType();
        KongServiceObject obj;
        if (!base::json::DecodeInto(in, obj)) return base::json::ErrWrongType();
        ref = KongServiceRef{.name = std::move(obj.name), .id = std::move(obj.id)};
        return {};
      },
  };
  return codec;
}

const base::json::RecordCodec<KongRoute>& JsonCodec(const KongRoute*) {
  static const base::json::RecordCodec<KongRoute> codec(
      "catalogimport.kongRoute", {
                                     {"name", &KongRoute::name},
                                     {"service", &KongRoute::service},
                                     {"paths", &KongRoute::paths},
                                     {"methods", &KongRoute::methods},
                                     {"strip_path", &KongRoute::strip_path},
                                     {"tags", &KongRoute::tags},
                                     {"x-tevu-resource", &KongRoute::resource},
                                     {"x-tevu-risk-tier", &KongRoute::risk_tier},
                                     {"x-tevu-data-class", &KongRoute::data_class},
                                     {"x-tevu-actions", &KongRoute::actions},
                                     {"x-tevu-allowlist", &KongRoute::allowlist},
                                 });
  return codec;
}

const base::json::RecordCodec<KongService>& JsonCodec(const KongService*) {
  static const base::json::RecordCodec<KongService> codec(
      "catalogimport.kongService", {
                                       {"id", &KongService::id},
                                       {"name", &KongService::name},
                                       {"url", &KongService::url},
                                       {"protocol", &KongService::protocol},
                                       {"host", &KongService::host},
                                       {"port", &KongService::port},
                                       {"path", &KongService::path},
                                       {"tags", &KongService::tags},
                                       {"routes", &KongService::routes},
                                       {"x-tevu-resource", &KongService::resource},
                                       {"x-tevu-risk-tier", &KongService::risk_tier},
                                       {"x-tevu-data-class", &KongService::data_class},
                                       {"x-tevu-allowlist", &KongService::allowlist},
                                   });
  return codec;
}

const base::json::RecordCodec<KongConfig>& JsonCodec(const KongConfig*) {
  static const base::json::RecordCodec<KongConfig> codec(
      "catalogimport.kongConfig", {
                                      {"_format_version", &KongConfig::format_version},
                                      {"services", &KongConfig::services},
                                      {"routes", &KongConfig::routes},
                                  });
  return codec;
}

struct KongTag {
  std::string key;
  std::string value;
};

// A declaration tag: "tevu-" (exactly), then a key and a value on either side
// of the first ":", both non-blank. The value is taken whole.
std::optional<KongTag> SplitKongTag(std::string_view tag) {
  std::string_view t = TrimSpace(tag);
  if (!t.starts_with("tevu-")) return std::nullopt;
  t.remove_prefix(5);
  size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view key = TrimSpace(t.substr(0, colon));
  std::string_view value = TrimSpace(t.substr(colon + 1));
  if (key.empty() || value.empty()) return std::nullopt;
  return KongTag{std::string(key), std::string(value)};
}

std::vector<std::string> KongTagValues(const std::vector<std::string>& tags, std::string_view key) {
  std::vector<std::string> out;
  for (const std::string& tag : tags) {
    if (std::optional<KongTag> t = SplitKongTag(tag); t && t->key == key) out.push_back(t->value);
  }
  return out;
}

std::string LastTag(const std::vector<std::string>& tags, std::string_view key) {
  std::vector<std::string> v = KongTagValues(tags, key);
  return v.empty() ? "" : v.back();
}

std::vector<std::string> FirstList(std::initializer_list<std::vector<std::string>> lists) {
  for (const std::vector<std::string>& l : lists) {
    if (!l.empty()) return l;
  }
  return {};
}

base::Result<void> KongDeclarations(Builder& b, const std::vector<std::string>& tags,
                                    const KongService& svc, const KongRoute& route) {
  if (base::Result<void> ok =
          b.Tier(FirstNonEmpty({route.risk_tier, LastTag(tags, "risk-tier"), svc.risk_tier}),
                 "declared by the source, replacing the HTTP-method suggestion");
      !ok) {
    return ok;
  }
  std::vector<std::string> actions =
      FirstList({route.actions.vector(), KongTagValues(tags, "actions")});
  if (base::Result<void> ok =
          b.Actions(actions,
                    "declared by the source in the tevu-actions tag, replacing the HTTP-method "
                    "suggestion");
      !ok) {
    return ok;
  }
  if (base::Result<void> ok = b.DataClass(
          FirstNonEmpty({route.data_class, LastTag(tags, "data-class"), svc.data_class}),
          "declared by the source; the importer never guesses a class");
      !ok) {
    return ok;
  }
  b.Allowlist(FirstList({route.allowlist.vector(), KongTagValues(tags, "allowlist"),
                         svc.allowlist.vector()}),
              "declared by the source");
  b.Resource(FirstNonEmpty({route.resource, LastTag(tags, "resource"), svc.resource}),
             "declared by the source in an tevu-resource tag or x-tevu-resource field");
  return {};
}

std::string KongServiceBase(const KongService& svc) {
  if (std::string_view url = TrimSpace(svc.url); !url.empty()) {
    return std::string(base::text::TrimRight(url, "/"));
  }
  std::string_view host = TrimSpace(svc.host);
  if (host.empty()) return "";
  std::string_view protocol = TrimSpace(svc.protocol);
  std::string out = std::string(protocol.empty() ? "http" : protocol) + "://" + std::string(host);
  if (svc.port != 0) out += ":" + std::to_string(svc.port);
  if (!TrimSpace(svc.path).empty()) out = JoinURL(out, svc.path);
  return out;
}

base::Result<Candidate> KongRouteCandidate(const std::string& dest, const std::string& path,
                                           const std::string& method, const std::string& name,
                                           bool multi, const KongService& svc,
                                           const KongRoute& route,
                                           const std::vector<std::string>& tags) {
  std::string id = multi ? SlugID(name + " " + method + " " + path) : CleanID(name);
  if (id.empty()) id = SlugID(method + " " + path);
  std::string upper = base::text::ToUpper(method);
  std::string origin = "service " + svc.name;
  if (!TrimSpace(route.name).empty()) origin += " route " + std::string(TrimSpace(route.name));
  if (!method.empty()) origin += " " + upper;
  if (!path.empty()) origin += " " + path;

  Builder b(Source::kKong, id, origin, "http");
  if (dest.empty()) {
    b.Find("endpoint", "",
           "the Kong service declares neither a URL nor a host, so no destination could be "
           "inferred");
  } else if (route.strip_path == false) {
    // Kong forwards the matched path when it does not strip it, so the
    // destination is the service's joined with the route's path.
    b.Endpoint(JoinURL(dest, path),
               "the Kong service's destination joined with the route's path because strip_path "
               "is false");
  } else {
    b.Endpoint(dest, "the Kong service's destination");
  }
  b.Method(upper);
  b.SetEffect(SuggestForMethod(method));
  if (base::Result<void> ok = KongDeclarations(b, tags, svc, route); !ok) return ok.error();
  Candidate c = b.Finish();
  if (base::Result<void> ok = c.Validate(); !ok) return ok.error();
  return c;
}

base::Result<void> KongRouteCandidates(const std::string& dest, const KongService& svc,
                                       const KongRoute& route, std::vector<Candidate>& out) {
  std::vector<std::string> paths = route.paths.vector();
  if (paths.empty()) paths.push_back("");
  std::vector<std::string> methods = route.methods.vector();
  if (methods.empty()) methods.push_back("");
  std::string name(TrimSpace(route.name));
  if (name.empty()) name = std::string(TrimSpace(svc.name));
  std::vector<std::string> tags = svc.tags.vector();
  tags.insert(tags.end(), route.tags.begin(), route.tags.end());
  bool multi = paths.size() > 1 || methods.size() > 1;
  for (const std::string& path : paths) {
    for (const std::string& method : methods) {
      base::Result<Candidate> c =
          KongRouteCandidate(dest, path, method, name, multi, svc, route, tags);
      if (!c) return c.error();
      out.push_back(*std::move(c));
    }
  }
  return {};
}

// The index of the declared service a top-level route names, or nothing.
// A name matches a service's name and an id its id, both exactly; a plain
// text is looked for among the names first, then among the ids.
std::optional<size_t> KongRouteService(const KongServiceRef& ref,
                                       const base::List<KongService>& services) {
  std::string_view plain = TrimSpace(ref.name_or_id);
  if (!plain.empty()) {
    for (size_t i = 0; i < services.size(); ++i) {
      if (TrimSpace(services[i].name) == plain) return i;
    }
    for (size_t i = 0; i < services.size(); ++i) {
      if (TrimSpace(services[i].id) == plain) return i;
    }
    return std::nullopt;
  }
  std::string_view name = TrimSpace(ref.name);
  std::string_view id = TrimSpace(ref.id);
  for (size_t i = 0; i < services.size(); ++i) {
    if (!name.empty() && TrimSpace(services[i].name) == name) return i;
    if (!id.empty() && TrimSpace(services[i].id) == id) return i;
  }
  return std::nullopt;
}

// For each service, the top-level routes that name it, in file order. A route
// that names no declared service refuses the whole configuration: read
// without it, the file would be reported as read when it was read in part.
base::Result<std::vector<std::vector<size_t>>> KongTopLevelRoutes(const KongConfig& cfg) {
  std::vector<std::vector<size_t>> by_service(cfg.services.size());
  for (size_t r = 0; r < cfg.routes.size(); ++r) {
    const KongRoute& route = cfg.routes[r];
    if (!route.service || FirstNonEmpty({route.service->name_or_id, route.service->name,
                                         route.service->id})
                              .empty()) {
      return Errorf(
          "catalogimport: top-level route %d (%q) names no service; a route is read as the "
          "routes of the service it names, and one without a service has no destination",
          r, route.name);
    }
    std::optional<size_t> svc = KongRouteService(*route.service, cfg.services);
    if (!svc) {
      const std::string named =
          FirstNonEmpty({route.service->name_or_id, route.service->name, route.service->id});
      return Errorf(
          "catalogimport: top-level route %d (%q) names service %q, which the configuration does "
          "not declare; the whole configuration is refused rather than read in part",
          r, route.name, named);
    }
    by_service[*svc].push_back(r);
  }
  return by_service;
}

}  // namespace

base::Result<std::vector<Candidate>> ParseKong(std::string_view data) {
  base::Result<KongConfig> cfg = base::json::Decode<KongConfig>(data);
  if (!cfg) {
    return Errorf(
        "catalogimport: the Kong configuration is not valid JSON: %w (a YAML configuration must "
        "be converted first, e.g. kong config db_export -o json)",
        DocumentDecodeError(cfg.error()));
  }
  if (cfg->services.empty()) {
    return Errorf(
        "catalogimport: the Kong configuration declares no services, so there is nothing to "
        "suggest");
  }
  for (size_t i = 0; i < cfg->services.size(); ++i) {
    if (TrimSpace(cfg->services[i].name).empty()) {
      return Errorf(
          "catalogimport: service %d declares no name; the name is what a capability id is "
          "derived from",
          i);
    }
  }
  base::Result<std::vector<std::vector<size_t>>> top_level = KongTopLevelRoutes(*cfg);
  if (!top_level) return top_level.error();
  std::vector<Candidate> out;
  for (size_t i = 0; i < cfg->services.size(); ++i) {
    const KongService& svc = cfg->services[i];
    std::string dest = KongServiceBase(svc);
    for (size_t r = 0; r < svc.routes.size(); ++r) {
      if (base::Result<void> ok = KongRouteCandidates(dest, svc, svc.routes[r], out); !ok) {
        return Errorf("catalogimport: service %q route %d: %w", svc.name, r, ok.error());
      }
    }
    for (size_t r : (*top_level)[i]) {
      if (base::Result<void> ok = KongRouteCandidates(dest, svc, cfg->routes[r], out); !ok) {
        return Errorf("catalogimport: service %q top-level route %d: %w", svc.name, r, ok.error());
      }
    }
  }
  if (out.empty()) {
    return Errorf(
        "catalogimport: the Kong configuration declares %d service(s) and no routes, so there is "
        "nothing to suggest",
        cfg->services.size());
  }
  return out;
}

}  // namespace tevu::catalogimport::internal
