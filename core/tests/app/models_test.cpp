// Configured models on the application object: registration with its address, key, name
// and account rules, the three probe questions against a model service on 127.0.0.1 in
// both wire forms, where a model is called, and the book-keeping after each reply.
#include "app/app.h"
#include "provider/provider.h"
#include "support/app.h"
#include "support/events.h"
#include "support/model_service.h"
#include "support/support.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

namespace tovo {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string https_rule =
    "Облачный адрес должен начинаться с https: иначе ключ уйдёт открытым текстом";
const std::string no_key = "Укажите ключ или выберите «Без ключа»";
const std::string empty_answer = "Модель приняла запрос, но вернула пустой ответ";

// ---- A model service ----

// The question a probe request asks, told by what it carries.
enum Question { answering = 1, tooling = 2, seeing = 3 };

Question question_of(const std::string& body) {
  if (body.find("get_time") != std::string::npos) return tooling;
  if (body.find("iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAIAAAD8GO2j") != std::string::npos) return seeing;
  return answering;
}

using Answer = test::ModelService::Answer;
using Script = std::function<Answer(Question)>;

// The service answers both wire forms ("chat/completions" and "v1/messages") with what the
// test's script gives for the question a request asks.
test::ModelService::Script by_question(Script script) {
  return [script](const test::ModelService::Request& r) { return script(question_of(r.body)); };
}

// ---- Answers in the two wire forms ----

enum class Wire { openai, anthropic };

const char* protocol_of(Wire w) { return w == Wire::openai ? "openai" : "anthropic"; }

// The answer's events as one chunk.
std::string whole(Wire w, const test::Streamed& s) {
  std::string out;
  for (const auto& e : w == Wire::openai ? test::openai_stream(s) : test::anthropic_stream(s)) out += e;
  return out;
}

// A complete streamed text answer with a fresh response id and token counts 11 / 3.
std::string text_answer(Wire w, std::string_view text) {
  return whole(w, {.pieces = {std::string(text)}, .id = new_id(), .usage = std::pair{11, 3}});
}

// A complete streamed answer that calls one tool with these arguments (JSON text).
std::string call_answer(Wire w, std::string_view name, std::string_view args) {
  test::StreamedCall call{w == Wire::openai ? "call_1" : "toolu_1", std::string(name), std::string(args)};
  return whole(w, {.calls = {call}, .id = new_id(), .usage = std::pair{11, 3}});
}

Answer refused(int status, httplib::Headers headers = {}) {
  return Answer{status, std::move(headers), {R"({"error":{"message":"нет"}})"}};
}

// A model that does everything right.
Script capable(Wire w) {
  return [w](Question q) {
    switch (q) {
      case answering: return Answer{.chunks = {text_answer(w, "Готово")}};
      case tooling: return Answer{.chunks = {call_answer(w, "get_time", R"({"city":"Москва"})")}};
      case seeing: return Answer{.chunks = {text_answer(w, "Красный")}};
    }
    return Answer{};
  };
}

// ---- The fixture ----

std::string changed(const char* what) { return fmt::format(R"({{"type":"changed","what":"{}"}})", what); }

// One stored usage row: "source|input|output|account".
using Rows = std::vector<std::string>;

class Models : public ::testing::Test, public test::AppFixture {
 protected:
  Models() : AppFixture("tovo-models") {}
  void SetUp() override {
    open();
    service.script(by_question(capable(Wire::openai)));
  }

  // A model of the service in this wire form.
  Model model(const char* kind = "cloud", Wire w = Wire::openai, const char* auth = "bearer") {
    Model m;
    m.kind = kind;
    m.protocol = protocol_of(w);
    m.auth = auth;
    m.base_url = service.base();
    m.model = "test-model";
    return m;
  }

  // add_model, or the whole error text.
  std::string add(const Model& m, std::string_view key, Model* out = nullptr) {
    return test::outcome([&] {
      auto stored = app->add_model(m, key);
      if (out) *out = stored;
    });
  }

  std::optional<std::string> key_of(const std::string& id) { return secrets.get("model:" + id); }

