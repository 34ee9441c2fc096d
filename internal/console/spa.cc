/*
 * Serves the browser application under "/app/" from a static tree held in memory. HandleSPA
 * redirects the bare "/app" and refuses an empty tree, ServeSPA picks a file by its path, and
 * ServeSPADocument builds the answer for index.html. An unknown path falls back to the document so
 * that client-side routes load, except under "assets/", where it is a 404. One fresh nonce per
 * document goes into both the policy header and the inserted script element; the browser runs the
 * script when the two match.
 */
#include "internal/console/spa.h"

#include <cstdint>
#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/json/codec.h"
#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/console/theme.h"

namespace tevu::console {

using base::http::ResponseWriter;
using base::http::ServerRequest;

std::optional<std::string_view> FindSPAFile(std::span<const SPAFile> tree, std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // The loop checks the elements between slashes: "assets//a.js" gives "assets", then an empty
  // element, and is refused. For the last element slash is npos, and substr clamps the huge count
  // to the end of the name.
  for (size_t start = 0;;) {
    const size_t slash = name.find('/', start);
    const std::string_view element = name.substr(start, slash - start);
    if (element.empty() || element == "." || element == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Names match byte for byte. The result is a view of the tree's own bytes, so it lasts as long
  // as they do.
  for (const SPAFile& f : tree) {
    if (f.name == name) return f.data;
  }
  return std::nullopt;
}

std::string_view SPAContentType(std::string_view name) {
  // rfind takes the last dot, so "app.min.js" counts as ".js". The comparisons below are
  // case-sensitive.
  const size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".map") return "application/json";
  return "application/octet-stream";
}

base::Result<std::string> CSPNonce() {
  auto bytes = base::crypto::RandomBytes(16);
  if (!bytes) return bytes.error();
  return base::encoding::Base64Encode(*bytes, base::encoding::Base64::kRawStd);
}

std::string SPAContentSecurityPolicy(std::string_view nonce) {
  // The nonce is pasted in unescaped, so it must hold no quote, space or semicolon; the base64
  // text of CSPNonce meets that. 'unsafe-inline' stands in style-src alone, so inline script still
  // needs the nonce.
  return "default-src 'none'; script-src 'self' 'nonce-" + std::string(nonce) +
         "'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
         "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
}

std::string InsertBootstrap(std::string_view document, std::string_view nonce,
                            std::string_view bootstrap_json) {
  const std::string script = "<script nonce=\"" + std::string(nonce) +
                             "\">window.__TEVU_CONSOLE__ = " + std::string(bootstrap_json) +
                             ";</script>";
  size_t at = document.find("</head>");
  // With 0 the first part below is empty and the second is the whole document.
  if (at == std::string_view::npos) at = 0;
  std::string out;
  out.reserve(document.size() + script.size());
  out.append(document.substr(0, at)).append(script).append(document.substr(at));
  return out;
}

namespace {

struct BootstrapOperator {
  std::string display_name;
  std::string handle;
};

struct BootstrapIdentity {
  std::string workspace_label;
  std::optional<BootstrapOperator> op;
};

struct ConsoleBootstrapDoc {
  bool theme_enabled = false;
  BootstrapIdentity identity;
};

// The pointer selects the overload by type and is not read. The static codec is built on the first
// call and then shared.
const base::json::RecordCodec<BootstrapOperator>& JsonCodec(const BootstrapOperator*) {
  static const base::json::RecordCodec<BootstrapOperator> codec(
      "console.bootstrapOperator", {
                                       {"displayName", &BootstrapOperator::display_name},
                                       {"handle", &BootstrapOperator::handle},
                                   });
  return codec;
}

const base::json::RecordCodec<BootstrapIdentity>& JsonCodec(const BootstrapIdentity*) {
  static const base::json::RecordCodec<BootstrapIdentity> codec(
      "console.bootstrapIdentity", {
                                       {"workspaceLabel", &BootstrapIdentity::workspace_label},
                                       {"operator", &BootstrapIdentity::op},
                                   });
  return codec;
}

const base::json::RecordCodec<ConsoleBootstrapDoc>& JsonCodec(const ConsoleBootstrapDoc*) {
  static const base::json::RecordCodec<ConsoleBootstrapDoc> codec(
      "console.consoleBootstrap", {
                                      {"themeEnabled", &ConsoleBootstrapDoc::theme_enabled},
                                      {"identity", &ConsoleBootstrapDoc::identity},
                                  });
  return codec;
}

constexpr std::string_view kAppPrefix = "/app/";

}  // namespace

void Server::HandleSPA(ResponseWriter& w, ServerRequest& r) {
  if (r.path == "/app") {
    w.header().Set("Location", std::string(kAppPrefix));
    w.WriteHeader(301);
    return;
  }
  const std::span<const SPAFile> tree = ConsoleDist();
  if (tree.empty()) {
    ServerError(w, r, "The console interface is not embedded in this binary",
                base::Error::New("open dist: file does not exist"));
    return;
  }
  ServeSPA(w, r, tree, kAppPrefix);
}

void Server::ServeSPA(ResponseWriter& w, ServerRequest& r, std::span<const SPAFile> tree,
                      std::string_view prefix) {
  // "/app/work/w1" gives "work/w1"; a path outside the prefix gives an empty name and so the
  // document.
  std::string name = r.path.starts_with(prefix) ? r.path.substr(prefix.size()) : std::string();
  if (name.empty()) name = "index.html";
  std::optional<std::string_view> data = FindSPAFile(tree, name);
  if (!data) {
    // A missing asset is never answered with the document: a script tag
    // would load HTML as a script.
    if (name.starts_with("assets/")) {
      Fail(w, r, 404,
           "The console asset " + name +
               " is not in this binary's build; a hard refresh or a rebuilt binary is the fix.");
      return;
    }
    // A path such as "work/w1" is taken as a route of the application, so a mistyped one answers
    // 200 and not 404.
    name = "index.html";
    data = FindSPAFile(tree, name);
    if (!data) {
      Fail(w, r, 404, "The console interface build is not present in this binary.");
      return;
    }
  }
  // An empty name, an explicit "index.html" and the fallback all meet here, so the raw document
  // does not go out without its nonce and bootstrap.
  if (name == "index.html") {
    ServeSPADocument(w, r, *data);
    return;
  }
  w.header().Set("Content-Type", std::string(SPAContentType(name)));
  // Assets may be reused for 31536000 seconds (365 days) without asking again, so changed bytes
  // need a new file name; the other files are revalidated before reuse.
  w.header().Set("Cache-Control",
                 name.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
  w.WriteHeader(200);
  (void)w.Write(*data);
}

void Server::ServeSPADocument(ResponseWriter& w, ServerRequest& r, std::string_view document) {
  // Made before any header is set here, so that a failure can still become an error answer.
  auto nonce = CSPNonce();
  if (!nonce) {
    ServerError(w, r, "The console bootstrap could not be prepared", nonce.error());
    return;
  }
  const Caller op = Operator(r);
  ConsoleBootstrapDoc boot;
  boot.theme_enabled = ThemeExists(deps_.data_dir, op.tenant_id, Files());
  boot.identity.workspace_label =
      deps_.workspace_label.empty() ? op.tenant_id : deps_.workspace_label;
  // A bearer caller has no session, so op stays empty and is written as null.
  if (std::optional<identity::Session> s = RequestSession(r); s && !s->actor_id.empty()) {
    boot.identity.op = BootstrapOperator{.display_name = s->actor_id,
                                         .handle = s->subject.empty() ? s->actor_id : s->subject};
  }
  // HTML-safe escaping writes "<", ">", "&" and the line and paragraph
  // separators as escapes, so no value can end the script element.
  auto json = base::json::Encode(boot, {.escape_html = true});
  if (!json) {
    ServerError(w, r, "The console bootstrap could not be encoded", json.error());
    return;
  }
  w.header().Set("Content-Type", std::string(SPAContentType("index.html")));
  // The body carries this answer's nonce and the caller's identity, so a stored copy must not be
  // reused.
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Content-Security-Policy", SPAContentSecurityPolicy(*nonce));
  w.WriteHeader(200);
  (void)w.Write(InsertBootstrap(document, *nonce, *json));
}

}  // namespace tevu::console
