// Named secret texts kept outside the database: API keys of models ("model:{id}"), bearer
// tokens of MCP connections ("link:{id}") and the gateway's client token ("gateway").
// Each lives as one item of the system keyring (the Secret Service here): service
// "ru.kestrom.tovo-code", account = the name. Nothing is cached and no lock is held: calls
// may come from any thread at once, and each blocks while the keyring works (keep them off
// the GTK main thread). A secret value never appears in an error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovo {

class Secrets {
 public:
  // The keyring of the user's session.
  Secrets();
  // Items kept in this process only, for tests of other modules. Copies share the items.
  static Secrets memory();

  // The value, or none when no such secret is stored. Throws Error "Системное хранилище
  // ключей недоступно" with the keyring's description as its cause.
  std::optional<std::string> get(std::string_view name) const;
  // Creates the secret or replaces its value; the value is kept exactly (even empty).
  // Throws Error "Ключ не сохранён в системном хранилище" with the keyring's description
  // ("Системное хранилище ключей недоступно" when the item cannot be addressed at all).
  void set(std::string_view name, std::string_view value) const;
  // Deletes the secret; a missing one is success. Throws Error "Ключ не удалён из
  // системного хранилища" with the keyring's description (or the sentence of get, as set).
  void remove(std::string_view name) const;

 private:
  struct Memory;
  std::shared_ptr<Memory> memory_;  // null: the system keyring
};

}  // namespace tovo
