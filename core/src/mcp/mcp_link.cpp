// Clients of saved connections, and the companion applications found through their
// discovery files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/net.h"
#include "base/record.h"
#include "mcp/mcp.h"
#include "store/config.h"
#include "store/secrets.h"

namespace tovo::mcp {

namespace fs = std::filesystem;
using nlohmann::json;

std::shared_ptr<Client> connect(const Link& link, std::shared_ptr<const Net> net,
                                const Secrets& secrets, std::stop_token stop, Limits limits) {
  if (link.kind == "stdio") return Client::stdio(link.command, *net, std::move(stop), limits);
  if (link.kind == "tovo") return connect_companion(companions(), std::move(net), std::move(stop), limits);
  auto token = secrets.get(fmt::format("link:{}", link.id));
  return Client::http(std::move(token), std::move(net), link.url, std::move(stop), limits);
}

namespace {

// A folder that may hold discovery files. A shared one lies in the system's temporary
// folder, where any user may create names.
struct DiscoveryDir {
  fs::path path;
  bool shared = false;
};

// Whether a name in the shared temporary folder is ours to trust: owned by this user,
// writable by nobody else, and not a symbolic link (the information is the link's own).
bool ours(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && !S_ISLNK(st.st_mode);
}

bool our_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ours(st);
}

// The folders that may hold discovery files, in the order they are searched.
std::vector<DiscoveryDir> discovery_dirs() {
  if (const char* set = std::getenv("TOVO_DISCOVERY_DIR")) return {{fs::path(set)}};
  std::vector<DiscoveryDir> dirs;
  fs::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) data = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home) data = fs::path(home) / ".local/share";
  if (!data.empty()) {
    dirs.push_back({data / "Tovo"});
    dirs.push_back({data / "Quillwork"});
  }
  // Another user can plant names in the shared temporary folder, and a discovery file there
  // would point the model's tools at their server: only our own folders count.
  const char* tmp = std::getenv("TMPDIR");
  fs::path shared = fs::path(tmp && *tmp ? tmp : "/tmp") / "quillwork-mcp";
  if (!our_folder(shared)) return dirs;
  std::error_code ec;
  for (fs::directory_iterator it(shared, ec), end; !ec && it != end; it.increment(ec))
    if (our_folder(it->path())) dirs.push_back({it->path(), true});
  return dirs;
}

// The text of a discovery file: a regular file (never a named pipe, which would hold the
// read), at most 64 KiB; in a shared folder also ours and not reached through a link.
std::optional<std::string> discovery_text(const fs::path& file, bool shared) {
  UniqueFd fd = open_regular(file, /*follow_links=*/!shared);
  struct stat st {};
  if (!fd || (shared && (::fstat(fd.get(), &st) != 0 || !ours(st)))) return std::nullopt;
  auto read = read_fd(fd.get(), 64 * 1024);
  if (read.error != 0) return std::nullopt;
  return std::move(read.text);
}

bool discovery_name(const std::string& name) {
  return name == "mcp.json" || (name.size() >= 9 && name.starts_with("mcp-") && name.ends_with(".json"));
}

// A discovery file as the companion application writes it; none when any required key is
// missing or any key has the wrong type.
std::optional<std::pair<uint32_t, Companion>> read_discovery(const fs::path& file, bool shared) {
  auto text = discovery_text(file, shared);
  if (!text) return std::nullopt;
  auto v = record::outside(*text);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto pid = v.find("pid");
  auto port = v.find("httpPort");
  auto version = v.find("version");
  if (pid == v.end() || !pid->is_number_unsigned() || pid->get<uint64_t>() > UINT32_MAX)
    return std::nullopt;
  if (port == v.end() || !port->is_number_unsigned() || port->get<uint64_t>() > UINT16_MAX)
    return std::nullopt;
  if (version == v.end() || !version->is_string()) return std::nullopt;
  Companion c;
  c.port = static_cast<uint16_t>(port->get<uint64_t>());
  c.version = version->get<std::string>();
  auto optional_text = [&](const char* key, std::optional<std::string>& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!optional_text("socketPath", c.socket) || !optional_text("clientToken", c.token))
    return std::nullopt;
  if (auto it = v.find("startedAt"); it != v.end()) {
    if (!it->is_string()) return std::nullopt;
    c.started_at = it->get<std::string>();
  }
  bool auth = false;
  if (auto it = v.find("authRequired"); it != v.end()) {
    if (!it->is_boolean()) return std::nullopt;
    auth = it->get<bool>();
  }
  c.ready = c.token.has_value() || !auth;
  return std::pair{static_cast<uint32_t>(pid->get<uint64_t>()), std::move(c)};
}

bool alive(uint32_t pid) {
  std::error_code ec;
  return pid > 0 && fs::exists(fs::path("/proc") / std::to_string(pid), ec);
}

}  // namespace

std::vector<Companion> companions() {
  std::vector<Companion> found;
  for (auto& dir : discovery_dirs()) {
    std::error_code ec;
    for (fs::directory_iterator it(dir.path, ec), end; !ec && it != end; it.increment(ec)) {
      if (!discovery_name(it->path().filename().string())) continue;
      auto file = read_discovery(it->path(), dir.shared);
      if (file && alive(file->first)) found.push_back(std::move(file->second));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Companion& a, const Companion& b) {
    bool first_a = a.port == 7600, first_b = b.port == 7600;
    if (first_a != first_b) return first_a;
    return a.started_at > b.started_at;
  });
  return found;
}

std::shared_ptr<Client> connect_companion(const std::vector<Companion>& found,
                                          std::shared_ptr<const Net> net, std::stop_token stop,
                                          Limits limits) {
  auto chosen = std::find_if(found.begin(), found.end(), [](auto& c) { return c.ready; });
  if (chosen == found.end()) {
    if (found.empty()) throw Error("Tovo не запущена. Откройте её и повторите");
    throw Error("Эта версия Tovo не выдаёт токен для клиентов. Обновите Tovo");
  }
  if (chosen->port != 0)
    return Client::http(chosen->token, std::move(net),
                        fmt::format("http://127.0.0.1:{}/mcp", chosen->port), std::move(stop),
                        limits);
  if (!chosen->socket)
    throw Error("Tovo запущена без доступа для других программ. Включите MCP в её настройках");
  return Client::socket(*chosen->socket, chosen->token, std::move(net), std::move(stop), limits);
}

}  // namespace tovo::mcp