  Rows usage_rows() {
    return app->store.with([](Db& db) {
      return db.all("SELECT source, input, output, account FROM usage ORDER BY at, rowid", {},
                    [](const Row& r) {
                      auto n = [](std::optional<int64_t> v) { return v ? std::to_string(*v) : "-"; };
                      return fmt::format("{}|{}|{}|{}", r.text(0), n(r.opt_int64(1)), n(r.opt_int64(2)),
                                         r.text(3));
                    });
    });
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& m : app->store.models()) out.push_back(m.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  test::ModelService service;
};

// ---- Registration of a working model ----

TEST_F(Models, NewCloudModelIsProbedAndStoredInBothWireForms) {
  struct Case {
    Wire wire;
    const char* auth;
    const char* key_header;
    const char* key_value;
    const char* name;  // an empty name takes the model's, numbered the second time
  } cases[] = {
      {Wire::openai, "bearer", "Authorization", "Bearer sk-1", "test-model"},
      {Wire::anthropic, "x-api-key", "x-api-key", "sk-1", "test-model (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(protocol_of(c.wire));
    service.script(by_question(capable(c.wire)));
    service.forget();
    events.take();
    auto m = model("cloud", c.wire, c.auth);
    Model stored;
    int64_t before = now_ms();
    ASSERT_EQ(add(m, "  sk-1\n", &stored), "ok");

    EXPECT_EQ(stored.id.size(), 32u);
    EXPECT_EQ(key_of(stored.id), "sk-1");  // trimmed before it is kept
    EXPECT_EQ(stored.account, "127.0.0.1 · 0f2c10");
    EXPECT_EQ(stored.caps.chat, true);
    EXPECT_EQ(stored.caps.tools, true);
    EXPECT_EQ(stored.caps.vision, true);
    ASSERT_TRUE(stored.caps.checked_at);
    EXPECT_GE(*stored.caps.checked_at, before);
    auto back = app->store.model(stored.id);
    EXPECT_EQ(json(back), json(stored));
    EXPECT_EQ(back.name, c.name);

    // Three questions, each alone in its conversation, with the system text and the key.
    auto seen = service.seen();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& s : seen) {
      EXPECT_EQ(s.header(c.key_header), c.key_value);
      const auto& messages = s.json["messages"];
      if (c.wire == Wire::openai) {
        EXPECT_EQ(s.path, "/chat/completions");
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0], json({{"role", "system"}, {"content", "Отвечай как можно короче."}}));
        EXPECT_EQ(messages[1]["role"], "user");
      } else {
        EXPECT_EQ(s.path, "/v1/messages");
        EXPECT_EQ(s.json["system"], "Отвечай как можно короче.");
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0]["role"], "user");
      }
    }
    EXPECT_THAT(seen[0].json.dump(), HasSubstr("Ответь одним словом: готово"));
    EXPECT_FALSE(seen[0].json.contains("tools"));
    EXPECT_THAT(seen[1].json.dump(), HasSubstr("Который час в Москве? Вызови инструмент get_time."));
    const auto& tool = seen[1].json["tools"][0];
    auto schema = json::parse(R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})");
    if (c.wire == Wire::openai) {
      EXPECT_EQ(tool["function"]["name"], "get_time");
      EXPECT_EQ(tool["function"]["description"], "Узнать текущее время");
      EXPECT_EQ(tool["function"]["parameters"], schema);
    } else {
      EXPECT_EQ(tool["name"], "get_time");
      EXPECT_EQ(tool["input_schema"], schema);
    }
    EXPECT_THAT(seen[2].json.dump(), HasSubstr("Какого цвета квадрат на картинке? Одно слово."));
    EXPECT_FALSE(seen[2].json.contains("tools"));

    // Every question is booked under the model's account, then the model is announced.
    auto e = events.take();
    EXPECT_THAT(e, ElementsAre(changed("usage"), changed("usage"), changed("usage"), changed("models")));
  }
  EXPECT_THAT(usage_rows(), ElementsAre("check|11|3|127.0.0.1 · 0f2c10", "check|11|3|127.0.0.1 · 0f2c10",
                                        "check|11|3|127.0.0.1 · 0f2c10", "check|11|3|127.0.0.1 · 0f2c10",
                                        "check|11|3|127.0.0.1 · 0f2c10", "check|11|3|127.0.0.1 · 0f2c10"));
}

// ---- Address rules ----

