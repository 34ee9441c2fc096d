/*
 * Builds Graph-shaped replies and keeps fake group membership in memory. ServeGroup stores a
 * group, and Serve answers list, add and remove calls from that same entry, so a change shows in
 * later listings and in GroupMemberIDs. Requests Serve does not handle come back as nullopt rather
 * than as an error. LoopbackGraph puts the fake's handler on a loopback port until its destructor
 * stops it.
 */
#include "internal/surface/microsoft/testing/fake_graph.h"

#include <charconv>
#include <cstddef>
#include <string>
#include <utility>

#include "internal/base/json/parse.h"
#include "internal/base/json/value.h"
#include "internal/base/json/write.h"

namespace tevu::surface::microsoft::testing {

using base::json::Value;

Reply GraphErrorReply(int status, std::string_view code, std::string_view message) {
  Value inner = Value::EmptyObject();
  inner.Set("code", Value::FromString(std::string(code)));
  inner.Set("message", Value::FromString(std::string(message)));
  Value body = Value::EmptyObject();
  body.Set("error", std::move(inner));
  return Json(status, base::json::Write(body));
}

// Items are spliced in as raw JSON, so each must already be valid; only next_link is quoted here.
// Items 1 and 2 give {"value":[1,2]}.
Reply Page(const std::vector<std::string>& items, std::string_view next_link) {
  std::string body = "{\"value\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) body += ",";
    body += items[i];
  }
  body += "]";
  if (!next_link.empty()) {
    body += ",\"@odata.nextLink\":";
    base::json::AppendQuoted(body, next_link);
  }
  body += "}";
  return Json(200, std::move(body));
}

Reply Accepted(std::string_view location) {
  Reply r = Status(202);
  r.header.Set("Location", std::string(location));
  return r;
}

void FakeGraph::ServeGroup(std::string_view group_id, std::vector<GroupUser> members,
                           std::vector<GroupUser> directory, size_t page_size,
                           std::string link_root) {
  std::lock_guard<std::mutex> lock(mu_);
  // Serving the same id again replaces the whole entry, including members added or removed since.
  // A page size of 0 becomes 1, because otherwise each next link would repeat its own offset.
  groups_[std::string(group_id)] =
      ServedGroup{std::move(members), std::move(directory), page_size == 0 ? 1 : page_size,
                  std::move(link_root)};
}

std::vector<std::string> FakeGraph::GroupMemberIDs(std::string_view group_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  auto it = groups_.find(std::string(group_id));
  // An unknown group gives an empty list, the same as a group with no members.
  if (it == groups_.end()) return out;
  for (const GroupUser& u : it->second.members) out.push_back(u.id);
  return out;
}

namespace {

constexpr std::string_view kGroupsPrefix = "/v1.0/groups/";
constexpr std::string_view kMemberSelect = "$select=id,displayName,userPrincipalName,mail";
constexpr std::string_view kSkipToken = "&$skiptoken=";

std::string MemberItem(const GroupUser& u) {
  Value v = Value::EmptyObject();
  v.Set("@odata.type", Value::FromString("#microsoft.graph.user"));
  v.Set("id", Value::FromString(u.id));
  v.Set("displayName", Value::FromString("Member " + u.id));
  v.Set("userPrincipalName", Value::FromString(u.user_principal_name));
  v.Set("mail", Value::FromString(u.user_principal_name));
  return base::json::Write(v);
}

}  // namespace

