// Loopback stand-ins for the two directory services the import reads: a
// SCIM 2.0 service (Users and Groups, paged by startIndex/count, bearer token
// checked) and WorkOS Directory Sync (/directory_users and /directory_groups
// with `after` cursors, the groups of one user with `user`, bearer key
// checked). Both serve the same small directory, so one directory can be
// imported through either, and through a CSV export of it.
//
//   FakeDirectory dir{{.id = "ann", .email = "ann@x", .given = "Ann", .family = "Lee",
//                      .groups = {"ops"}}};
//   FakeSCIM scim(dir, "tok-1", /*page=*/1);
//   scim.Start();   // scim.BaseURL() == "http://127.0.0.1:PORT/scim/v2"
#ifndef TEVU_INTERNAL_IDENTITY_TESTING_DIRECTORY_FAKES_H_
#define TEVU_INTERNAL_IDENTITY_TESTING_DIRECTORY_FAKES_H_

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/http/testing/loopback_server.h"

namespace tevu::identity::testing {

// One entry feeds every rendering of the directory. Groups are held by name only; the two services
// derive a group's id by prefixing the name with "g-", so "ops" becomes "g-ops" wherever it is
// referred to.
struct FakePerson {
  std::string id;  // the directory's user id, also the subject and actor id
  std::string email;
  std::string given;
  std::string family;
  std::vector<std::string> groups;  // group names
  // Written as the boolean true or false in SCIM and CSV, and as the state "active" or "inactive"
  // in the WorkOS answer.
  bool active = true;
};

using FakeDirectory = std::vector<FakePerson>;

// A JSON string literal of `s` (the fixtures hold no control characters).
inline std::string FakeJSONString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Quotes and backslashes are the only characters that get an escape: a"b becomes "a\"b". Other
    // bytes pass through unchanged, so the input must already be valid UTF-8.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The set removes duplicates and sorts, which gives each group the same position on every request;
// paging by index depends on that. With ann in {ops, dev} and bob in {ops} the result is dev, ops.
// A group exists only while some person names it, so an empty group cannot be expressed.
inline std::vector<std::string> FakeGroupNames(const FakeDirectory& dir) {
  std::set<std::string> names;
  for (const FakePerson& p : dir) names.insert(p.groups.begin(), p.groups.end());
  return {names.begin(), names.end()};
}

// A CSV export of the directory with the columns the CSV source reads.
inline std::string FakeCSV(const FakeDirectory& dir) {
  // Fields are written without quoting, so names, emails and ids must hold no comma, quote or line
  // break, and a group name no "|". Ann Lee with id ann in ops and dev gives: ann,ann,ann@x,Ann
  // Lee,ops|dev,true.
  std::string out = "subject,actor_id,email,name,groups,active\n";
  for (const FakePerson& p : dir) {
    std::string groups;
    for (const std::string& g : p.groups) groups += (groups.empty() ? "" : "|") + g;
    out += p.id + "," + p.id + "," + p.email + "," + p.given + " " + p.family + "," + groups + "," +
           (p.active ? "true" : "false") + "\n";
  }
  return out;
}

// Both routes work alike: check the token, render the whole directory as JSON items, then let Page
// cut out the part asked for. The directory is not changed after construction, so handlers read it
// without a lock and successive pages fit together.
class FakeSCIM {
 public:
  // The page size should be at least 1; a small one, such as 1 for two people, forces the importer
  // to follow several pages. The handlers capture `this`, so they use this very object for as long
  // as the server runs.
  FakeSCIM(FakeDirectory dir, std::string token, int page_size)
      : dir_(std::move(dir)), token_(std::move(token)), page_(page_size) {
    server_.server().Get(
        "/scim/v2/Users", [this](const httplib::Request& req, httplib::Response& res) {
          // Authorized has already filled in the 401, so the handler only has to leave. A refused
          // request never reaches Page and is not counted in Pages().
          if (!Authorized(req, res)) return;
          std::vector<std::string> items;
          for (const FakePerson& p : dir_) {
            std::string groups;
            for (const std::string& g : p.groups) {
              // The std::string around the literal is needed: the conditional yields a const
              // char*, and two of those cannot be added. The value must match the id that /Groups
              // gives the same group.
              groups += (groups.empty() ? "" : ",") + std::string("{\"value\":") +
                        FakeJSONString("g-" + g) + ",\"display\":" + FakeJSONString(g) + "}";
            }
            // The same id serves as id and externalId, so an importer keyed on either one arrives
            // at the same subject.
            items.push_back("{\"id\":" + FakeJSONString(p.id) +
                            ",\"externalId\":" + FakeJSONString(p.id) +
                            ",\"name\":{\"givenName\":" + FakeJSONString(p.given) +
                            ",\"familyName\":" + FakeJSONString(p.family) +
                            "},\"emails\":[{\"value\":" + FakeJSONString(p.email) +
                            ",\"primary\":true}],\"active\":" + (p.active ? "true" : "false") +
                            ",\"groups\":[" + groups + "]}");
          }
          Page(req, res, items);
        });
    server_.server().Get(
        "/scim/v2/Groups", [this](const httplib::Request& req, httplib::Response& res) {
          if (!Authorized(req, res)) return;
          std::vector<std::string> items;
          for (const std::string& g : FakeGroupNames(dir_)) {
            std::string members;
            for (const FakePerson& p : dir_) {
              // Membership is computed backwards from the people, so the members listed here
              // always agree with the groups listed under each user.
              if (std::find(p.groups.begin(), p.groups.end(), g) == p.groups.end()) continue;
              members += (members.empty() ? "" : ",") + std::string("{\"value\":") +
                         FakeJSONString(p.id) + "}";
            }
            items.push_back("{\"id\":" + FakeJSONString("g-" + g) + ",\"displayName\":" +
                            FakeJSONString(g) + ",\"members\":[" + members + "]}");
          }
          Page(req, res, items);
        });
  }

