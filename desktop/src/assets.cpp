/*
 * Turns a request path into a file of the compiled-in page, and decides which pages and windows
 * may use which shell commands. A lookup decodes the path, picks a table entry, decompresses it
 * and, for HTML, attaches the content security policy built in the shell half. That half also
 * answers whether an address belongs to the page, whether a window holds a grant and whether an
 * address may be opened. It all works from constant tables and keeps no mutable state, so calls
 * need no particular order.
 */
#include "assets.h"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

namespace tovo::assets {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Scans linearly and returns a pointer into the table's own storage, or null. The size test comes
// first, so path[0] is read only when the path has at least one character.
const Entry* find(std::span<const Entry> table, std::string_view name) {
  // Table paths carry the leading "/"; names here do not.
  for (const auto& e : table) {
    if (e.path.size() == name.size() + 1 && e.path[0] == '/' && e.path.substr(1) == name) return &e;
  }
  return nullptr;
}

}  // namespace

// Decodes in a single pass: "%41" gives 4 * 16 + 1 = 65, "A", while "%2541" gives "%41" and is not
// decoded again. A malformed or cut-off escape such as "%zz" or a final "%4" is copied unchanged,
// and "+" stays "+".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<std::string> unpack(const Entry& entry) {
  std::string body(entry.size, '\0');
  // In and out parameter: the room in the buffer going in, the bytes written coming out. A longer
  // stream fails to decode, and a shorter one is caught by comparing the sizes.
  std::size_t decoded = entry.size;
  auto result = BrotliDecoderDecompress(entry.packed.size(), entry.packed.data(), &decoded,
                                        reinterpret_cast<uint8_t*>(body.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) return std::nullopt;
  return body;
}

std::optional<File> lookup(std::span<const Entry> table, std::span<const std::string_view> hashes,
                           std::string_view path) {
  std::string name = percent_decode(path);
  // Stripping follows decoding, so an encoded slash at either end counts too. For "/" the first
  // step already empties the name, hence the second emptiness check.
  if (!name.empty() && name.back() == '/') name.pop_back();
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (name.empty()) name = "index.html";

  const Entry* entry = find(table, name);
  if (!entry) entry = find(table, name + ".html");
  if (!entry) entry = find(table, name + "/index.html");
  if (!entry) entry = find(table, "index.html");
  if (!entry) return std::nullopt;

  auto body = unpack(*entry);
  // A body that fails to unpack ends the lookup; the remaining candidates are not tried.
  if (!body) return std::nullopt;
  File file{std::string(entry->mime), std::move(*body), {}};
  if (file.mime == "text/html") file.csp = shell::security_policy(hashes);
  return file;
}

std::optional<File> lookup(std::string_view path) { return lookup(embedded(), script_hashes(), path); }

std::optional<File> window_icon() {
  // The bundler names it "favicon-" + a content hash.
  for (const auto& e : embedded()) {
    if (e.path.starts_with("/assets/favicon-") && e.mime == "image/png") {
      // If this icon does not unpack, the loop goes on to the next match.
      if (auto body = unpack(e)) return File{std::string(e.mime), std::move(*body), {}};
    }
  }
  return std::nullopt;
}

}  // namespace tovo::assets

namespace tovo::shell {

namespace {

// Columns are command, main window, notch window. A row here is not enough to run a command:
// dispatch in bridge.cpp first looks the name up in its own table, so a new command needs a row in
// both.
constexpr Grant grant_table[] = {
    // desktop commands
    {"call", true, true},  // the command itself admits only notch and usage from "notch"
    {"browser", true, false},
    {"notch_fit", false, true},
    {"notch_cut", false, true},
    {"notch_blur", false, true},
    // shell events
    {"event:listen", true, true},
    {"event:unlisten", true, true},
    {"event:emit", true, true},
    {"event:emit_to", true, true},
    // native dialogs, opening addresses (scope: url_allowed), revealing files
    {"dialog:open", true, false},
    {"dialog:save", true, false},
    {"opener:open_url", true, false},
    {"opener:reveal", true, false},
    // window queries
    {"window:get_all_windows", true, false},
    {"window:available_monitors", true, false},
    {"window:current_monitor", true, false},
    {"window:primary_monitor", true, false},
    {"window:monitor_from_point", true, false},
    {"window:cursor_position", true, false},
    {"window:inner_position", true, false},
    {"window:outer_position", true, false},
    {"window:inner_size", true, false},
    {"window:outer_size", true, false},
    {"window:scale_factor", true, false},
    {"window:theme", true, false},
    {"window:title", true, false},
    {"window:activity_name", true, false},
    {"window:scene_identifier", true, false},
    {"window:is_fullscreen", true, false},
    {"window:is_minimized", true, false},
    {"window:is_maximized", true, false},
    {"window:is_focused", true, false},
    {"window:is_decorated", true, false},
    {"window:is_resizable", true, false},
    {"window:is_maximizable", true, false},
    {"window:is_minimizable", true, false},
    {"window:is_closable", true, false},
    {"window:is_visible", true, false},
    {"window:is_enabled", true, false},
    {"window:is_always_on_top", true, false},
    // dragging the window by its drag regions
    {"window:start_dragging", true, false},
    {"window:toggle_maximize", true, false},
};

// Only text is folded to lower case, and only for ASCII letters, so prefix must be given in lower
// case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The address is the origin itself or lies under it ("origin/...", "origin#...", "origin?...").
bool under(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '#' || next == '?';
}

}  // namespace

// The hashes bring their own quotes and are appended as they are, separated by spaces. Resource
// kinds without a directive here fall back to default-src 'none'; base-uri and form-action have no
// such fallback, so they are spelled out.
std::string security_policy(std::span<const std::string_view> script_hashes) {
  std::string script = "'self'";
  for (auto h : script_hashes) {
    script += ' ';
    script += h;
  }
  std::string policy = "default-src 'none'; script-src " + script +
                       "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:;"
                       " connect-src ";
  policy += ipc_scheme;
  policy += ' ';
  policy += ipc_origin;
  policy += "; base-uri 'none'; form-action 'none'";
  return policy;
}

std::string security_policy() { return security_policy(assets::script_hashes()); }

std::span<const Grant> grants() { return grant_table; }

// The first row with this exact name decides. A window label other than "main" or "notch" is
// refused even for a listed command.
bool granted(std::string_view command, std::string_view window) {
  for (const auto& g : grant_table) {
    if (g.command != command) continue;
    if (window == "main") return g.main;
    if (window == "notch") return g.notch;
    return false;
  }
  return false;
}

// The development address counts only when dev is passed as true; dispatch in bridge.cpp leaves it
// at its default of false.
bool from_page(std::string_view uri, bool dev) {
  return under(uri, page_origin) || (dev && under(uri, dev_url));
}

bool url_allowed(std::string_view url) {
  return starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://");
}

}  // namespace tovo::shell
