// The last step of `store migrate`: the plan's text, the target hook and the
// text of a target's reports, and the printed form of a DSN.
#include <cctype>
#include <optional>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/tevuctl/store/migrate.h"

namespace tevu::tevuctl::store {

using base::text::Sprintf;

namespace {

constexpr std::string_view kRedacted = "REDACTED";

size_t Rows(const MigrateComponentPlan& c) {
  size_t n = 0;
  for (const MigrateTable& t : c.tables) n += t.rows.size();
  return n;
}

// The keys whose values are secrets: the server password and the password
// of the client's TLS key.
bool IsPasswordKey(std::string_view key) {
  return base::text::EqualFold(key, "password") || base::text::EqualFold(key, "sslpassword");
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsKeyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

struct DSNField {
  std::string key;
  std::string value;  // as written, quotes kept
  std::string_view rest;
  bool ok = false;
};

// Reads one "key = value" field from the front of `s`.
DSNField SplitDSNField(std::string_view s) {
  DSNField f;
  size_t eq = s.find('=');
  if (eq == std::string_view::npos) return f;
  std::string_view key = base::text::TrimSpace(s.substr(0, eq));
  if (key.empty()) return f;
  for (char c : key) {
    if (!IsKeyChar(c)) return f;
  }
  size_t i = eq + 1;
  while (i < s.size() && IsSpace(s[i])) ++i;
  size_t start = i;
  if (i < s.size() && s[i] == '\'') {
    ++i;
    bool closed = false;
    while (i < s.size()) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        i += 2;
        continue;
      }
      if (s[i] == '\'') {
        if (i + 1 < s.size() && s[i + 1] == '\'') {
          i += 2;
          continue;
        }
        ++i;
        closed = true;
        break;
      }
      ++i;
    }
    if (!closed) return f;
  } else {
    while (i < s.size() && !IsSpace(s[i])) ++i;
  }
  f.key = std::string(key);
  f.value = std::string(s.substr(start, i - start));
  while (i < s.size() && IsSpace(s[i])) ++i;
  f.rest = s.substr(i);
  f.ok = true;
  return f;
}

std::string RedactKeywordDSN(std::string_view dsn) {
  std::string_view rest = base::text::TrimSpace(dsn);
  std::string out;
  auto add = [&out](std::string_view word) {
    if (!out.empty()) out += ' ';
    out += word;
  };
  while (!rest.empty()) {
    DSNField f = SplitDSNField(rest);
    if (!f.ok) {
      add(kRedacted);
      break;
    }
    add(f.key + "=" + (IsPasswordKey(f.key) ? std::string(kRedacted) : f.value));
    rest = f.rest;
  }
  return out;
}

// The URL form, or nothing when the DSN is not a URL with an authority.
std::optional<std::string> RedactURLDSN(std::string_view dsn) {
  size_t colon = dsn.find(':');
  if (colon == std::string_view::npos || colon == 0 || !dsn.substr(colon + 1).starts_with("//")) {
    return std::nullopt;
  }
  base::Result<base::url::Url> u = base::url::Parse(dsn);
  if (!u || u->scheme.empty()) return std::nullopt;
  if (u->user && u->user->password_set) u->user->password = std::string(kRedacted);
  if (!u->raw_query.empty()) {
    base::url::ParsedQuery q = base::url::ParseQuery(u->raw_query);
    if (q.error) {
      // A pair that does not decode is not in the parsed values, so it could
      // carry a password that no rule below sees: the query is hidden whole.
      u->raw_query = std::string(kRedacted);
    } else {
      bool secret = false;
      for (auto& [key, values] : q.values) {
        if (!IsPasswordKey(key)) continue;
        bool non_empty = false;
        for (const std::string& v : values) non_empty = non_empty || !v.empty();
        if (!non_empty) continue;
        values = {std::string(kRedacted)};
        secret = true;
      }
      if (secret) u->raw_query = base::url::EncodeQuery(q.values);
    }
  }
  return u->String();
}

}  // namespace

const base::Error& ErrTargetNotInspected() {
  static const base::Error e = base::Error::New(
      "this binary was not built with the Postgres driver; build tevuctl with a PostgreSQL "
      "target linked into the store migrate hook to inspect or write a target");
  return e;
}

std::string RedactDSN(std::string_view dsn) {
  if (std::optional<std::string> u = RedactURLDSN(dsn)) return *u;
  return RedactKeywordDSN(dsn);
}

std::string RenderMigratePlan(const MigratePlan& plan, const std::vector<MigrateUnit>& units,
                              const MigrateConfig& config) {
  std::string out;
  out += Sprintf("plan: --from %s -> %s%s\n", plan.from, RedactDSN(plan.to),
                 config.resume ? " (resume)" : "");
  size_t rows = 0;
  for (const MigrateComponentPlan& c : plan.components) rows += Rows(c);
  out += Sprintf("source: %d component(s), %d row(s), %d tenant(s)\n", plan.components.size(), rows,
                 Tenants(plan).size());
  for (const MigrateComponentPlan& c : plan.components) {
    out += Sprintf("  %-8s %4d row(s)  %s%s\n", c.name, Rows(c), c.path,
                   c.global ? " (global chain, written whole)" : "");
  }
  for (const MigrateUnit& u : units) {
    size_t n = 0;
    for (const MigrateComponentPlan& c : u.components) n += Rows(c);
    out += Sprintf("unit %s: %d row(s) in one transaction\n", u.label, n);
    for (const MigrateComponentPlan& c : u.components) {
      for (const MigrateTable& t : c.tables) {
        out += Sprintf("  %-8s %-22s %4d row(s)\n", c.name, t.name, t.rows.size());
      }
    }
  }
  if (config.dry_run) out += "dry run: nothing was written\n";
  return out;
}

std::string RenderMigrateReports(const std::vector<MigrateUnitReport>& reports, bool dry_run) {
  const std::string verb = dry_run ? "would write" : "wrote";
  std::string out;
  for (const MigrateUnitReport& r : reports) {
    out += Sprintf("%s %s.%s (%s): %d source row(s), %d already present, %s %d, skipped %d%s\n",
                   verb, r.label, r.table, r.store, r.source, r.present, verb, r.written, r.skipped,
                   r.target.empty() ? std::string() : " [" + r.target + "]");
  }
  return out;
}

}  // namespace tevu::tevuctl::store
