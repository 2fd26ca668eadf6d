// The pool of live MCP clients, one per saved connection, keyed by the connection's id:
// every run takes its clients from here, so the tools of one connection share one server.
//
// Any thread may call anything here. Lock rules: the pool's lock takes nothing inside it;
// it is never held while connecting, and a client taken out is let go only after the lock
// is released, since the end of a client may wait for its program to die.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "mcp/mcp.h"

namespace tovo::mcp {

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The pooled client of the saved connection, or a new one (mcp::connect) put into the
  // pool under the link's id; a client another caller pooled meanwhile, or a pooled one no
  // longer usable, is replaced. A failure is the connection's error, and the pool is
  // untouched.
  std::shared_ptr<Client> connect(const Link& link, std::shared_ptr<const Net> net,
                                  const Secrets& secrets, std::stop_token stop = {});
  // The client pooled under the connection id; none when there is none.
  std::shared_ptr<Client> get(std::string_view id) const;
  // Pools the client under the connection id, replacing (and letting go) an earlier one.
  void put(const std::string& id, std::shared_ptr<Client> client);
  // Whether anything is pooled under the connection id.
  bool holds(std::string_view id) const;
  // How many connections have a pooled client.
  size_t size() const;
  // Takes the connection's client out, so its next use connects anew. An id with none is
  // no error.
  void drop(std::string_view id);
  // Takes this very client (compared by identity) out, wherever it is pooled.
  void forget(const std::shared_ptr<Client>& client);
  // Takes every client out.
  void drop_all();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Client>, std::less<>> clients_;  // guarded by mu_
};

}  // namespace tovo::mcp
