/*
 * Reads, writes and deletes text secrets through libsecret's blocking calls. Each public function
 * first turns service and account into an attribute table, which throws before the service is
 * contacted if either is unusable, then passes it with the one shared schema. A GError coming back
 * ends in fail(), which throws, so code after that check runs only on success. Smart pointers
 * release the table and the secret value on both paths.
 */
#include "platform/keyring.h"

#include <memory>

#include <libsecret/secret.h>

namespace tovo::keyring {

namespace {

// Items are found by service and account alone, whichever program wrote them.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "ru.kestrom.tovo-code";
    // Without this flag libsecret would also match on the schema name, and items stored under
    // another name would not be found.
    x.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// A NUL within the given length fails too: the three bytes "a\0b" are refused.
bool utf8(std::string_view s) { return g_utf8_validate_len(s.data(), s.size(), nullptr); }

struct TableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, TableFree>;

// The attributes that address one item; D-Bus carries only UTF-8 without NUL.
Attributes attributes(std::string_view service, std::string_view account) {
  for (auto part : {service, account})
    if (!utf8(part)) throw Failure("имя ключа не в кодировке UTF-8", true);
  // The keys are literals and need no destructor; the values are g_strndup copies, NUL-terminated
  // as string_view is not, which g_free releases with the table.
  Attributes a(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
  g_hash_table_insert(a.get(), const_cast<char*>("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(a.get(), const_cast<char*>("account"), g_strndup(account.data(), account.size()));
  return a;
}

// Turns a GError into a Failure, freeing it.
[[noreturn]] void fail(GError* error) {
  // Copied first, because the message is freed along with the error.
  std::string text = error->message ? error->message : "";
  g_error_free(error);
  throw Failure(std::move(text), false);
}

struct ValueFree {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using Value = std::unique_ptr<SecretValue, ValueFree>;

}  // namespace

std::optional<std::string> lookup(std::string_view service, std::string_view account) {
  auto attrs = attributes(service, account);
  GError* error = nullptr;
  Value value(secret_password_lookupv_binary_sync(schema(), attrs.get(), nullptr, &error));
  // Checked before the null test, since a null value comes back both on failure and when no item
  // matches.
  if (error) fail(error);
  if (!value) return std::nullopt;
  gsize size = 0;
  const gchar* bytes = secret_value_get(value.get(), &size);
  std::string out(bytes ? bytes : "", bytes ? size : 0);
  if (!utf8(out)) throw Failure("значение ключа не в кодировке UTF-8", false);
  return out;
}

void store(std::string_view service, std::string_view account, std::string_view label, std::string_view value) {
  auto attrs = attributes(service, account);
  std::string title(label);
  // The explicit length spares the value a terminating NUL.
  Value secret(secret_value_new(value.empty() ? "" : value.data(), static_cast<gssize>(value.size()), "text/plain"));
  GError* error = nullptr;
  secret_password_storev_binary_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, title.c_str(), secret.get(),
                                     nullptr, &error);
  if (error) fail(error);
}

void erase(std::string_view service, std::string_view account) {
  auto attrs = attributes(service, account);
  GError* error = nullptr;
  // False without an error means there was nothing to delete.
  secret_password_clearv_sync(schema(), attrs.get(), nullptr, &error);
  if (error) fail(error);
}

}  // namespace tovo::keyring
