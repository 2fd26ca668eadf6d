/*
 * Asks the Claude Code and Codex programs about their subscription accounts and turns the models
 * they offer into stored models. The status and model questions pick one program by account id and
 * bring its answer into a common shape, which the panel list and the connecting step build on.
 * Connecting goes from sign-in status to offered models to one probe, and only after that writes
 * the first model. A stored model belongs to an account when its kind is "account" and its
 * protocol equals the account id; reuse, counting and removal rest on that pair.
 */
#include "provider/accounts.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "app/app.h"
#include "base/record.h"
#include "provider/agent.h"
#include "provider/driver.h"

namespace tovo::account {

using nlohmann::json;

namespace {

using record::member;
using record::text_member;

// Claude Code's authMethod for a sign-in with a Claude subscription through the browser.
constexpr std::string_view claude_web = "claude.ai";

// Most bytes of the status answer read: a few hundred are expected.
constexpr size_t status_bytes = 1024 * 1024;

// Stands in for a missing e-mail, because callers take an empty e-mail to mean that nobody is
// signed in.
constexpr std::string_view no_email = "аккаунт без почты";

// Judges by the printed JSON alone; the exit status of the program is not looked at.
std::pair<std::string, std::string> claude_status(App& app, std::chrono::milliseconds limit) {
  auto cmd = command(app, "claude");
  cmd.argv.emplace_back("auth");
  cmd.argv.emplace_back("status");
  cmd.input.reset();
  cmd.time_limit = limit;
  cmd.output_limit = status_bytes;
  auto result = proc::run(cmd);
  if (result.timed_out) throw Error("Claude Code не ответил");
  json answer;
  try {
    record::Text text(result.out);
    answer = text.any();
    text.end();
  } catch (const record::Failure& f) {
    throw Error("Ответ Claude Code не разобран. Обновите его", f.text());
  }
  // Both members must match exactly: a missing "loggedIn", or the text "true" in place of the
  // boolean, counts as not signed in.
  if (member(answer, "loggedIn") != true || member(answer, "authMethod") != claude_web)
    return {};
  return {text_member(answer, "email", no_email), text_member(answer, "subscriptionType")};
}

// A null account is how Codex tells that nobody is signed in; an account without an e-mail is
// still a signed-in one and gets the placeholder.
std::pair<std::string, std::string> codex_status(App& app) {
  auto codex = agent::Codex::open(app);
  auto result = codex.call("account/read", {{"refreshToken", false}});
  const auto& account = member(result, "account");
  if (account.is_null()) return {};
  return {text_member(account, "email", no_email), text_member(account, "planType")};
}

// The effort names of an offered model: texts, or objects naming a reasoningEffort.
std::vector<std::string> efforts(const json& list) {
  // Entries of another shape are passed over: ["low", {"reasoningEffort": "high"}, 3] gives low
  // and high. A value that is not an array gives no efforts.
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (e.is_string())
      out.push_back(e.get<std::string>());
    else if (const auto& r = member(e, "reasoningEffort"); r.is_string())
      out.push_back(r.get<std::string>());
  }
  return out;
}

// Keeps Codex's order and leaves out what it marks hidden. An entry without a display name is
// shown under its model name, and each one counts as main.
std::vector<Offered> codex_models(App& app) {
  auto codex = agent::Codex::open(app);
  auto result = codex.call("model/list", json::object());
  std::vector<Offered> out;
  const auto& data = member(result, "data");
  if (!data.is_array()) return out;
  for (const auto& e : data) {
    if (member(e, "hidden") == true) continue;
    auto model = text_member(e, "model");
    out.push_back({model, text_member(e, "displayName", model),
                   efforts(member(e, "supportedReasoningEfforts")), true});
  }
  return out;
}

// Several entries may resolve to one model, so the list is keyed by the resolved id and the first
// entry wins. With "opus" resolving to "claude-x" and a later entry "claude-x", one model
// "claude-x" remains, named and marked by the "opus" entry.
std::vector<Offered> claude_offered(App& app, std::chrono::milliseconds limit) {
  auto list = agent::claude_models(app, limit);
  std::vector<Offered> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    auto value = text_member(e, "value");
    auto id = text_member(e, "resolvedModel", value);
    // The "default" entry is dropped by its value, before the duplicate test, so it cannot take
    // the place of the named entry for the same model.
    if (id.empty() || value == "default") continue;
    if (std::any_of(out.begin(), out.end(), [&](const Offered& o) { return o.model == id; }))
      continue;
    // Main is decided by the offered value, not by the resolved id: a short alias such as "opus"
    // is main, a full "claude-..." value is not.
    out.push_back({id, text_member(e, "displayName", id),
                   efforts(member(e, "supportedEffortLevels")), !value.starts_with("claude-")});
  }
  return out;
}

