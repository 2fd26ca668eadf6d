// The in-app browser as the run loop and the work modes see it: which tools are browser
// tools, the site a page address belongs to, and the grant key of a browser call. Pure
// functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/provider.h"

namespace tovo::browser {

// The five browser tools offered to a model, freshly built: browser_open (url),
// browser_read (current), browser_click (n), browser_type (n, text, submit), browser_back.
std::vector<ToolDef> definitions();

// True for browser_open, browser_read, browser_click, browser_type and browser_back.
bool is(std::string_view tool);

// The site of a page address: the host in lower case (an international name stays in
// Unicode) without a leading "www.", then ":"
// and the port when the address names one other than its scheme's default. Throws Error:
// "Адрес не разобран: {}" (the address), "Открываются только адреса http и https",
// "В адресе нет сайта".
std::string site(std::string_view url);

// The chat grant key of a browser call: "browser_act {site}" for browser_click and
// browser_type, "browser_read {site}" for the others; the site is the call's "site" member
// when it is a text, else empty.
std::string grant_key(std::string_view tool, const nlohmann::json& args);

}  // namespace tovo::browser
