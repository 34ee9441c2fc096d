// The single-page-app shell: the application's static tree compiled into
// the program, the bootstrap document it is served with, and the nonce
// content-security policy of that document.
//
//   std::optional<std::string_view> doc = FindSPAFile(ConsoleDist(), "index.html");
//   std::string page = InsertBootstrap(*doc, nonce, bootstrap_json);
//
// Pure functions, safe from any thread.
#ifndef TEVU_INTERNAL_CONSOLE_SPA_H_
#define TEVU_INTERNAL_CONSOLE_SPA_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace tevu::console {

// One file of the tree: its path inside the tree ("index.html",
// "assets/index-x.js") and its bytes.
struct SPAFile {
  std::string_view name;
  std::string_view data;
};

// The tree embedded at build time from internal/console/dist (generated).
std::span<const SPAFile> ConsoleDist();

// The file of `tree` at `name`; nullopt for a name that is not a plain path
// inside the tree (empty, a leading or trailing "/", an empty, "." or ".."
// element, a backslash or NUL) or that the tree does not hold.
std::optional<std::string_view> FindSPAFile(std::span<const SPAFile> tree, std::string_view name);

// The content type by the text from the name's last "."; "application/
// octet-stream" for any other extension and for a name without ".".
std::string_view SPAContentType(std::string_view name);

// 16 bytes of the cryptographic random source as unpadded standard base64
// (22 characters).
[[nodiscard]] base::Result<std::string> CSPNonce();

// The document's Content-Security-Policy for `nonce`.
std::string SPAContentSecurityPolicy(std::string_view nonce);

// `document` with `<script nonce="NONCE">window.__TEVU_CONSOLE__ = JSON;</script>`
// inserted before its first "</head>" (in front of everything without one).
// `bootstrap_json` must already be HTML-safe: no "<", ">" or "&".
std::string InsertBootstrap(std::string_view document, std::string_view nonce,
                            std::string_view bootstrap_json);

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_SPA_H_