bool offers(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::pair<std::string, std::string> status(App& app, std::string_view id,
                                           std::chrono::milliseconds limit) {
  // Called for its throw on an unknown id; without it every id other than "claude" would be put to
  // Codex.
  title(id);
  if (id == "claude") return claude_status(app, limit);
  // The limit does not reach Codex, whose calls keep the time limit set when it is opened.
  return codex_status(app);
}

// nlohmann finds this by argument-dependent lookup, so it has to stay in the namespace of Account.
void to_json(json& j, const Account& a) {
  j = json{{"id", a.id},         {"name", a.name},       {"installed", a.installed},
           {"logged_in", a.logged_in}, {"email", a.email}, {"plan", a.plan},
           {"pending", a.pending}, {"url", a.url},         {"error", a.error},
           {"connected", a.connected}};
}

std::vector<Account> all(App& app) {
  std::vector<Model> stored;
  try {
    stored = app.store.models();
  } catch (...) {
    // Without the list every account shows no connected models.
  }
  std::vector<Account> out;
  for (std::string id : {"claude", "codex"}) {
    Account a;
    a.id = id;
    a.name = title(id);
    a.installed = binary(app, id).has_value();
    // The comparison adds 1 or 0, so this counts the stored models of this account.
    for (const auto& m : stored) a.connected += m.kind == "account" && m.protocol == id;
    app.login.with([&](const std::optional<Login>& login) {
      if (!login || login->kind != id) return;
      a.pending = login->pending;
      a.url = login->url;
      a.error = login->error;
    });
    // During a pending sign-in the program is not asked, and the account shows the sign-in's page
    // and error instead.
    if (a.installed && !a.pending) {
      try {
        std::tie(a.email, a.plan) = status(app, id);
        a.logged_in = !a.email.empty();
      } catch (const std::exception& e) {
        // A failed question replaces an error left by the last sign-in, while a plain "not signed
        // in" answer leaves that error standing.
        a.error = error_text(e);
      }
    }
    // An error of an earlier sign-in attempt no longer matters once the account is signed in.
    if (a.logged_in) a.error.clear();
    out.push_back(std::move(a));
  }
  return out;
}

void to_json(json& j, const Offered& r) {
  j = json{{"model", r.model}, {"name", r.name}, {"efforts", r.efforts}, {"main", r.main}};
}

std::vector<Offered> models(App& app, std::string_view id, std::chrono::milliseconds limit) {
  title(id);
  // Comes before either program is started, so local-only mode launches nothing.
  online(app.net->local_only());
  auto out = id == "codex" ? codex_models(app) : claude_offered(app, limit);
  if (out.empty()) throw Error("Провайдер не назвал ни одной модели. Обновите его программу");
  return out;
}

std::vector<Model> connect(App& app, std::string_view id, const std::vector<std::string>& wanted) {
  auto name = title(id);
  online(app.net->local_only());
  auto email = status(app, id).first;
  if (email.empty()) throw Error(fmt::format("Сначала войдите в {}", name));
  std::vector<Offered> kept;
  // The result follows the program's order, not that of the wanted list; wanted names that are not
  // offered, and repeated ones, have no effect.
  for (auto& o : models(app, id))
    if (offers(wanted, o.model)) kept.push_back(std::move(o));
  if (kept.empty()) throw Error("Выберите хотя бы одну модель");
  auto stored = app.store.models();

  // Makes the model to store from an offered one. A model stored earlier keeps its id, so chats
  // that point to it still find it, and its name. Its effort is kept only while the program still
  // offers it: a stored "high" against the offered low and medium becomes empty.
  auto build = [&](const Offered& o) {
    auto found = std::find_if(stored.begin(), stored.end(), [&](const Model& m) {
      return m.kind == "account" && m.protocol == id && m.model == o.model;
    });
    bool reuse = found != stored.end();
    Model m;
    m.id = reuse ? found->id : new_id();
    m.name = reuse ? found->name : o.name;
    m.kind = "account";
    m.protocol = std::string(id);
    m.auth = "browser";
    m.model = o.model;
    m.account = fmt::format("{} · {}", name, email);
    m.effort = reuse && offers(o.efforts, found->effort) ? found->effort : "";
    m.efforts = o.efforts;
    return m;
  };

  // The cheapest model tells as well as any whether the account can answer.
  static constexpr std::string_view small[] = {"haiku", "luna", "mini"};
  // Takes the first chosen model whose id contains one of these words; when none does, the first
  // chosen model is probed.
  auto probe = std::find_if(kept.begin(), kept.end(), [](const Offered& o) {
    return std::any_of(std::begin(small), std::end(small),
                       [&](std::string_view w) { return o.model.find(w) != std::string::npos; });
  });
  // One probe speaks for the account: its capabilities are written to every model saved below.
  auto caps = agent::check(app, build(probe == kept.end() ? kept.front() : *probe));

  std::vector<Model> saved;
  bool quotas = false;
  try {
    for (const auto& o : kept) {
      auto m = build(o);
      m.caps = Caps{caps.chat, caps.tools, caps.vision, now_ms()};
      try {
        // The list is read anew for each model, so that names saved earlier in this loop count as
        // taken too. A model's own record is excluded by id, otherwise saving it again would add
        // the account title to its name.
        auto now = app.store.models();
        if (std::any_of(now.begin(), now.end(),
                        [&](const Model& s) { return s.id != m.id && s.name == m.name; }))
          m.name = fmt::format("{} ({})", m.name, name);
      } catch (...) {
        // Without the list the name stays as offered.
      }
      app.store.save_model(m);
      saved.push_back(std::move(m));
    }
    if (id == "codex") {
      std::optional<json> limits;
      try {
        auto codex = agent::Codex::open(app);
        limits = codex.call("account/rateLimits/read", json::object());
      } catch (...) {
        // Without readings the models work all the same.
      }
      if (limits) {
        // Outside the inner try on purpose of effect: a silent Codex is tolerated, but a store
        // failure here reaches the outer handler. The front element exists, since at least one
        // model was chosen and a failed save would have left the loop.
        usage::save_quotas(app.store, saved.front().account,
                           agent::codex_quotas(member(*limits, "rateLimits")), now_ms());
        quotas = true;
      }
    }
  } catch (...) {
    // What was saved stays saved: the page must see it.
    if (!saved.empty()) app.changed("models");
    // Announced only when the readings were written before the failure.
    if (quotas) app.changed("usage");
    throw;
  }
  app.changed("models");
  // Holds without Codex readings too, because the probe books its own usage.
  app.changed("usage");
  return saved;
}

void remove(App& app, std::string_view id) {
  title(id);
  bool touched = false;
  try {
    for (const auto& m : app.store.models()) {
      if (m.kind != "account" || m.protocol != id) continue;
      app.store.run("DELETE FROM models WHERE id=?1", {Param(m.id)});
      // Set between the two statements, so that a failure while detaching the chats still
      // announces the deleted model.
      touched = true;
      app.store.run("UPDATE chats SET model_id=NULL WHERE model_id=?1", {Param(m.id)});
    }
    // From here a failure is announced even when the account had no models, since the sign-out may
    // have been tried.
    touched = true;
    if (id == "codex" && !std::getenv("TOVO_CODEX_HOME")) {
      auto codex = agent::Codex::open(app);
      codex.call("account/logout", json::object());
    }
  } catch (...) {
    // The removals made stay made: the page must see them.
    if (touched) {
      app.changed("models");
      app.changed("accounts");
    }
    throw;
  }
  app.changed("models");
  app.changed("accounts");
}

}  // namespace tovo::account
