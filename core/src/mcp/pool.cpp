/*
 * Keeps connected clients in one map behind a mutex, so later calls for the same connection reuse
 * them. Connecting goes through get and put, each taking the lock for itself, with the slow work
 * between them unlocked. The methods that replace or remove clients move them into a local
 * declared before the lock guard: locals are destroyed in reverse order, so the mutex is free by
 * the time a client's last reference may go.
 */
#include "mcp/pool.h"

#include <utility>
#include <vector>

#include "store/config.h"

namespace tovo::mcp {

std::shared_ptr<Client> Pool::connect(const Link& link, std::shared_ptr<const Net> net,
                                      const Secrets& secrets, std::stop_token stop) {
  if (auto pooled = get(link.id); pooled && pooled->usable()) return pooled;
  // Two callers may both get here for one id; the later put wins, and the other caller's client
  // lives on through its own pointer. If this throws, put is not reached.
  auto client = mcp::connect(link, std::move(net), secrets, std::move(stop));
  put(link.id, client);
  return client;
}

std::shared_ptr<Client> Pool::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

void Pool::put(const std::string& id, std::shared_ptr<Client> client) {
  std::shared_ptr<Client> replaced;  // let go after the lock
  std::lock_guard lock(mu_);
  // For a new id, operator[] first makes an empty entry, so replaced is null.
  replaced = std::exchange(clients_[id], std::move(client));
}

bool Pool::holds(std::string_view id) const {
  std::lock_guard lock(mu_);
  return clients_.find(id) != clients_.end();
}

size_t Pool::size() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

void Pool::drop(std::string_view id) {
  std::shared_ptr<Client> dropped;  // let go after the lock
  std::lock_guard lock(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  dropped = std::move(it->second);
  clients_.erase(it);
}

void Pool::forget(const std::shared_ptr<Client>& client) {
  std::vector<std::shared_ptr<Client>> dropped;  // let go after the lock
  std::lock_guard lock(mu_);
  // Goes through the whole map, since one client may be pooled under several ids.
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (it->second == client) {
      dropped.push_back(std::move(it->second));
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void Pool::drop_all() {
  std::map<std::string, std::shared_ptr<Client>, std::less<>> dropped;  // let go after the lock
  std::lock_guard lock(mu_);
  dropped.swap(clients_);
}

}  // namespace tovo::mcp
