// The Google client every Google Workspace and Google Cloud adapter reaches
// Google through. It knows ten Google REST APIs by a fixed table, fetches a
// fresh bearer token from its credential source for every request, sends it
// through the retrying client and turns an error answer into a GoogleError.
//
//   google::Client c = google::NewClient(&source);   // each API on its own root
//   auto lic = google::UserLicense(&ctx, c, "acme", license, "agent@acme.example");
//   if (!lic && google::IsNotFound(lic.error())) { ... }  // a 404 answer
//   // A Google refusal wraps surface::ErrProviderRefused(); no answer at all,
//   // surface::ErrProviderUnavailable(); no token, surface::ErrNoCredential().
//
// No error, result or detail of this package carries the bearer token, in its
// own form, in base64 or in hex, even when Google echoes it back. Requests go
// only to the API's own root (or the one BaseURL that replaces every root),
// and no redirect is followed.
//
// A Client holds no mutable state and takes no lock; it is as safe to share
// as its credential source, retrying client and HTTP client.
#ifndef TEVU_INTERNAL_SURFACE_GOOGLE_CLIENT_H_
#define TEVU_INTERNAL_SURFACE_GOOGLE_CLIENT_H_

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/surface/provider.h"
#include "internal/surface/retry/retry.h"
#include "internal/types/secret_ref.h"

namespace tevu::surface::google {

// One Google REST API: its published HTTPS root (no path, no trailing "/"),
// the path between the root and an operation's path, and the address of its
// published discovery document.
struct API {
  std::string_view name;
  std::string_view root;
  std::string_view prefix;
  std::string_view discovery;
};

inline constexpr std::string_view kDirectoryRoot = "https://admin.googleapis.com";
inline constexpr std::string_view kLicensingRoot = "https://licensing.googleapis.com";
inline constexpr std::string_view kGmailRoot = "https://gmail.googleapis.com";
inline constexpr std::string_view kChatRoot = "https://chat.googleapis.com";
inline constexpr std::string_view kMeetRoot = "https://meet.googleapis.com";
inline constexpr std::string_view kChromePolicyRoot = "https://chromepolicy.googleapis.com";
inline constexpr std::string_view kCloudIdentityRoot = "https://cloudidentity.googleapis.com";
inline constexpr std::string_view kResourceManagerRoot =
    "https://cloudresourcemanager.googleapis.com";
inline constexpr std::string_view kIAMRoot = "https://iam.googleapis.com";
inline constexpr std::string_view kBillingBudgetsRoot = "https://billingbudgets.googleapis.com";

// The e-mail domain of a service account made in a project: an account's
// address is its account id, "@", the project id, "." and this domain.
inline constexpr std::string_view kServiceAccountDomain = "iam.gserviceaccount.com";

inline constexpr API kAPIDirectory{
    "admin", kDirectoryRoot, "admin/directory/v1",
    "https://admin.googleapis.com/$discovery/rest?version=directory_v1"};
inline constexpr API kAPILicensing{"licensing", kLicensingRoot, "apps/licensing/v1",
                                   "https://licensing.googleapis.com/$discovery/rest?version=v1"};
inline constexpr API kAPIGmail{"gmail", kGmailRoot, "gmail/v1",
                               "https://gmail.googleapis.com/$discovery/rest?version=v1"};
inline constexpr API kAPIChat{"chat", kChatRoot, "v1",
                              "https://chat.googleapis.com/$discovery/rest?version=v1"};
inline constexpr API kAPIMeet{"meet", kMeetRoot, "v2",
                              "https://meet.googleapis.com/$discovery/rest?version=v2"};
inline constexpr API kAPIChromePolicy{
    "chromepolicy", kChromePolicyRoot, "v1",
    "https://chromepolicy.googleapis.com/$discovery/rest?version=v1"};
inline constexpr API kAPICloudIdentity{
    "cloudidentity", kCloudIdentityRoot, "v1",
    "https://cloudidentity.googleapis.com/$discovery/rest?version=v1"};
inline constexpr API kAPIResourceManager{
    "cloudresourcemanager", kResourceManagerRoot, "v3",
    "https://cloudresourcemanager.googleapis.com/$discovery/rest?version=v3"};
inline constexpr API kAPIIAM{"iam", kIAMRoot, "v1",
                             "https://iam.googleapis.com/$discovery/rest?version=v1"};
inline constexpr API kAPIBillingBudgets{
    "billingbudgets", kBillingBudgetsRoot, "v1",
    "https://billingbudgets.googleapis.com/$discovery/rest?version=v1"};

struct Client {
  // One root replacing the root of every API; blank (after trimming
  // surrounding white space and every trailing "/"): each API's own root.
  std::string base_url;
  // Resolves the bearer token; required for every request. Not owned.
  CredentialSource* credentials = nullptr;
  // The reference resolved; normally empty, then bound to the operation's
  // tenant with the reference id "google/" + the tenant id.
  types::SecretRef secret_ref;
  // Used for every request when set; otherwise a fresh retrying client over
  // `http_client` per request. Not owned.
  const retry::Doer* doer = nullptr;
  // Handed to retry::New when `doer` is null; null: its default. Not owned.
  const base::http::Client* http_client = nullptr;

  // The base of every request URL to `api`.
  std::string Root(const API& api) const;
};

// A client with only its credential source set.
Client NewClient(CredentialSource* creds);

// What an error answer of Google (below 500, not 408 or 429) carries; found
// with base::As<GoogleError>() on the error, which wraps
// surface::ErrProviderRefused() and prints as Message().
struct GoogleError : base::ErrorPayload {
  std::string op;         // "GET /admin/directory/v1/users/a%40b": method, prefix, path, no query
  int status = 0;         // the HTTP status
  int64_t code = 0;       // the body's "code"; 0 when the body did not read
  std::string canonical;  // the body's "status", such as NOT_FOUND or ABORTED
  std::string reason;     // the first "errors" entry's "reason"
  std::string message;    // the body's "message", trimmed and bounded

  // "google: %s answered %d %s: %s": the status text is the canonical name
  // (else "HTTP_<status>") with "/" and the reason when there is one, and the
  // message is "no message" when empty.
  std::string Message() const;
};

// The error `g` becomes.
base::Error NewGoogleError(GoogleError g);

// A write refused because what it was based on changed after it was read
// (an IAM policy's etag moved): "google: the resource changed between the
// read and the write".
const base::Error& ErrConcurrentChange();

// Whether `err` is or wraps a GoogleError with status 404: how an adapter
// tells "absent" from "failed".
bool IsNotFound(const base::Error& err);
// Whether `err` is or wraps a GoogleError with status 409 or whose canonical
// status is ABORTED in any letter case: a concurrent change.
bool IsConflict(const base::Error& err);

}  // namespace tevu::surface::google

#endif  // TEVU_INTERNAL_SURFACE_GOOGLE_CLIENT_H_