TEST_F(Models, AddressRulesForCloudAndServerModels) {
  auto at = [&](const char* host) { return fmt::format("http://{}:{}", host, service.port()); };
  const std::string local_only = "Включён режим «Только на этом ПК»: запрос к {} не отправлен";
  struct Case {
    const char* kind;
    std::string url;
    bool local_only;
    std::string expected;  // "ok", or the error text
  } cases[] = {
      {"cloud", at("127.0.0.1"), false, "ok"},
      {"cloud", at("localhost"), false, "ok"},
      {"cloud", at("LocalHost"), false, "ok"},
      // The mapped form reaches 127.0.0.1 but is not a loopback host by name.
      {"cloud", at("[::ffff:127.0.0.1]"), false, https_rule},
      {"server", at("[::ffff:127.0.0.1]"), false, "ok"},
      {"cloud", "http://10.1.2.3/v1", false, https_rule},
      {"cloud", "ftp://127.0.0.1/v1", false, "Поддерживаются только адреса http и https: ftp://127.0.0.1/v1"},
      // Local-only mode refuses first, before the https rule is looked at.
      {"cloud", "https://api.example.com/v1", true, fmt::format(fmt::runtime(local_only), "api.example.com")},
      {"cloud", "http://10.1.2.3/v1", true, fmt::format(fmt::runtime(local_only), "10.1.2.3")},
      {"server", at("127.0.0.1"), true, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.kind, c.url, c.local_only));
    app->net->set_local_only(c.local_only);
    auto m = model(c.kind);
    m.id = new_id();
    m.base_url = c.url;
    EXPECT_EQ(add(m, "sk-1"), c.expected);
    EXPECT_EQ(key_of(m.id).has_value(), c.expected == "ok");
  }
  // A refused address asks nothing and keeps no key.
  EXPECT_EQ(service.seen().size(), 5u * 3);
  EXPECT_EQ(app->store.models().size(), 5u);
}

TEST_F(Models, LoopbackIpv6PassesTheHttpsRule) {
  // The service listens on IPv4 only: the rule lets the address pass, the connection fails.
  auto m = model();
  m.base_url = "http://[::1]:9/v1";
  EXPECT_THAT(add(m, "sk-1"), StartsWith("Модель недоступна: "));
}

TEST_F(Models, ModelNameIsRequiredForRemoteKinds) {
  auto m = model("server");
  m.model = "";
  EXPECT_EQ(add(m, "sk-1"), "Выберите модель");
  EXPECT_TRUE(service.seen().empty());
  EXPECT_TRUE(app->store.models().empty());
}

// ---- Key rules and the account ----

TEST_F(Models, KeyRulesAndTheAccountLabel) {
  struct Case {
    const char* name;
    const char* auth;
    std::optional<std::string> earlier;  // kept under the model's name before
    const char* typed;
    std::string expected;
    std::optional<std::string> kept;  // the key afterwards
    const char* account;
    const char* header;  // the Authorization header the service saw
  } cases[] = {
      {"typed key", "bearer", std::nullopt, "sk-1", "ok", "sk-1", "127.0.0.1 · 0f2c10", "Bearer sk-1"},
      {"typed key replaces the stored one", "bearer", "sk-2", " sk-1 ", "ok", "sk-1", "127.0.0.1 · 0f2c10",
       "Bearer sk-1"},
      {"empty key uses the stored one", "bearer", "sk-2", "", "ok", "sk-2", "127.0.0.1 · bbaae8", "Bearer sk-2"},
      {"empty key without a stored one", "bearer", std::nullopt, "", no_key, std::nullopt, "", ""},
      {"blank key is an empty key", "bearer", std::nullopt, " \t\n", no_key, std::nullopt, "", ""},
      {"no key with auth none", "none", std::nullopt, "sk-1", "ok", std::nullopt, "127.0.0.1", "<none>"},
      {"auth none keeps and shows an earlier key", "none", "sk-2", "sk-1", "ok", "sk-2", "127.0.0.1 · bbaae8",
       "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.forget();
    auto m = model();
    m.id = new_id();
    m.auth = c.auth;
    if (c.earlier) secrets.set("model:" + m.id, *c.earlier);
    Model stored;
    ASSERT_EQ(add(m, c.typed, &stored), c.expected);
    EXPECT_EQ(key_of(m.id), c.kept);
    if (c.expected != "ok") {
      EXPECT_TRUE(service.seen().empty());
      EXPECT_THROW(app->store.model(m.id), Error);
      continue;
    }
    EXPECT_EQ(stored.account, c.account);
    auto seen = service.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].header("Authorization"), c.header);
  }
}