  // The constructor only registers routes; a test has to call Start before anything is fetched.
  void Start() { server_.Start(); }
  std::string BaseURL() const { return server_.Url("/scim/v2"); }
  // Counts authorized answers of both routes together, so a full import of users and groups adds
  // up the pages of each.
  int Pages() const { return pages_.load(); }
  int Refused() const { return refused_.load(); }

 private:
  // The header must equal "Bearer " plus the token exactly. A missing header reads as an empty
  // string and is refused like a wrong token. On false the response is complete and the refusal
  // counted.
  bool Authorized(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == "Bearer " + token_) return true;
    refused_++;
    res.status = 401;
    res.set_content(R"({"detail":"bad token"})", "application/scim+json");
    return false;
  }

  void Page(const httplib::Request& req, httplib::Response& res,
            const std::vector<std::string>& items) {
    pages_++;
    // SCIM positions start at 1, hence the default of 1 and the items[i - 1] below; a startIndex
    // sent by the client must be a number of at least 1.
    const size_t start = req.has_param("startIndex")
                             ? static_cast<size_t>(std::stoi(req.get_param_value("startIndex")))
                             : 1;
    std::string body;
    // The length comes from page_ alone; a count parameter is not consulted. With three items and
    // a page of 2, startIndex=1 gives items 1 and 2, startIndex=3 gives the third, and
    // startIndex=4 gives an empty Resources list.
    for (size_t i = start; i < start + static_cast<size_t>(page_) && i <= items.size(); ++i) {
      body += (body.empty() ? "" : ",") + items[i - 1];
    }
    // totalResults is the size of the full list, not of this page, so a client can tell whether
    // more remains.
    res.set_content("{\"totalResults\":" + std::to_string(items.size()) + ",\"startIndex\":" +
                        std::to_string(start) + ",\"Resources\":[" + body + "]}",
                    "application/scim+json");
  }

  FakeDirectory dir_;
  std::string token_;
  int page_;
  // Atomic because handlers run on the server's threads while the test reads the counts from its
  // own.
  std::atomic<int> pages_{0};
  std::atomic<int> refused_{0};
  // Declared last, so it is destroyed first, before the directory, token and counters that its
  // handlers use.
  base::http::testing::LoopbackServer server_;
};

