// The web page compiled into the program, and the fixed configuration under which the
// desktop shell serves it: identity, content security policy and per-window grants.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/version.h"

namespace tovo::assets {

// One file of the page as compiled in: its path ("/index.html", "/assets/index-1a2b3c4d.js"),
// media type, brotli-compressed body and unpacked size.
struct Entry {
  std::string_view path;
  std::string_view mime;
  std::span<const unsigned char> packed;
  std::size_t size = 0;
};

// A file as served: media type, bytes and, for an HTML page, the security policy that goes
// with it (empty for other files).
struct File {
  std::string mime;
  std::string body;
  std::string csp;
};

// The page's files, generated from the page build (sorted by path), and one
// "'sha256-<base64>'" source per script file, sorted by text.
std::span<const Entry> embedded();
std::span<const std::string_view> script_hashes();

// Finds the file for a request path over a table: the path is percent-decoded and loses one
// trailing and one leading "/"; empty means "index.html". Tried in turn: the path, the path
// + ".html", the path + "/index.html", and last "index.html", so a route of the page such as
// "/settings" yields the page itself. Nothing only when none of these is in the table or the
// file's body does not unpack.
std::optional<File> lookup(std::span<const Entry> table, std::span<const std::string_view> hashes,
                           std::string_view path);
// The same over the compiled-in page.
std::optional<File> lookup(std::string_view path);

// The page icon (a 32 × 32 RGBA PNG), also the default icon of the program's windows.
std::optional<File> window_icon();

// The unpacked body of one entry; nothing when it does not unpack to its recorded size.
std::optional<std::string> unpack(const Entry& entry);

std::string percent_decode(std::string_view text);

// The media type of a file: by its first bytes for the binary formats that carry a
// signature (and HTML), else by the extension; "application/octet-stream" when neither
// tells. Header-only so that the build-time generator shares it.
inline std::string_view media_type(std::string_view path, std::string_view head) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  if (starts("wOF2")) return "font/woff2";
  if (starts("wOFF")) return "font/woff";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  {
    std::string lead;
    for (char c : head.substr(0, 32)) {
      if (lead.empty() && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) continue;
      lead += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (lead.starts_with("<!doctype html") || lead.starts_with("<html")) return "text/html";
  }
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext;
  for (char c : path.substr(dot + 1)) ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  struct Known {
    std::string_view ext, mime;
  };
  static constexpr Known known[] = {
      {"html", "text/html"},          {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},     {"css", "text/css"},           {"png", "image/png"},
      {"webp", "image/webp"},         {"woff2", "font/woff2"},       {"woff", "font/woff"},
      {"svg", "image/svg+xml"},       {"json", "application/json"},  {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},          {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"txt", "text/plain"},          {"wasm", "application/wasm"},  {"map", "application/json"},
  };
  for (const auto& k : known) {
    if (k.ext == ext) return k.mime;
  }
  return "application/octet-stream";
}

}  // namespace tovo::assets

namespace tovo::shell {

// Identity and build settings.
inline constexpr std::string_view product_name = "Tovo Code";
inline constexpr std::string_view version = tovo::version;
inline constexpr std::string_view identifier = "ru.kestrom.tovo-code";
inline constexpr std::string_view package_name = "tovo-code";
// Development builds load the page from `npm run dev` instead of the compiled-in files.
inline constexpr std::string_view dev_url = "http://127.0.0.1:1430";

// The desktop windows load the page from this scheme ("tovo://localhost/", the notch window
// "tovo://localhost/#notch"); only pages from it hold any grant.
inline constexpr std::string_view scheme = "tovo";
inline constexpr std::string_view page_origin = "tovo://localhost";
// The shell's IPC channel, admitted by connect-src in its scheme and plain-HTTP forms.
inline constexpr std::string_view ipc_scheme = "tovo-ipc:";
inline constexpr std::string_view ipc_origin = "http://tovo-ipc.localhost";

// The content security policy of the desktop pages, with the script hashes in script-src.
std::string security_policy(std::span<const std::string_view> script_hashes);
// The same with the hashes of the compiled-in page.
std::string security_policy();

// One grant: a bridge command or shell operation and the windows that may invoke it.
struct Grant {
  std::string_view command;
  bool main = false;
  bool notch = false;
};

// Every grant in force; anything not listed is refused.
std::span<const Grant> grants();

// Whether the window labelled `window` may invoke `command`.
bool granted(std::string_view command, std::string_view window);

// Whether an address is a page of the compiled-in assets (remote pages hold no grant); a
// development build also trusts its development server.
bool from_page(std::string_view uri, bool dev = false);

// The scope of "opener:open_url": http and https addresses only.
bool url_allowed(std::string_view url);

// The full check the shell makes before running a command invoked from a page.
inline bool allowed(std::string_view command, std::string_view window, std::string_view page_uri,
                    bool dev = false) {
  return from_page(page_uri, dev) && granted(command, window);
}

}  // namespace tovo::shell
