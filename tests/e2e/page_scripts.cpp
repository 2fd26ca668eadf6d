// Prints the in-app browser's page scripts for the browser tests, which run them in
// headless Chromium: reads one JSON array of requests on standard input, each
// {"site", "body": "read" | "click" | "type", "n", "text", "submit"}, and writes the JSON
// array of the complete scripts.
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/browser.h"

int main() {
  using nlohmann::json;
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  json out = json::array();
  for (const auto& r : json::parse(input)) {
    auto site = r.value("site", std::string());
    auto body = r.value("body", std::string());
    auto n = tovo::browser::element(r);
    std::string text;
    if (body == "read") text = tovo::browser::read_body();
    else if (body == "click") text = tovo::browser::click_body(n);
    else text = tovo::browser::type_body(n, r.value("text", std::string()), r.value("submit", false));
    out.push_back(tovo::browser::script(site, text));
  }
  std::cout << out.dump() << "\n";
}
