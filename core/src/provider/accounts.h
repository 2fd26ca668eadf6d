// What the two agent programs say about their subscription accounts: whether and as whom
// they are signed in, their browser sign-in, the models they offer, and the stored models
// made of those. Every call blocks while it asks a program; the sign-in goes on in a
// thread of its own after login() returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/config.h"
#include "usage/account.h"

namespace tovo::account {

// How long a status question, the initialize answer of Claude Code, and a whole sign-in
// may take.
inline constexpr std::chrono::milliseconds status_limit{20'000};
inline constexpr std::chrono::milliseconds models_limit{40'000};
inline constexpr std::chrono::milliseconds login_limit{600'000};

// Bytes of Claude Code's standard error kept during a sign-in: the last ones, since its
// last line is quoted.
inline constexpr size_t error_tail = 4000;

// (e-mail, plan) of the signed-in account; an empty e-mail when nobody is signed in (or
// Claude Code is signed in with an API key). Throws "Claude Code не ответил" after
// `limit`, "Ответ Claude Code не разобран. Обновите его" with the parse error, the
// program's start error, Codex's errors.
std::pair<std::string, std::string> status(App& app, std::string_view id,
                                           std::chrono::milliseconds limit = status_limit);

// One account as the sign-in panel shows it.
struct Account {
  std::string id;
  std::string name;
  bool installed = false;
  bool logged_in = false;
  std::string email;
  std::string plan;
  bool pending = false;
  std::string url;
  std::string error;
  uint64_t connected = 0;
};
void to_json(nlohmann::json& j, const Account& a);

// Both accounts, "claude" first. The status of an installed account without a pending
// sign-in is asked; every failure goes into the record's error. Never fails.
std::vector<Account> all(App& app);

// Starts the browser sign-in of the account, after abandoning any running one: Codex gives
// the page at once ({open true, url}); Claude Code prints it later into the account's url
// ({open false, ""}). The sign-in ends after `limit` with "Вход не завершён за 10 минут".
nlohmann::json login(const std::shared_ptr<App>& app, std::string_view id,
                     std::chrono::milliseconds limit = login_limit);

// Hands a code pasted from the sign-in page to the running Claude Code sign-in. Throws
// "Вставьте код со страницы входа" for a blank code or one with a line break, "Вход уже
// закончился" when no sign-in takes codes.
void code(App& app, std::string_view code);

// A model the account offers.
struct Offered {
  std::string model;
  std::string name;
  std::vector<std::string> efforts;
  bool main = false;
};
void to_json(nlohmann::json& j, const Offered& r);

// The models the account's program offers, in its order. Throws for an unknown id,
// local-only mode, "Провайдер не назвал ни одной модели. Обновите его программу", and the
// program's errors ("Claude Code не ответил" after `limit`).
std::vector<Offered> models(App& app, std::string_view id,
                            std::chrono::milliseconds limit = models_limit);

// Stores the chosen offered models as the account's models after one probe, with Codex's
// rate-limit readings; announces "models" and "usage". Throws "Сначала войдите в {}",
// "Выберите хотя бы одну модель", the probe's and the program's errors; a later store
// failure is thrown after announcing what was saved.
std::vector<Model> connect(App& app, std::string_view id, const std::vector<std::string>& wanted);

// Deletes the account's models (their chats keep no model) and signs Codex out unless
// TOVO_CODEX_HOME is set; Claude Code stays signed in. Announces "models" and "accounts",
// also before throwing a failed sign-out.
void remove(App& app, std::string_view id);

}  // namespace tovo::account