TEST_F(Models, ModelsShareAnAccountExactlyWhenHostAndKeyAgree) {
  Model a, b, c, d;
  ASSERT_EQ(add(model(), "sk-1", &a), "ok");
  ASSERT_EQ(add(model(), "sk-1", &b), "ok");
  ASSERT_EQ(add(model(), "sk-2", &c), "ok");
  auto other_host = model();
  other_host.base_url = fmt::format("http://localhost:{}", service.port());
  ASSERT_EQ(add(other_host, "sk-1", &d), "ok");
  EXPECT_EQ(a.account, b.account);
  EXPECT_NE(a.account, c.account);
  EXPECT_EQ(d.account, "localhost · 0f2c10");
}

// ---- Names ----

TEST_F(Models, DuplicateNamesAreNumberedAndARecheckKeepsItsName) {
  auto named = [&](const char* name) {
    auto m = model();
    m.name = name;
    Model stored;
    EXPECT_EQ(add(m, "sk-1", &stored), "ok");
    return stored;
  };
  named("GPT");
  auto second = named("GPT");
  EXPECT_EQ(second.name, "GPT (2)");
  EXPECT_EQ(named("GPT").name, "GPT (3)");

  // Checking the second again under its own id does not rename it.
  Model again;
  ASSERT_EQ(add(second, "", &again), "ok");
  EXPECT_EQ(again.id, second.id);
  EXPECT_EQ(again.name, "GPT (2)");

  // The first free number wins; names are compared byte for byte.
  app->store.remove_model(second.id);
  EXPECT_EQ(named("GPT").name, "GPT (2)");
  EXPECT_EQ(named("GPT").name, "GPT (4)");
  EXPECT_EQ(named("gpt").name, "gpt");
  EXPECT_EQ(named("GPT (2)").name, "GPT (2) (2)");
  EXPECT_THAT(names(), ElementsAre("GPT", "GPT (2)", "GPT (2) (2)", "GPT (3)", "GPT (4)", "gpt"));
}

// ---- Capabilities ----

TEST_F(Models, ToolsAndVisionFollowTheAnswers) {
  struct Case {
    const char* name;
    std::function<Answer(Wire)> second;
    std::function<Answer(Wire)> third;
    bool tools;
    bool vision;
  };
  auto text = [](const char* t) { return [t](Wire w) { return Answer{.chunks = {text_answer(w, t)}}; }; };
  auto call = [](const char* name, const char* args) {
    return [name, args](Wire w) { return Answer{.chunks = {call_answer(w, name, args)}}; };
  };
  auto refuse = [](Wire) { return refused(400); };
  Case cases[] = {
      {"all well", call("get_time", R"({"city":"Москва"})"), text("Красный"), true, true},
      {"answers instead of calling", text("12:00"), text("красный."), false, true},
      {"city is a number", call("get_time", R"({"city":5})"), text("RED"), false, true},
      {"city missing", call("get_time", "{}"), text("Red square"), false, true},
      {"another tool", call("get_date", R"({"city":"Москва"})"), text("Алый"), false, false},
      {"broken arguments", call("get_time", R"({"city":)"), text("синий"), false, false},
      {"tools refused", refuse, text("КРАСНЫЙ"), false, true},
      {"pictures refused", call("get_time", R"({"city":"Москва"})"), refuse, true, false},
      {"blank vision answer", call("get_time", R"({"city":"Москва"})"), text(""), true, false},
  };
  for (auto wire : {Wire::openai, Wire::anthropic}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", protocol_of(wire), c.name));
      service.script(by_question([&](Question q) {
        if (q == tooling) return c.second(wire);
        if (q == seeing) return c.third(wire);
        return Answer{.chunks = {text_answer(wire, "готово")}};
      }));
      auto m = model("server", wire, "none");
      Caps caps;
      ASSERT_EQ(test::outcome([&] { caps = app->probe(m); }), "ok");
      EXPECT_EQ(caps.chat, true);
      EXPECT_EQ(caps.tools, c.tools);
      EXPECT_EQ(caps.vision, c.vision);
    }
  }
}

