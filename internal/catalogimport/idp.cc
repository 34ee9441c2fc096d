// The identity-provider readers: the Okta application list and the Entra
// application registrations, one candidate per application, reached over the
// http connector since an application is reached over the web.
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/catalogimport/internal_builder.h"
#include "internal/catalogimport/internal_inventory.h"

namespace tevu::catalogimport::internal {
namespace {

using base::text::Errorf;
using base::text::FirstNonEmpty;
using base::text::Sprintf;
using base::text::TrimSpace;

constexpr std::string_view kAppConnector = "http";

// The label, or failing that the id, becomes the candidate's name. sign_on_mode does double duty:
// it is shown in the origin and it selects the extra places where OktaDestination looks for an
// address.
struct OktaApplication {
  std::string id;
  std::string label;
  std::string name;
  std::string sign_on_mode;
  std::string status;
  // Kept as a loose map instead of a typed record, because the address sits under different keys
  // for different kinds of application; OktaDestination walks it by path.
  ValueMap settings;
  std::optional<XtevuObject> xtevu;
};

// The wrapped form {"applications":[...]}. ParseOkta hands both this type and the bare record type
// to InventoryRecords, since a bare array is accepted as well.
struct OktaEnvelope {
  base::List<OktaApplication> records;
};

struct EntraWeb {
  std::string home_page_url;
  base::List<std::string> redirect_uris;
};

// Carries declarations in two places, the tags and the x-tevu object, and EntraCandidate merges
// them. Of the two identifiers, app_id is preferred and id stands in when it is missing.
struct EntraApplication {
  std::string id;
  std::string app_id;
  std::string display_name;
  std::string sign_in_audience;
  base::List<std::string> identifier_uris;
  base::List<std::string> tags;
  // Optional, so EntraDestination has to test it before reading the home page.
  std::optional<EntraWeb> web;
  std::optional<XtevuObject> xtevu;
};

// The wrapped form {"value":[...]}, which is how Microsoft Graph returns a list; a bare array is
// accepted as well.
struct EntraEnvelope {
  base::List<EntraApplication> records;
};

// The keys must match the export's own spelling, such as signOnMode, not the member names. Wanted
// in decode_message.cc has no case for the type name given here, so a mismatch on this type is
// worded as "an object".
const base::json::RecordCodec<OktaApplication>& JsonCodec(const OktaApplication*) {
  static const base::json::RecordCodec<OktaApplication> codec(
      "catalogimport.oktaApplication", {
                                           {"id", &OktaApplication::id},
                                           {"label", &OktaApplication::label},
                                           {"name", &OktaApplication::name},
                                           {"signOnMode", &OktaApplication::sign_on_mode},
                                           {"status", &OktaApplication::status},
                                           {"settings", &OktaApplication::settings},
                                           {"x-tevu", &OktaApplication::xtevu},
                                       });
  return codec;
}

const base::json::RecordCodec<OktaEnvelope>& JsonCodec(const OktaEnvelope*) {
  static const base::json::RecordCodec<OktaEnvelope> codec(
      "catalogimport.oktaExport", {
                                      {"applications", &OktaEnvelope::records},
                                  });
  return codec;
}

const base::json::RecordCodec<EntraWeb>& JsonCodec(const EntraWeb*) {
  static const base::json::RecordCodec<EntraWeb> codec(
      "catalogimport.entraWeb", {
                                    {"homePageUrl", &EntraWeb::home_page_url},
                                    {"redirectUris", &EntraWeb::redirect_uris},
                                });
  return codec;
}

// Keys again follow the export's camel case. x-tevu is the same key as in the Okta record and
// fills the same type, so both readers merge it the same way.
const base::json::RecordCodec<EntraApplication>& JsonCodec(const EntraApplication*) {
  static const base::json::RecordCodec<EntraApplication> codec(
      "catalogimport.entraApplication", {
                                            {"id", &EntraApplication::id},
                                            {"appId", &EntraApplication::app_id},
                                            {"displayName", &EntraApplication::display_name},
                                            {"signInAudience", &EntraApplication::sign_in_audience},
                                            {"identifierUris", &EntraApplication::identifier_uris},
                                            {"tags", &EntraApplication::tags},
                                            {"web", &EntraApplication::web},
                                            {"x-tevu", &EntraApplication::xtevu},
                                        });
  return codec;
}

const base::json::RecordCodec<EntraEnvelope>& JsonCodec(const EntraEnvelope*) {
  static const base::json::RecordCodec<EntraEnvelope> codec("catalogimport.entraExport",
                                                            {
                                                                {"value", &EntraEnvelope::records},
                                                            });
  return codec;
}

// The first address an application's settings name, and where it was found.
std::pair<std::string, std::string> OktaDestination(const OktaApplication& app) {
  struct Path {
    std::string_view first, second;
  };
  // The apps API writes a SAML application's address as signOn.ssoAcsUrl,
  // and a bookmark or browser-plugin application's as app.url; sso_acs_url
  // is the spelling of older exports.
  static constexpr Path kPaths[] = {
      {"signOn", "sso_acs_url"},
      {"signOn", "ssoAcsUrl"},
      {"signOn", "url"},
      {"signOn", "destination"},
      {"signOn", "recipient"},
      {"oauthClient", "initiate_login_uri"},
      {"app", "url"},
  };
  // Where the apps API puts the address of the sign-on modes whose settings
  // hold none of the above, tried after them and only for that mode: each
  // field means an address only in the application kind that defines it.
  struct ModePath {
    std::string_view mode;
    Path path;
  };
  static constexpr ModePath kModePaths[] = {
      {"AUTO_LOGIN", {"signOn", "loginUrl"}},
      {"WS_FEDERATION", {"app", "siteURL"}},
      {"SAML_2_0", {"app", "siteURL"}},  // Workday and other templates with a site
      {"SAML_1_1", {"app", "siteURL"}},
      {"BROWSER_PLUGIN", {"app", "targetURL"}},  // the three-field plugin
      {"OPENID_CONNECT", {"oauthClient", "client_uri"}},
  };
  // Returns the address with a sentence saying where it was found, or two empty strings. An
  // address under signOn and url gives the basis "the application's settings.signOn.url, which the
  // export names as an address".
  auto found = [&app](const Path& p) -> std::pair<std::string, std::string> {
    std::string d = JsonPathString(app.settings, {p.first, p.second});
    if (d.empty()) return {};
    return {d, Sprintf("the application's settings.%s.%s, which the export names as an address",
                       p.first, p.second)};
  };
  // The first path with a value wins, so the order of the table is a ranking: an application with
  // both signOn.url and app.url gets the former.
  for (const Path& p : kPaths) {
    if (auto d = found(p); !d.first.empty()) return d;
  }
  // The table holds upper-case names, so " auto_login " has to be trimmed and upper-cased to match
  // AUTO_LOGIN. A new row must be written in upper case too.
  const std::string mode = base::text::ToUpper(TrimSpace(app.sign_on_mode));
  for (const ModePath& m : kModePaths) {
    if (m.mode != mode) continue;
    // A miss does not end the loop, so a mode given a second row would have that one tried next.
    if (auto d = found(m.path); !d.first.empty()) return d;
  }
  // An application without an address is not dropped here: the empty pair goes into the inventory
  // item as it is.
  return {};
}

// Prefers the home page, whatever its scheme, and falls back to the identifier URIs. Like
// OktaDestination it returns the address with its basis, or two empty strings.
std::pair<std::string, std::string> EntraDestination(const EntraApplication& app) {
  if (app.web) {
    if (std::string_view home = TrimSpace(app.web->home_page_url); !home.empty()) {
      return {std::string(home),
              "the registration's web.homePageUrl, which the export names as an address"};
    }
  }
  for (const std::string& uri : app.identifier_uris) {
    if (std::string_view u = TrimSpace(uri); u.starts_with("https://")) {
      // The trimmed view points into the application's own string; the copy lets the result
      // outlive it.
      return {std::string(u),
              "the registration's identifierUris, whose first https entry the export names as an "
              "address"};
    }
  }
  return {};
}

// The candidate of the export's application `i`.
base::Result<Candidate> OktaCandidate(const OktaApplication& app, size_t i) {
  // The name is required, since the capability id is derived from it; the id stands in for a
  // missing label. `i` serves only to point at the record in the refusal.
  std::string name = FirstNonEmpty({app.label, app.id});
  if (name.empty()) {
    return Errorf(
        "catalogimport: Okta application %d declares no label and no id, so no capability id "
        "could be derived",
        i);
  }
  // Label "Payroll", mode SAML_2_0 and id 7 give "Okta application Payroll (SAML_2_0) id 7".
  // Deduplicate reports this text as `kept` or `dropped`, so the id helps to tell apart
  // applications that share a label.
  std::string origin = "Okta application " + name;
  // A blank mode or id adds nothing: "( )" or a dangling "id" would name
  // no mode and no id.
  if (std::string_view mode = TrimSpace(app.sign_on_mode); !mode.empty()) {
    origin += " (" + std::string(mode) + ")";
  }
  if (std::string_view id = TrimSpace(app.id); !id.empty()) origin += " id " + std::string(id);
  auto [destination, basis] = OktaDestination(app);
  // The name prefers the label but the reference prefers the id, so applications with equal labels
  // and different ids still have different references.
  InventoryItem item{
      .provider = "okta",
      .service = "application",
      .name = name,
      .reference = FirstNonEmpty({app.id, name}),
      .origin = origin,
      .destination = destination,
      .destination_basis = basis,
      // An Okta application carries no tags: the object alone declares.
      .declared = XtevuDeclaration{}.Merged(app.xtevu),
  };
  return CheckedInventoryCandidate(Source::kOkta, kAppConnector, item);
}

// The candidate of the export's application `i`.
base::Result<Candidate> EntraCandidate(const EntraApplication& app, size_t i) {
  // The display name comes first, then appId, then id; a registration with none of the three is
  // refused, as no capability id could be derived.
  std::string name = FirstNonEmpty({app.display_name, app.app_id, app.id});
  if (name.empty()) {
    return Errorf(
        "catalogimport: Entra application %d declares no displayName and no appId, so no "
        "capability id could be derived",
        i);
  }
  std::string origin = "Entra application " + name;
  // A blank appId is left out, so the origin does not end in a dangling "appId". With appId 7 it
  // reads "Entra application Payroll appId 7".
  if (std::string_view app_id = TrimSpace(app.app_id); !app_id.empty()) {
    origin += " appId " + std::string(app_id);
  }
  auto [destination, basis] = EntraDestination(app);
  // Unlike the Okta item, the declaration starts from the tags, and the x-tevu object is merged
  // into it.
  InventoryItem item{
      .provider = "entra",
      .service = "application",
      .name = name,
      .reference = FirstNonEmpty({app.app_id, app.id, name}),
      .origin = origin,
      .destination = destination,
      .destination_basis = basis,
      .declared = DeclarationTagList(app.tags.vector()).Merged(app.xtevu),
  };
  return CheckedInventoryCandidate(Source::kEntra, kAppConnector, item);
}

}  // namespace

// Tells three refusals apart: text that cannot be decoded, JSON that is not an application list,
// and a list with no entries. The tests must stay in this order, because each one opens the layer
// that the next one reads: first the result, then the optional, then the vector.
base::Result<std::vector<Candidate>> ParseOkta(std::string_view data) {
  base::Result<std::optional<std::vector<OktaApplication>>> records =
      InventoryRecords<OktaApplication, OktaEnvelope>(data, /*envelope_first=*/false);
  if (!records) {
    // DocumentDecodeError rewords a type mismatch whose place is known, so a numeric label 5 reads
    // as "... is the number 5, where a string is expected"; other errors pass through unchanged.
    return Errorf(
        "catalogimport: the Okta export is not valid JSON: %w (produce it from GET /api/v1/apps)",
        DocumentDecodeError(records.error()));
  }
  if (!*records) {
    return Errorf(
        "catalogimport: the Okta export is not an application list: want a bare array of "
        "applications or {\"applications\":[...]} (produce it from GET /api/v1/apps)");
  }
  if ((*records)->empty()) {
    return Errorf(
        "catalogimport: the Okta export lists no applications, so there is nothing to suggest");
  }
  return RecordCandidates(**records, OktaCandidate);
}

// Follows the same three steps as ParseOkta, with the Entra record types and the command that
// produces the export.
base::Result<std::vector<Candidate>> ParseEntra(std::string_view data) {
  base::Result<std::optional<std::vector<EntraApplication>>> records =
      InventoryRecords<EntraApplication, EntraEnvelope>(data, /*envelope_first=*/false);
  if (!records) {
    return Errorf(
        "catalogimport: the Entra export is not valid JSON: %w (produce it with: az ad app list "
        "--output json)",
        DocumentDecodeError(records.error()));
  }
  if (!*records) {
    return Errorf(
        "catalogimport: the Entra export is not an application list: want a bare array of "
        "applications or {\"value\":[...]} (produce it with: az ad app list --output json)");
  }
  // An empty list has to be an error and not an empty success: the entra fuzz target aborts when
  // Parse succeeds without a candidate.
  if ((*records)->empty()) {
    return Errorf(
        "catalogimport: the Entra export lists no application registrations, so there is nothing "
        "to suggest");
  }
  // The double dereference goes through the result and then the optional, both tested above.
  return RecordCandidates(**records, EntraCandidate);
}

}  // namespace tevu::catalogimport::internal