// Unlike the SCIM fake, users are listed here without their groups. An importer learns membership
// by asking /directory_groups once more with `user` set, and the fake records those reads so that
// a test can check them.
class FakeWorkOS {
 public:
  // A page size of 0 must not be used: Page would hand back the cursor it was given and a client
  // following it would never finish.
  FakeWorkOS(FakeDirectory dir, std::string key, std::string directory, int page_size)
      : dir_(std::move(dir)),
        key_(std::move(key)),
        directory_(std::move(directory)),
        page_(page_size) {
    server_.server().Get(
        "/directory_users", [this](const httplib::Request& req, httplib::Response& res) {
          if (!Authorized(req, res)) return;
          std::vector<std::string> items;
          for (const FakePerson& p : dir_) {
            items.push_back("{\"id\":" + FakeJSONString(p.id) + ",\"first_name\":" +
                            FakeJSONString(p.given) + ",\"last_name\":" + FakeJSONString(p.family) +
                            ",\"emails\":[{\"value\":" + FakeJSONString(p.email) +
                            ",\"primary\":true}],\"state\":" +
                            FakeJSONString(p.active ? "active" : "inactive") + "}");
          }
          Page(req, res, items);
        });
    server_.server().Get(
        "/directory_groups", [this](const httplib::Request& req, httplib::Response& res) {
          if (!Authorized(req, res)) return;
          std::vector<std::string> items;
          // An absent parameter and an empty one both read as "", which selects the list of all
          // groups.
          const std::string user = req.get_param_value("user");
          if (!user.empty()) {
            // The lock covers only the append. Each page of a membership read is its own request,
            // so a user whose groups span two pages appears twice in the record.
            std::lock_guard lock(mu_);
            membership_reads_.push_back(user);
          }
          for (const std::string& g : FakeGroupNames(dir_)) {
            if (!user.empty()) {
              auto p = std::find_if(dir_.begin(), dir_.end(),
                                    [&](const FakePerson& x) { return x.id == user; });
              // An unknown user matches no group and gets an empty list with a normal answer, not
              // an error. The end() test has to come first, since p may not be dereferenced then.
              if (p == dir_.end() ||
                  std::find(p->groups.begin(), p->groups.end(), g) == p->groups.end()) {
                continue;
              }
            }
            items.push_back("{\"id\":" + FakeJSONString("g-" + g) +
                            ",\"name\":" + FakeJSONString(g) + "}");
          }
          // Paging comes after the filter, so a cursor counts within this user's groups and must
          // be sent back with the same `user`.
          Page(req, res, items);
        });
  }

  void Start() { server_.Start(); }
  std::string BaseURL() const { return server_.Url(""); }
  // Returns a copy made under the lock, in order of arrival, so the caller can inspect it while
  // requests continue.
  std::vector<std::string> MembershipReads() const {
    std::lock_guard lock(mu_);
    return membership_reads_;
  }
  int Refused() const { return refused_.load(); }
  int Requests() const { return requests_.load(); }

 private:
  bool Authorized(const httplib::Request& req, httplib::Response& res) {
    // Counted before the check, so Requests() includes the refused ones.
    requests_++;
    // The key and the `directory` parameter must both match; a right key with another directory is
    // also answered 401.
    if (req.get_header_value("Authorization") == "Bearer " + key_ &&
        req.get_param_value("directory") == directory_) {
      return true;
    }
    refused_++;
    res.status = 401;
    res.set_content(R"({"message":"Unauthorized"})", "application/json");
    return false;
  }

  // Cursors are the index of the next item.
  void Page(const httplib::Request& req, httplib::Response& res,
            const std::vector<std::string>& items) {
    const size_t start =
        req.has_param("after") ? static_cast<size_t>(std::stoi(req.get_param_value("after"))) : 0;
    std::string body;
    size_t i = start;
    for (; i < start + static_cast<size_t>(page_) && i < items.size(); ++i) {
      body += (body.empty() ? "" : ",") + items[i];
    }
    // Decides whether the client goes on. Three items with a page of 2: the first answer holds
    // items 0 and 1 and the cursor "2"; after=2 yields item 2, i reaches 3 and the cursor is the
    // bare null that ends the list.
    const std::string after = i < items.size() ? FakeJSONString(std::to_string(i)) : "null";
    res.set_content("{\"object\":\"list\",\"data\":[" + body +
                        "],\"list_metadata\":{\"before\":null,\"after\":" + after + "}}",
                    "application/json");
  }

  FakeDirectory dir_;
  std::string key_;
  std::string directory_;
  int page_;
  // Mutable so that the const MembershipReads can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> membership_reads_;  // guarded by mu_
  std::atomic<int> refused_{0};
  std::atomic<int> requests_{0};
  base::http::testing::LoopbackServer server_;
};

}  // namespace tevu::identity::testing

#endif  // TEVU_INTERNAL_IDENTITY_TESTING_DIRECTORY_FAKES_H_