TEST_F(Models, BlankFirstAnswerFailsAndLeavesNothing) {
  for (auto wire : {Wire::openai, Wire::anthropic}) {
    SCOPED_TRACE(protocol_of(wire));
    service.forget();
    service.script(by_question([wire](Question) { return Answer{.chunks = {text_answer(wire, " \n\t ")}}; }));
    auto m = model("cloud", wire);
    m.id = new_id();
    EXPECT_EQ(add(m, "sk-1"), empty_answer);
    EXPECT_EQ(service.seen().size(), 1u);  // the later questions are not asked
    EXPECT_FALSE(key_of(m.id));
  }
  EXPECT_TRUE(app->store.models().empty());
  EXPECT_EQ(usage_rows().size(), 2u);  // the accepted empty answers still count
}

// ---- Probe failures ----

TEST_F(Models, FailedProbeRemovesANewKeyButKeepsAStoredModel) {
  Model stored;
  ASSERT_EQ(add(model(), "old", &stored), "ok");
  events.take();

  service.script(by_question([](Question) { return refused(401); }));
  auto failed = test::outcome([&] { app->add_model(model(), "sk-1"); });
  EXPECT_EQ(failed, "Провайдер не принял ключ (код 401): нет");

  // Re-checking the stored model: the record stays as it was, the new key stays too.
  auto again = stored;
  again.name = "Другое имя";
  EXPECT_EQ(add(again, "new"), failed);
  EXPECT_EQ(json(app->store.model(stored.id)), json(stored));
  EXPECT_EQ(key_of(stored.id), "new");
  EXPECT_EQ(app->store.models().size(), 1u);
  EXPECT_THAT(events.take(), ElementsAre(changed("usage"), changed("usage")));  // no "models"

  // A new model with a fixed id: its key is gone again.
  auto fresh = model();
  fresh.id = "fresh";
  EXPECT_EQ(add(fresh, "sk-1"), failed);
  EXPECT_FALSE(key_of("fresh"));
}

TEST_F(Models, SubscriptionWithoutItsProgramAndAMissingFileStoreNothing) {
  auto account = model("account");
  account.protocol = "claude";
  EXPECT_EQ(add(account, "sk-1"), "Программа Claude Code не установлена");
  auto file = model("file");
  file.path = (tmp.path / "m.gguf").string();
  file.id = "f1";
  EXPECT_EQ(add(file, "sk-1"), fmt::format("Файл не открывается: {}: No such file or directory", file.path));
  EXPECT_TRUE(app->store.models().empty());
  EXPECT_FALSE(key_of("f1"));
  EXPECT_TRUE(service.seen().empty());
  EXPECT_TRUE(events.take().empty());
}

// ---- Book-keeping of every question ----

TEST_F(Models, EveryQuestionIsBookedAndRefusedOnesKeepTheirReadings) {
  service.script(by_question([](Question q) {
    if (q == tooling)
      return refused(429, {{"x-ratelimit-limit-tokens", "1000"}, {"x-ratelimit-remaining-tokens", "250"}});
    if (q == seeing) return refused(500, {{"anthropic-ratelimit-unified-5h-utilization", "0.4"}});
    return Answer{.chunks = {text_answer(Wire::openai, "готово")}};
  }));
  Model stored;
  ASSERT_EQ(add(model(), "sk-1", &stored), "ok");
  EXPECT_EQ(stored.caps.tools, false);
  EXPECT_EQ(stored.caps.vision, false);
  EXPECT_THAT(events.take(), ElementsAre(changed("usage"), changed("usage"), changed("usage"), changed("models")));
  // Only the accepted answer is counted as usage; the readings of the refused ones are kept.
  EXPECT_THAT(usage_rows(), ElementsAre("check|11|3|127.0.0.1 · 0f2c10"));
  auto quotas = usage::quotas(app->store, stored.account, now_ms());
  ASSERT_EQ(quotas.size(), 2u);
  EXPECT_EQ(quotas[0].quota.window, "5h");
  EXPECT_EQ(quotas[0].quota.used, 40);
  EXPECT_EQ(quotas[1].quota.window, "tokens");
  EXPECT_EQ(quotas[1].quota.used, 75);
}

