// Connections to MCP servers on the application object: saving a connection (only once a
// live test has passed), testing it, removing it, and connecting it through the pool of
// live clients (`clients`, mcp/pool.h) that every run takes its clients from.
#include "app/app.h"

#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace tovo {

using nlohmann::json;

namespace {

// The keychain name of a connection's bearer token.
std::string token_name(std::string_view id) { return fmt::format("link:{}", id); }

// Checks how the connection is reached, by its kind. A token goes only over https or to
// this computer: the one typed now, and also one kept from an earlier save, which the test
// right after the save would otherwise send in the clear to a newly typed address.
void admit(const App& app, const Link& link, std::string_view typed) {
  if (link.kind == "stdio") {
    mcp::split_command(link.command);  // only its refusal matters here
    return;
  }
  if (link.kind == "tovo") return;
  if (link.kind != "http") throw Error(fmt::format("Неизвестный вид подключения: {}", link.kind));
  auto url = app.net->check(link.url);
  if (url.scheme() == "https" || is_loopback(url)) return;
  if (!typed.empty() || app.secrets.get(token_name(link.id)))
    throw Error("Ключ нельзя отправлять по незащищённому адресу. Нужен https");
}

// What a connection's server offers, as the settings page shows it.
json summary(const mcp::Client& client) {
  int64_t read = 0;
  int64_t closed = 0;
  for (const auto& tool : client.tools) {
    read += tool.read_only;
    closed += tool.closed;
  }
  auto tools = static_cast<int64_t>(client.tools.size());
  return json{{"closed", closed},
              {"read", read},
              {"server", client.server},
              {"tools", tools},
              {"write", tools - read}};
}

}  // namespace

std::pair<Link, json> App::save_link(const Link& entered, std::string_view token) {
  Link link = entered;
  if (link.id.empty()) link.id = new_id();
  admit(*this, link, token);
  if (trim(link.name).empty()) throw Error("Назовите подключение");

  // Names collide through the prefix every tool name of the server gets, as typed.
  std::optional<Link> before;  // the record this save replaces
  const auto prefix = mcp::public_name(link.name, "");
  for (auto& other : store.links()) {
    if (other.id == link.id)
      before = std::move(other);
    else if (mcp::public_name(other.name, "") == prefix)
      throw Error("Подключение с таким именем уже есть");
  }

  const auto name = token_name(link.id);
  const auto typed = trim(token);
  // A re-saved connection whose test fails gets its earlier token back.
  std::optional<std::string> earlier;
  if (before && !typed.empty()) earlier = secrets.get(name);
  // Puts the keychain entry back as it was before this call. Its own failure is ignored:
  // the error that made us undo is the one the user needs.
  auto restore_token = [&] {
    try {
      if (earlier)
        secrets.set(name, *earlier);
      else if (!before || !typed.empty())
        secrets.remove(name);
    } catch (const std::exception&) {
    }
  };

  if (!typed.empty()) secrets.set(name, typed);
  try {
    store.save_link(link);
  } catch (const std::exception&) {
    restore_token();
    throw;
  }
  json info;
  try {
    info = test_link(link.id);
  } catch (const std::exception&) {
    // A connection that does not work is not kept; an earlier one stays as it was. When
    // the store cannot undo, its error is the one returned and the keychain is left alone.
    if (before)
      store.save_link(*before);
    else
      store.remove_link(link.id);
    restore_token();
    throw;
  }
  changed("links");
  return {std::move(link), std::move(info)};
}

json App::test_link(std::string_view id) {
  std::optional<Link> link;
  for (auto& l : store.links())
    if (l.id == id) link = std::move(l);
  if (!link) throw Error("Подключение не найдено");
  clients.drop(id);
  return summary(*connect(*link));
}

void App::remove_link(std::string_view id) {
  clients.drop(id);
  store.remove_link(id);
  secrets.remove(token_name(id));
  changed("links");
}

std::shared_ptr<mcp::Client> App::connect(const Link& link, std::stop_token stop) {
  return clients.connect(link, net, secrets, std::move(stop));
}

}  // namespace tovo