std::optional<Reply> FakeGraph::Serve(Received& r) {
  if (!r.path.starts_with(kGroupsPrefix)) return std::nullopt;
  const std::string_view rest = std::string_view(r.path).substr(kGroupsPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto it = groups_.find(std::string(rest.substr(0, slash)));
  if (it == groups_.end()) return std::nullopt;
  ServedGroup& g = it->second;
  // The tail keeps its slash: "/v1.0/groups/g1/members" gives id "g1" and tail "/members".
  const std::string_view tail = rest.substr(slash);
  // Gives the member's index, or members.size() when the id is not held.
  auto held = [&](std::string_view id) {
    for (size_t i = 0; i < g.members.size(); ++i) {
      if (g.members[i].id == id) return i;
    }
    return g.members.size();
  };
  if (r.method == "GET" && tail == "/members" && r.query.starts_with(kMemberSelect)) {
    size_t from = 0;
    const std::string_view more = std::string_view(r.query).substr(kMemberSelect.size());
    if (more.starts_with(kSkipToken)) {
      const std::string_view token = more.substr(kSkipToken.size());
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), from);
      // The token is a plain decimal index. from_chars stops at the first non-digit, so the end
      // check is what rejects "2x"; an empty or overflowing token fails through ec.
      if (ec != std::errc() || end != token.data() + token.size()) {
        return GraphErrorReply(400, "Request_BadRequest", "bad skip token");
      }
    } else if (!more.empty()) {
      return std::nullopt;
    }
    std::vector<std::string> items;
    for (size_t i = from; i < g.members.size() && i < from + g.page_size; ++i) {
      items.push_back(MemberItem(g.members[i]));
    }
    std::string next;
    // With 5 members and pages of 2, the links carry 2 and then 4, and the page from 4 has none.
    // The strict comparison also spares 4 members a trailing empty page.
    if (from + g.page_size < g.members.size()) {
      next = g.link_root + r.path + "?" + std::string(kMemberSelect) + std::string(kSkipToken) +
             std::to_string(from + g.page_size);
    }
    return Page(items, next);
  }
  if (r.method == "POST" && tail == "/members/$ref") {
    base::Result<Value> body = base::json::ParseOne(r.body);
    const Value* ref = body ? body->Find("@odata.id") : nullptr;
    if (ref == nullptr || !ref->is_string()) {
      return GraphErrorReply(400, "Request_BadRequest", "no @odata.id");
    }
    const std::string_view url = ref->string_value();
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole string is the id.
    const std::string id(url.substr(url.rfind('/') + 1));
    // Checked before the directory, so an existing member gets 400 even if the directory lacks it.
    if (held(id) < g.members.size()) {
      return GraphErrorReply(400, "Request_BadRequest",
                             "One or more added object references already exist for the "
                             "following modified properties: 'members'.");
    }
    for (const GroupUser& u : g.directory) {
      if (u.id == id) {
        g.members.push_back(u);
        return Status(204);
      }
    }
    return GraphErrorReply(404, "Request_ResourceNotFound", "no directory object " + id);
  }
  constexpr std::string_view kMember = "/members/";
  constexpr std::string_view kRef = "/$ref";
  // The size test keeps the subtraction below from wrapping: "/members/$ref" has 13 characters and
  // matches both ends by sharing a slash, but prefix and suffix total 14.
  if (r.method == "DELETE" && tail.starts_with(kMember) && tail.ends_with(kRef) &&
      tail.size() > kMember.size() + kRef.size()) {
    const std::string_view id =
        tail.substr(kMember.size(), tail.size() - kMember.size() - kRef.size());
    const size_t i = held(id);
    if (i == g.members.size()) {
      return GraphErrorReply(404, "Request_ResourceNotFound", "not a member");
    }
    g.members.erase(g.members.begin() + static_cast<std::ptrdiff_t>(i));
    return Status(204);
  }
  return std::nullopt;
}

Reply FakeGraph::NoRoute(std::string_view target) const {
  return GraphErrorReply(404, "Request_ResourceNotFound",
                         "the fake Graph has no route for " + std::string(target));
}

base::Result<std::unique_ptr<LoopbackGraph>> LoopbackGraph::Start() {
  std::unique_ptr<LoopbackGraph> g(new LoopbackGraph());
  if (base::Result<void> ok = g->Serve(g->graph_.Handler()); !ok) return ok.error();
  return g;
}

// Stop must run here, while graph_ still exists; the base destructor runs only after graph_ is
// destroyed.
LoopbackGraph::~LoopbackGraph() { Stop(); }

}  // namespace tevu::surface::microsoft::testing