TEST_F(Models, QuestionPastItsLimitIsCutOffAndBooked) {
  using namespace std::chrono_literals;
  auto hang = Answer{.headers = {{"anthropic-ratelimit-unified-5h-utilization", "0.5"}}, .hang = true};
  auto m = model("server", Wire::openai, "none");
  m.account = "a1";
  // Long enough for the questions that are answered to come back on a loaded machine.
  auto limit = 2s;

  // The first question decides: past the limit the probe fails.
  service.script(by_question([&](Question) { return hang; }));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test::outcome([&] { app->probe(m, limit); }), "Модель не ответила за 2 минуты");
  // Far past a loaded machine's time, and short of the two minutes a probe waits unless told.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  auto quotas = usage::quotas(app->store, "a1", now_ms());
  ASSERT_EQ(quotas.size(), 1u);
  EXPECT_EQ(quotas[0].quota.used, 50);
  EXPECT_THAT(usage_rows(), ElementsAre("check|-|-|a1"));  // the head was accepted
  EXPECT_EQ(service.seen().size(), 1u);

  // A later question past the limit only loses its capability.
  service.script(by_question([&](Question q) {
    if (q == tooling) return hang;
    return capable(Wire::openai)(q);
  }));
  Caps caps;
  ASSERT_EQ(test::outcome([&] { caps = app->probe(m, limit); }), "ok");
  EXPECT_EQ(caps.tools, false);
  EXPECT_EQ(caps.vision, true);
}

// ---- Where a model is called ----

TEST_F(Models, EndpointGivesAddressKeyAndContextSize) {
  secrets.set("model:m1", "sk-1");
  struct Case {
    const char* kind;
    const char* auth;
    const char* id;
    uint64_t ctx;
    std::optional<std::string> key;
    uint64_t expected_ctx;
  } cases[] = {
      {"cloud", "bearer", "m1", 0, "sk-1", 128'000},
      {"cloud", "x-api-key", "m1", 32'000, "sk-1", 32'000},
      {"server", "bearer", "m1", 0, "sk-1", 8'192},
      {"other", "bearer", "m1", 0, "sk-1", 8'192},
      {"server", "bearer", "m2", 0, std::nullopt, 8'192},
      {"cloud", "none", "m1", 0, std::nullopt, 128'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.kind, c.auth, c.id));
    auto m = model(c.kind, Wire::openai, c.auth);
    m.id = c.id;
    m.ctx = c.ctx;
    m.base_url = "https://api.example.com/v1/";
    auto at = app->endpoint(m, {});
    EXPECT_EQ(at.base, "https://api.example.com/v1/");  // unchanged
    EXPECT_EQ(at.key, c.key);
    EXPECT_EQ(at.ctx, c.expected_ctx);
  }
  auto m = model();
  m.base_url = "https://api.example.com/v1";
  app->net->set_local_only(true);
  EXPECT_EQ(test::outcome([&] { app->endpoint(m, {}); }),
            "Включён режим «Только на этом ПК»: запрос к api.example.com не отправлен");
  m.kind = "file";
  m.path = (tmp.path / "none.gguf").string();
  app->store.set_setting("engine_path", "/bin/true");
  EXPECT_EQ(test::outcome([&] { app->endpoint(m, {}); }),
            fmt::format("Файл не открывается: {}: No such file or directory", m.path));
}

// ---- Book-keeping of one reply ----

TEST_F(Models, AccountStoresReadingsCountsAcceptedRepliesAndAnnounces) {
  auto m = model();
  m.id = "m1";
  m.name = "M";
  m.account = "host · abcdef";
  Reply refused_reply;
  refused_reply.quotas = {usage::Quota{"5h", "5 часов", 18'000, 30, std::nullopt}};
  app->account(m, refused_reply, "chat", 1'000);
  EXPECT_TRUE(usage_rows().empty());
  EXPECT_EQ(usage::quotas(app->store, "host · abcdef", now_ms()).size(), 1u);

  Reply ok;
  ok.accepted = true;
  ok.input = 5;
  ok.id = "r1";
  app->account(m, ok, "chat", 2'000);
  app->account(m, ok, "chat", 3'000);  // the same response is counted once
  EXPECT_THAT(usage_rows(), ElementsAre("chat|5|-|host · abcdef"));
  EXPECT_EQ(app->store.with([](Db& db) {
    return db.all("SELECT at FROM usage", {}, [](const Row& r) { return r.int64(0); });
  }), std::vector<int64_t>{2'000});
  EXPECT_THAT(events.take(), ElementsAre(changed("usage"), changed("usage"), changed("usage")));

  // A failing store step is returned and nothing is announced.
  app->store.with([](Db& db) { db.exec("DROP TABLE usage"); });
  EXPECT_THROW(app->account(m, ok, "chat", 4'000), Error);
  EXPECT_TRUE(events.take().empty());
}

}  // namespace
}  // namespace tovo
