// The in-app browser as the run loop, the work modes and the desktop see it: which tools
// are browser tools, the site a page address belongs to, the address-line rule, the grant
// key of a browser call, the page scripts and the commands sent to the desktop browser.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/provider.h"

namespace tovo::browser {

// The five browser tools offered to a model, freshly built: browser_open (url),
// browser_read (current), browser_click (n), browser_type (n, text, submit), browser_back.
std::vector<ToolDef> definitions();

// True for browser_open, browser_read, browser_click, browser_type and browser_back.
bool is(std::string_view tool);

// The site of a page address: the host in its ASCII form in lower case (an international
// name in punycode, as pages report it) without a leading "www.", then ":"
// and the port when the address names one other than its scheme's default. Throws Error:
// "Адрес не разобран: {}" (the address), "Открываются только адреса http и https",
// "В адресе нет сайта".
std::string site(std::string_view url);

// The chat grant key of a browser call: "browser_act {site}" for browser_click and
// browser_type, "browser_read {site}" for the others; the site is the call's "site" member
// when it is a text, else empty.
std::string grant_key(std::string_view tool, const nlohmann::json& args);

// The web address that text typed into an address line means, serialized: an explicit
// "http://" or "https://" address as written (it must have a site); a bare host, with
// port and path, as https (http for localhost, address literals and ".local" names);
// anything else a web search for the text. Throws Error "Введите адрес или запрос" for
// blank text, the URL parser's text or site()'s error for a bad explicit address.
std::string address(std::string_view text);

// The web search the address line falls back to: its address and query key.
inline constexpr std::string_view search_url = "https://www.google.com/search";
inline constexpr std::string_view search_key = "q";

// The complete page script for one action body: it answers {"moved": host} when the page
// is not on `site`, {"error": text} for any exception, else what the body returns. The body
// may use label(e), secret(e) and pick(n) (entry n of the last read, or null).
std::string script(std::string_view site, std::string_view body);

// The read body: numbers up to 250 seen elements into window.__tovo and answers
// {url, title, text, items, more}.
std::string_view read_body();
// The click and type bodies acting on element `n` (a non-negative number; 0 picks nothing).
std::string click_body(std::string_view n);
// The type body with its text and submit switch spliced in as JSON literals.
std::string type_body(std::string_view n, std::string_view text, bool submit);

// The element number of a tool call's "n": its decimal form when it is a non-negative
// integer, else "0".
std::string element(const nlohmann::json& args);

// The label an action script answered, or throws Error: "Страница сменилась на {},
// действие не выполнено" for a moved page, the script's own error text, else the label
// ("элемент" when the answer names none).
std::string acted(const nlohmann::json& answer);

// ---- Commands to the desktop browser; each names the chat whose tab is meant ----

// Open (or navigate the chat's tab to) the address; answers null once the page settled.
struct Open {
  std::string chat;
  std::string url;
};
// The address of the chat's tab, or of the tab the user sees (`current`); answers {"url"}.
struct Url {
  std::string chat;
  bool current = false;
};
// Runs a complete page script in the chat's tab; answers its JSON value (null when it is
// not JSON), after the page settled when `settle`.
struct Script {
  std::string chat;
  std::string script;
  bool settle = false;
};
// Goes back in the chat's tab; answers null once the page settled.
struct Back {
  std::string chat;
};
using Cmd = std::variant<Open, Url, Script, Back>;

}  // namespace tovo::browser
