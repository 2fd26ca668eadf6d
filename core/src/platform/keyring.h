// The Linux stand-in for keychain generic passwords: items of the Secret Service (through
// libsecret) addressed by the attributes "service" and "account". Values are UTF-8 texts.
// Every call talks to the service afresh and blocks until it answers; safe from any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovo::keyring {

// A failure of the Secret Service. what() is the service's (or D-Bus's) own description;
// `entry` is set when the item could not even be addressed (its attributes are no UTF-8).
// Never carries a secret value.
class Failure : public std::runtime_error {
 public:
  Failure(std::string text, bool entry) : std::runtime_error(std::move(text)), entry_(entry) {}
  bool entry() const { return entry_; }

 private:
  bool entry_;
};

// The value of the item, or none when there is no such item. Throws Failure, also for a
// stored value that is no valid UTF-8.
std::optional<std::string> lookup(std::string_view service, std::string_view account);

// Creates the item in the default collection, or replaces the value of the existing one.
// `label` is what keyring managers show. Throws Failure.
void store(std::string_view service, std::string_view account, std::string_view label, std::string_view value);

// Deletes the item; none to delete is success. Throws Failure.
void erase(std::string_view service, std::string_view account);

}  // namespace tovo::keyring
