/*
 * Stores, reads and deletes named secrets in one of two places, chosen by whether memory_ is set:
 * a process-local map under a mutex, or the system keyring. Keyring failures pass through
 * keyring_error, which picks the user's sentence and keeps the keyring's text as the cause.
 */
#include "store/secrets.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/lib.h"
#include "platform/keyring.h"

namespace tovo {

namespace {

// Part of each item's address: after a change, secrets stored earlier would no longer be found.
constexpr std::string_view kService = "ru.kestrom.tovo-code";
constexpr const char* kUnavailable = "Системное хранилище ключей недоступно";

// The keyring's failure as an Error: an item that cannot be addressed gets the sentence of
// an unavailable keyring, any other failure the operation's own sentence.
Error keyring_error(const keyring::Failure& f, const char* sentence) {
  return Error(f.entry() ? kUnavailable : sentence, std::string(f.what()));
}

}  // namespace

struct Secrets::Memory {
  std::mutex mu;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> items;  // guarded by mu
};

Secrets::Secrets() = default;

Secrets Secrets::memory() {
  Secrets s;
  s.memory_ = std::make_shared<Memory>();
  return s;
}

std::optional<std::string> Secrets::get(std::string_view name) const {
  if (memory_) {
    std::lock_guard lock(memory_->mu);
    auto it = memory_->items.find(name);
    if (it == memory_->items.end()) return std::nullopt;
    // The value is copied out before the lock is released.
    return it->second;
  }
  try {
    return keyring::lookup(kService, name);
  } catch (const keyring::Failure& f) {
    throw keyring_error(f, kUnavailable);
  }
}

void Secrets::set(std::string_view name, std::string_view value) const {
  if (memory_) {
    std::lock_guard lock(memory_->mu);
    memory_->items.insert_or_assign(std::string(name), std::string(value));
    return;
  }
  try {
    // The third argument is a readable label, such as "Tovo Code: gateway" for the name "gateway".
    keyring::store(kService, name, fmt::format("Tovo Code: {}", name), value);
  } catch (const keyring::Failure& f) {
    throw keyring_error(f, "Ключ не сохранён в системном хранилище");
  }
}

void Secrets::remove(std::string_view name) const {
  if (memory_) {
    std::lock_guard lock(memory_->mu);
    // Nothing happens when the name is absent, so removing twice is harmless.
    if (auto it = memory_->items.find(name); it != memory_->items.end()) memory_->items.erase(it);
    return;
  }
  try {
    keyring::erase(kService, name);
  } catch (const keyring::Failure& f) {
    throw keyring_error(f, "Ключ не удалён из системного хранилища");
  }
}

}  // namespace tovo
