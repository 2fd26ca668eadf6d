// The command interface: dispatch by name, the argument readers, the blocking pool, result
// shapes, and many calls at once.
#include "api/api.h"
#include "support/app.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "mcp/mcp.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;

// Fixture for the command tests. Each test gets a freshly opened app before its body runs. Tests
// act through call(), which goes by method name as the interface does, and use app->store or
// app->net directly to prepare state or to check what a call left behind. events.take() hands over
// the announcements gathered since the previous take, so a test can tie events to one call.
class ApiTest : public ::testing::Test, public test::AppFixture {
 protected:
  ApiTest() : AppFixture("tovo-api") {}
  void SetUp() override { open(); }

  // The error text of a call that must fail.
  std::string fails(std::string_view method, const json& args = json::object()) {
    try {
      call(method, args);
    } catch (const std::exception& e) {
      // error_text joins an error with its cause as "text: cause", while what() alone would give
      // just the outer text. Expected strings in the tests are written in the joined form.
      return error_text(e);
    }
    // Not a fatal failure: the empty string goes back to the caller, whose own comparison then
    // usually fails too, and the test carries on with its next row.
    ADD_FAILURE() << method << " succeeded";
    return {};
  }
  // Writes the project and the chat straight into the store. This announces nothing, so
  // events.take() in a test shows just what the calls under test emitted.
  Chat add_chat() {
    auto project = app->store.add_project("p", (tmp.path / "p").string());
    return app->store.add_chat(project.id, std::nullopt, "main", "Задача", "", std::nullopt,
                               "hux");
  }
};

// ---- Dispatch ----

TEST_F(ApiTest, EveryMethodNameDispatches) {
  // Methods that fetch (the engine offer from its release host) stop at the local-only check
  // instead of leaving this machine.
  app->net->set_local_only(true);
  // A name listed twice would collapse in the set and bring its size under 73. Adding or removing
  // a method means changing this number.
  std::set<std::string_view> unique(api::methods.begin(), api::methods.end());
  EXPECT_EQ(unique.size(), 73u);
  for (auto name : api::methods) {
    SCOPED_TRACE(name);
    // The bounds are tight: "send" has 4 characters and "harness_preview" has 15. A new name
    // outside them needs the bounds moved as well.
    EXPECT_GE(name.size(), 4u);
    EXPECT_LE(name.size(), 15u);
    try {
      // No arguments are given, so many methods fail here on a missing parameter or an unknown id.
      // That is fine: any error other than the unknown-method text shows that the name reached its
      // handler.
      call(name);
    } catch (const std::exception& e) {
      EXPECT_THAT(error_text(e), ::testing::Not(::testing::HasSubstr("Неизвестный метод")));
    }
  }
}

TEST_F(ApiTest, UnknownNamesFailWithTheNameAsReceived) {
  // Matching is exact, so a capital letter or a trailing space makes a name unknown. The message
  // repeats the name untouched, which is why the empty name leaves a text ending in a space. The
  // last row is 19 characters, longer than any listed method.
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {{"State", "Неизвестный метод State"},
               {"state ", "Неизвестный метод state "},
               {"", "Неизвестный метод "},
               {"chat_new_extra_long", "Неизвестный метод chat_new_extra_long"}};
  for (const auto& c : cases) EXPECT_EQ(fails(c.name), c.error);
}

// ---- Argument readers ----

TEST_F(ApiTest, StrictArgumentsFailBeforeAnyAction) {
  // A real chat is needed: with an existing id, a call that acted before reading all its arguments
  // would leave a mark that the checks after the loop can see.
  auto chat = add_chat();
  // A missing key reads as null, hence "invalid type: null" where the argument was simply not
  // given. Arguments that are not an object, like the array passed to local_only, count as having
  // no keys. There is no conversion between types: the text "true" and the number 1 are both
  // refused as booleans.
  struct Case {
    const char* method;
    json args;
    const char* error;
  } cases[] = {
      {"chats_pin", {{"ids", {chat.id}}}, "Параметр on: invalid type: null, expected a boolean"},
      {"chats_pin", {{"on", true}}, "Параметр ids: invalid type: null, expected a sequence"},
      {"chats_unread",
       {{"ids", {1}}, {"on", true}},
       "Параметр ids: invalid type: integer `1`, expected a string"},
      {"chats_unread",
       {{"ids", {chat.id}}, {"on", "true"}},
       "Параметр on: invalid type: string \"true\", expected a boolean"},
      {"send",
       {{"id", chat.id}, {"files", "a.png"}},
       "Параметр files: invalid type: string \"a.png\", expected a sequence"},
      {"local_only", json::array(), "Параметр on: invalid type: null, expected a boolean"},
      {"approve", {{"op", "x"}, {"allow", 1}}, "Параметр allow: invalid type: integer `1`, expected a boolean"},
      {"import_run", {{"keys", "k"}}, "Параметр keys: invalid type: string \"k\", expected a sequence"},
      {"harness_save", {{"harness", 5}}, "Параметр harness: invalid type: integer `5`, expected struct Saved"},
      {"harness_preview", json::object(), "Параметр harness: invalid type: null, expected struct Saved"},
  };
  for (const auto& c : cases) {
    // Several rows share a method, so the trace prints the arguments to tell a failing row from
    // its neighbours.
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(fails(c.method, c.args), c.error);
  }
  // None of the refused calls may have had an effect: the chat is still read, the mode is still
  // off and nothing was announced.
  EXPECT_FALSE(app->store.chat(chat.id).unread);
  EXPECT_FALSE(app->net->local_only());
  EXPECT_TRUE(events.take().empty());
}

TEST_F(ApiTest, MistypedTextReadsAsEmpty) {
  // An array, null, a number in place of the id and a bare number all read as the id "". The
  // lookup then finds no chat, so the caller sees the ordinary "not found" text and not a
  // parameter error.
  for (json args : {json::array(), json(), json{{"id", 5}}, json(7)}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(fails("chat", args), "Чат не найден");
  }
}

TEST(Readers, LenientReadersNeverFail) {
  // One object with a value of each awkward type, shared by the checks below. These readers fall
  // back to a default where api::arg would throw.
  json args = {{"s", "x"}, {"n", 5}, {"t", true}, {"ts", "true"}, {"one", 1}, {"z", nullptr}};
  EXPECT_EQ(api::text(args, "s"), "x");
  EXPECT_EQ(api::text(args, "n"), "");
  EXPECT_EQ(api::text(args, "missing"), "");
  // Keys are looked up in objects only: "0" does not pick the first element of an array.
  EXPECT_EQ(api::text(json::array({"x"}), "0"), "");
  EXPECT_TRUE(api::flag(args, "t"));
  // Only a JSON true counts as set. The text "true", the number 1, null, a missing key and other
  // text all read as false.
  for (auto key : {"ts", "one", "z", "missing", "s"}) EXPECT_FALSE(api::flag(args, key)) << key;
  EXPECT_EQ(api::opt_text(args, "s"), "x");
  // Where text() gives "", opt_text() gives no value at all, so a caller can tell an absent or
  // mistyped argument from a text that was sent.
  EXPECT_FALSE(api::opt_text(args, "n"));
  EXPECT_FALSE(api::opt_text(args, "z"));
}

TEST(Readers, OptionalListsAcceptNullAndMissing) {
  using Files = std::optional<std::vector<Attached>>;
  // An optional list treats a missing key and an explicit null alike. A required list, such as ids
  // in chats_pin, fails on both.
  EXPECT_FALSE(api::arg<Files>(json::object(), "files"));
  EXPECT_FALSE(api::arg<Files>(json{{"files", nullptr}}, "files"));
  // The extra pair of braces makes "files" a list holding one object. With one pair fewer,
  // nlohmann::json would build the object itself and the reader would refuse it as not a sequence.
  auto files = api::arg<Files>(
      json{{"files", {{{"id", "a.png"}, {"name", "a"}, {"kind", "image"}, {"size", 3}}}}},
      "files");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].id, "a.png");
  using Keys = std::optional<std::vector<std::string>>;
  EXPECT_FALSE(api::arg<Keys>(json::object(), "keys"));
  EXPECT_EQ(api::arg<Keys>(json{{"keys", {"a"}}}, "keys"), std::vector<std::string>{"a"});
}

TEST(Readers, RecordReadersGiveTheirOwnText) {
  try {
    // The record has a name and nothing else, so reading stops at a missing field. The error must
    // still carry the parameter's name in front.
    api::arg<Project>(json{{"project", {{"name", "x"}}}}, "project");
    FAIL();
  } catch (const Error& e) {
    // rfind with position 0 can match only at the very start, so this is a prefix test. The rest
    // of the message, which names the field, is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Параметр project: missing field", 0), 0u) << e.what();
  }
}

TEST(Readers, SavedHarnessIsTrimmedButIdAndPathAreNot) {
  // Trimming covers Unicode spaces as well: U+00A0 before the name and U+3000 after the
  // instructions go along with the tab and the line break. The id and the path stay as sent, since
  // a folder name may itself begin or end with a space. The unknown key "extra" is ignored.
  auto saved = api::harness_from(json{{"harness",
                                       {{"id", " x "},
                                        {"name", "\u00a0 Моя \n"},
                                        {"path", " /p "},
                                        {"instructions", "\t делай \u3000"},
                                        {"extra", 1}}}});
  EXPECT_EQ(saved.id, " x ");
  EXPECT_EQ(saved.name, "Моя");
  EXPECT_EQ(saved.path, " /p ");
  EXPECT_EQ(saved.instructions, "делай");
}

TEST_F(ApiTest, SendReadsMissingOrNullFilesAsNone) {
  // The chat exists, so the call gets past the id. It still fails further on, and the test only
  // requires that the failure is not about a parameter.
  auto chat = add_chat();
  // Both reach the send itself (not the argument reader).
  for (json args : {json{{"id", chat.id}}, json{{"id", chat.id}, {"files", nullptr}}})
    EXPECT_THAT(fails("send", args), ::testing::Not(::testing::HasSubstr("Параметр")));
}

// ---- Blocking pool ----

TEST_F(ApiTest, BlockingBodyResultAndErrorsComeBack) {
  // The body's return value passes through unchanged to the waiting caller.
  EXPECT_EQ(api::blocking(*app, [] { return json(42); }), 42);
  try {
    // An Error thrown inside the body is thrown again in the caller with the same text, so
    // blocking methods can report to the user just as direct ones do.
    api::blocking(*app, []() -> json { throw Error("Проект не найден"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Проект не найден");
  }
  try {
    // The cause travels along with the error. Were it dropped on the way, the joined text would
    // end before ": exit 128".
    api::blocking(*app, []() -> json { throw Error("Git не показал изменения", Error("exit 128")); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(error_text(e), "Git не показал изменения: exit 128");
  }
  try {
    // An exception of another type arrives as an Error with a fixed prefix and the original text.
    // The catch below names Error, so an unconverted std::out_of_range would escape it and fail
    // the test.
    api::blocking(*app, []() -> json { throw std::out_of_range("index 7"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Фоновая работа прервалась: index 7");
  }
}

TEST_F(ApiTest, BlockingMethodReturnsItsBodysError) {
  // This error is thrown within the method's body and must come out of call() as it is, without
  // the prefix for interrupted background work.
  EXPECT_EQ(fails("files", {{"project", "nope"}}), "Проект не найден");
  // A repository whose configuration git refuses to diff with.
  auto folder = tmp.path / "repo";
  fs::create_directories(folder);
  // diff.noprefix is a boolean setting, so git gives up on "nope" when it is about to diff. The
  // folder remains a repository otherwise, which lets the listing and the diff be told apart.
  auto init = "cd '" + folder.string() + "' && git init -q . && git config diff.noprefix nope";
  // Fatal on purpose: without a prepared repository the checks below would say nothing about the
  // method.
  ASSERT_EQ(std::system(init.c_str()), 0);
  auto project = app->store.add_project("p", folder.string());
  // Listing files still works in this folder and finds no match for "x". The failure on the next
  // line therefore comes from the diff and not from the project or its path.
  EXPECT_EQ(call("files", {{"project", project.id}, {"q", "x"}}), json::array());
  EXPECT_EQ(fails("changes", {{"project", project.id}}), "Git не показал изменения");
}

TEST_F(ApiTest, ModelEffortTakesOnlyTheModelsOwnDepths) {
  Model m;
  m.id = "m1";
  m.name = "Модель";
  m.kind = "cloud";
  m.protocol = "openai";
  m.auth = "bearer";
  m.model = "gpt";
  // The depths this model offers. They decide which values model_effort accepts, and the
  // comparison is by exact text.
  m.efforts = {"low", "high"};
  app->store.save_model(m);
  // The rows run in order on one stored model, so "stored" depends on the rows before. "high" is
  // saved; "max" and "HIGH" are refused and leave "high" in place; "" then replaces it although
  // the model's list does not contain it.
  struct Case {
    const char* effort;
    const char* error;  // empty: accepted
    const char* stored;
  } cases[] = {
      {"high", "", "high"},
      {"max", "Такой глубины у модели нет", "high"},
      {"HIGH", "Такой глубины у модели нет", "high"},
      {"", "", ""},  // the provider's default is always there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.effort);
    json args = {{"id", m.id}, {"effort", c.effort}};
    // Tests the first character of the text, which is the terminating zero for "". Rows without an
    // error must return null.
    if (*c.error)
      EXPECT_EQ(fails("model_effort", args), c.error);
    else
      EXPECT_EQ(call("model_effort", args), nullptr);
    EXPECT_EQ(app->store.model(m.id).effort, c.stored);
  }
  // The model must exist before its depths can matter, so an unknown id gets its own message, not
  // the one about depths.
  EXPECT_EQ(fails("model_effort", {{"id", "nope"}, {"effort", "low"}}),
            "Модель не найдена, выберите другую");
}

// ---- Results ----

TEST_F(ApiTest, StateOfAFreshDatabase) {
  auto state = call("state");
  std::vector<std::string> keys;
  // nlohmann::json walks an object in key order, so the expected list is alphabetical. A new field
  // of the state has to be inserted at its sorted place.
  for (auto& [k, v] : state.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("chats", "engine", "engine_path", "gateway", "harness",
                                "harnesses", "links", "local_only", "models", "os", "projects",
                                "running", "sandbox", "settings", "update"));
  EXPECT_EQ(state["chats"], json::array());
  EXPECT_EQ(state["projects"], json::array());
  EXPECT_EQ(state["models"], json::array());
  EXPECT_EQ(state["links"], json::array());
  EXPECT_EQ(state["running"], json::array());
  EXPECT_EQ(state["harness"], "hux");
  EXPECT_EQ(state["local_only"], false);
  EXPECT_EQ(state["gateway"], nullptr);
  EXPECT_EQ(state["os"], "linux");
  // Comparing the dumped text pins the whole object: a field that is added, renamed or given
  // another type fails here, which single lookups would miss.
  EXPECT_EQ(state["engine"].dump(), R"({"ctx":0,"memory":0,"model_id":null,"phase":""})");
  EXPECT_EQ(state["update"].dump(),
            R"({"current":"0.2.0","error":"","notes":"","notice":"","phase":"off","version":""})");
  // The ten settings are listed even when nothing is stored. An unset one is null, which differs
  // from one stored as "".
  ASSERT_EQ(state["settings"].size(), 10u);
  for (auto& [k, v] : state["settings"].items()) EXPECT_TRUE(v.is_null()) << k;
  // The two built-in harnesses frame the list: "hux" comes first and "none" last. Harnesses saved
  // by the user appear between them.
  ASSERT_EQ(state["harnesses"].size(), 2u);
  EXPECT_EQ(state["harnesses"][0]["id"], "hux");
  EXPECT_EQ(state["harnesses"][1]["id"], "none");
  EXPECT_EQ(state["harnesses"][1]["name"], "Без обвязки");
}

TEST_F(ApiTest, SettingAcceptsOnlyInterfaceKeys) {
  // These keys may exist in the store, but this method must not write them. The harness and the
  // local-only mode have methods of their own, and local_only does more than store a value: it
  // also stops runs and drops clients.
  for (auto key : {"harness", "local_only", "engine_pid", ""})
    EXPECT_EQ(fails("setting", {{"key", key}, {"value", "1"}}), "Такой настройки нет") << key;
  // A missing value reads as "" and is stored as such. It does not remove the setting.
  EXPECT_EQ(call("setting", {{"key", "theme"}}), nullptr);
  EXPECT_EQ(app->store.setting("theme"), "");
  EXPECT_FALSE(app->store.setting("harness"));
  // One event for one accepted call: the four refused ones announced nothing.
  EXPECT_THAT(events.take(), ElementsAre(R"({"type":"changed","what":"settings"})"));
}

TEST_F(ApiTest, ActiveChatSettingClearsUnread) {
  auto chat = add_chat();
  // Plain SQL sets the mark without an announcement, so the events checked below come from the
  // call alone.
  app->store.run("UPDATE chats SET unread=1 WHERE id=?1", {chat.id});
  call("setting", {{"key", "active_chat"}, {"value", chat.id}});
  EXPECT_FALSE(app->store.chat(chat.id).unread);
  // The chat list changed because the mark was cleared, and it is announced ahead of the setting
  // itself.
  EXPECT_THAT(events.take(), ElementsAre(R"({"type":"changed","what":"chats"})",
                                         R"({"type":"changed","what":"settings"})"));
  // An id without a chat is not an error. There is no mark to clear, so the "chats" event is left
  // out.
  call("setting", {{"key", "active_chat"}, {"value", "missing"}});
  EXPECT_THAT(events.take(), ElementsAre(R"({"type":"changed","what":"settings"})"));
}

TEST_F(ApiTest, LocalOnlyStopsRunsDropsClientsAndAnnounces) {
  // Copies of a std::stop_source share one stop state, so the test can see through its own object
  // whether the claimed run was told to stop.
  std::stop_source run;
  ASSERT_TRUE(app->runs.claim("r", "c", run));
  // A null client will do, since the test only looks at how many clients are kept.
  app->clients.put("l", nullptr);
  // Switching the mode on has to cut what is already in use as well as new requests: the run is
  // asked to stop and the open client is dropped. Both lists that depend on the mode are
  // announced.
  EXPECT_EQ(call("local_only", {{"on", true}}), nullptr);
  EXPECT_TRUE(app->net->local_only());
  EXPECT_EQ(app->store.setting("local_only"), "1");
  EXPECT_TRUE(run.stop_requested());
  EXPECT_EQ(app->clients.size(), 0u);
  EXPECT_THAT(events.take(), ElementsAre(R"({"type":"changed","what":"models"})",
                                         R"({"type":"changed","what":"links"})"));
  // Switching off stores "0" and keeps the key, so afterwards the store tells "turned off" from
  // "never set".
  call("local_only", {{"on", false}});
  EXPECT_EQ(app->store.setting("local_only"), "0");
  EXPECT_FALSE(app->net->local_only());
}

TEST_F(ApiTest, HarnessMethods) {
  // The name is trimmed before it is checked, so one made of spaces counts as empty.
  EXPECT_EQ(fails("harness_save", {{"harness", {{"name", "  "}}}}), "Назовите обвязку");
  // The preview returns the same complaint in its "error" field where saving fails. A form can
  // therefore show it while the user is still typing.
  auto preview = call("harness_preview", {{"harness", {{"name", " "}}}});
  EXPECT_EQ(preview["error"], "Назовите обвязку");
  // "none" is built in. A record sent with its id is refused even though its other fields are
  // valid.
  EXPECT_EQ(fails("harness_save", {{"harness", {{"id", "none"}, {"name", "x"}, {"instructions", "y"}}}}),
            "Эту запись изменить нельзя");
  // Without an id the harness is a new one: the method makes up an id of 32 characters and returns
  // it, and the later calls use it.
  auto id = call("harness_save", {{"harness", {{"name", "Моя"}, {"instructions", "делай"}}}});
  ASSERT_TRUE(id.is_string());
  EXPECT_EQ(id.get<std::string>().size(), 32u);
  call("harness_default", {{"id", id}});
  EXPECT_EQ(app->store.setting("harness"), id.get<std::string>());
  EXPECT_EQ(call("state")["harnesses"].size(), 3u);
  // The harness being removed is the chosen default, so the setting goes back to "hux" and does
  // not keep pointing at a removed record.
  call("harness_remove", {{"id", id}});
  EXPECT_EQ(app->store.setting("harness"), "hux");
  // An unknown id raises no error and never ends up in the setting.
  call("harness_default", {{"id", "unknown"}});
  EXPECT_EQ(app->store.setting("harness"), "hux");
}

// A folder harness lists the folder's text in `instructions` and the user's own added text
// apart, so that a form filled for editing starts with only what the user typed.
TEST_F(ApiTest, StateListsTheStoredInstructionOfUserHarnesses) {
  auto folder = tmp.path / "folder";
  test::write(folder / "AGENTS.md", "Из папки.");
  // The harness has both a folder and added text. The spaces around the added text are trimmed on
  // saving, so it is listed as "Своё." below.
  auto id = call("harness_save", {{"harness", {{"name", "С папкой"}, {"path", folder.string()},
                                               {"instructions", "  Своё.  "}}}});
  call("harness_save", {{"harness", {{"name", "Без папки"}, {"instructions", "Только своё."}}}});
  auto listed = call("state")["harnesses"];
  // HUX, the two saved harnesses and "none". The indexes below rely on this order, with the
  // harness saved first listed first.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_FALSE(listed[0].contains("own_instructions"));  // HUX is built in
  EXPECT_EQ(listed[1]["id"], id);
  EXPECT_EQ(listed[1]["own_instructions"], "Своё.");
  EXPECT_THAT(listed[1]["instructions"].get<std::string>(), ::testing::HasSubstr("Из папки."));
  EXPECT_EQ(listed[2]["own_instructions"], "Только своё.");
  EXPECT_FALSE(listed[3].contains("own_instructions"));  // "none"
}

// The gateway's own start and its failure on a taken port are the gateway tests' (they hold
// its fixed port); here only the switch off.
TEST_F(ApiTest, GatewayOffIsStoredAndThePhoneSwitchKeepsItsSettingOnFailure) {
  EXPECT_EQ(call("gateway", {{"on", false}}), nullptr);
  EXPECT_EQ(app->store.setting("gateway"), "0");
  app->net->set_local_only(true);
  // The mode is checked before the wish is stored. The setting therefore stays absent, not "0" or
  // "1", after the refusal.
  EXPECT_EQ(fails("remote_on", {{"on", true}}),
            "Включён режим «Только на этом ПК»: доступ с телефона закрыт");
  EXPECT_FALSE(app->store.setting("remote"));
  // Switching off is allowed in local-only mode too. The answer has the full shape of the status
  // with empty values, so the caller needs no special case for it.
  auto off = call("remote_on", {{"on", false}});
  EXPECT_EQ(off.dump(), R"({"address":"","devices":[],"on":false,"qr":"","until":0,"url":""})");
  EXPECT_EQ(app->store.setting("remote"), "0");
}

TEST_F(ApiTest, EngineInstallRefusesBadVersionsBeforeAnyRequest) {
  // Refused are an empty version, one with a space, two with path characters and one in Cyrillic
  // letters. All of them get the same text, which comes from the check of the version and not from
  // a failed download.
  for (auto v : {"", "b 5000", "../x", "b5000/", "вер"})
    EXPECT_EQ(fails("engine_install", {{"version", v}}), "Неверная версия движка") << v;
}

TEST_F(ApiTest, EnginePathStoresOnlyAVerifiedProgram) {
  auto fake = tmp.path / "llama-server";
  {
    // The inner block closes the file before the program is started. Linux refuses to run a file
    // that is still open for writing, and the text might not be written out yet.
    std::ofstream out(fake);
    // The script prints a line about a backend to stdout and the version, with spaces around it,
    // to stderr. To get the expected answer the method has to look at both streams, pick the
    // version line and trim it.
    out << "#!/bin/sh\necho 'load_backend: loaded CPU' \necho '  version: 5000 (abc)  ' >&2\n";
  }
  fs::permissions(fake, fs::perms::owner_all);
  EXPECT_EQ(call("engine_path", {{"path", fake.string()}}), "version: 5000 (abc)");
  EXPECT_EQ(app->store.setting("engine_path"), fake.string());
  EXPECT_THAT(events.take(), ElementsAre(R"({"type":"changed","what":"engine"})"));
  EXPECT_EQ(call("state")["engine_path"], fake.string());

  auto other = tmp.path / "other";
  {
    std::ofstream out(other);
    // This program starts and ends well but prints no version line, so a successful exit is not
    // enough to be accepted.
    out << "#!/bin/sh\necho 'usage: other [options]'\n";
  }
  fs::permissions(other, fs::perms::owner_all);
  EXPECT_EQ(fails("engine_path", {{"path", other.string()}}),
            "Это не llama-server: " + other.string());
  // Only the beginning is compared, because the system's own reason follows it.
  EXPECT_THAT(fails("engine_path", {{"path", (tmp.path / "missing").string()}}),
              ::testing::StartsWith("Движок не запускается: "));
  // Neither failed call touched the stored path or announced a change: the program verified
  // earlier stays in use.
  EXPECT_EQ(app->store.setting("engine_path"), fake.string());
  EXPECT_TRUE(events.take().empty());
}

TEST_F(ApiTest, AccountCodeNeedsARunningSignIn) {
  // The code is checked before the sign-in. Blank text, or text with a line break inside, gets the
  // hint to paste the code even when no sign-in is running.
  EXPECT_EQ(fails("account_code", {{"code", " \n "}}), "Вставьте код со страницы входа");
  EXPECT_EQ(fails("account_code", {{"code", "a\nb"}}), "Вставьте код со страницы входа");
  EXPECT_EQ(fails("account_code", {{"code", "abc"}}), "Вход уже закончился");
  // Stands in for the channel on which a sign-in task waits for its code. The test keeps a share
  // of it to read what the method sent.
  auto codes = std::make_shared<account::Codes>();
  app->login.with([&](auto& login) { login = account::Login{"claude", "", "", {}, codes, true, {}}; });
  // The outer spaces are trimmed before sending, so the channel delivers "abc".
  EXPECT_EQ(call("account_code", {{"code", "  abc  "}}), nullptr);
  EXPECT_EQ(codes->recv({}), "abc");
  // The sign-in is still recorded as pending, but its channel is closed. Sending fails, and the
  // user gets the same text as when there is no sign-in at all.
  codes->close();
  EXPECT_EQ(fails("account_code", {{"code", "abc"}}), "Вход уже закончился");
  EXPECT_EQ(fails("account_login", {{"id", "gemini"}}), "Неизвестный вход: gemini");
}

TEST_F(ApiTest, AttachmentsRoundTrip) {
  // Eight base64 characters with one padding sign carry 8 / 4 * 3 - 1 = 5 bytes, the size expected
  // below. The size counts decoded bytes, not the characters sent.
  auto saved = call("attach", {{"name", "a.txt"}, {"data", "aGVsbG8="}});
  EXPECT_EQ(saved["kind"], "text");
  EXPECT_EQ(saved["size"], 5);
  EXPECT_EQ(call("attachment", {{"id", saved["id"]}}), "data:text/plain;base64,aGVsbG8=");
  // An id with path parts in it is refused as malformed, with its own message.
  EXPECT_EQ(fails("attachment", {{"id", "../x"}}), "Неверный номер вложения");
}

// ---- Pull requests ----

// A project folder under git with an origin, on a branch, and a fake gh on PATH that
// answers the list and view calls and counts them.
class PullsTest : public ApiTest {
 protected:
  // The base SetUp must come first, because it opens the app whose store is filled at the end.
  void SetUp() override {
    ApiTest::SetUp();
    folder = tmp.path / "repo";
    fs::create_directories(folder);
    // Naming the branch at init is enough for it to be the current one, so no commit is needed.
    // The origin is in the ssh form, from which the host must still be recognised as github.
    sh("git init -q -b feature . && git remote add origin git@github.com:acme/app.git");
    auto bin = tmp.path / "bin";
    fs::create_directories(bin);
    // The stream is a temporary, so the script is closed at the end of the statement and can be
    // run. It adds one line to "calls" each time, answers "list" with requests 5 and 7, answers a
    // view of request 9, and fails for anything else.
    std::ofstream(bin / "gh")
        << "#!/bin/sh\n"
           "echo x >> \"" << (tmp.path / "calls").string() << "\"\n"
           "if [ \"$2\" = list ]; then\n"
           "  echo '[{\"number\":5,\"title\":\"Old\",\"url\":\"https://github.com/acme/app/pull/5\",\"headRefName\":\"main\",\"state\":\"OPEN\"},"
           "{\"number\":7,\"title\":\"Mine\",\"url\":\"https://github.com/acme/app/pull/7\",\"headRefName\":\"feature\",\"state\":\"MERGED\","
           "\"statusCheckRollup\":[{\"conclusion\":\"SUCCESS\"},{\"state\":\"PENDING\"},{\"conclusion\":\"FAILURE\"}]}]'\n"
           "elif [ \"$3\" = https://github.com/acme/app/pull/9 ]; then\n"
           "  echo '{\"number\":9,\"title\":\"Linked\",\"url\":\"https://github.com/acme/app/pull/9\",\"headRefName\":\"x\",\"state\":\"OPEN\",\"isDraft\":true}'\n"
           "else echo 'no pull requests found' >&2; exit 1; fi\n";
    fs::permissions(bin / "gh", fs::perms::owner_all);
    // Copied into a string before setenv, which may make the pointer from getenv invalid. The
    // folder with the fake then goes in front, so it is found before an installed gh.
    old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    project = app->store.add_project("repo", folder.string());
    chat = app->store.add_chat(project.id, std::nullopt, "main", "t", "", std::nullopt, "hux");
    // The link stands in brackets, with a fragment and a comma after it. It must be cut down to
    // the plain address of request 9, the only one the fake script answers.
    app->store.add_message(chat.id, "user", "см. (https://github.com/acme/app/pull/9#issue), x", {},
                           "done", std::nullopt);
  }
  // The environment belongs to the whole process, so without this the tests that follow would look
  // for programs in a folder that is gone.
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }
  // Runs a command in the project folder. A failing command is fatal for this helper only: when
  // called from a test body, the failure is recorded but the body goes on.
  void sh(const std::string& command) {
    ASSERT_EQ(std::system(("cd '" + folder.string() + "' && " + command).c_str()), 0);
  }
  // Counts the lines the fake gh wrote, one for each start. When it was never started the file
  // does not exist, the loop reads nothing and the result is 0.
  size_t gh_calls() {
    std::ifstream in(tmp.path / "calls");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  fs::path folder;
  std::string old_path;
  Project project;
  Chat chat;
};

TEST_F(PullsTest, ListsLooksUpLinksMarksAndCaches) {
  auto pulls = call("pulls", {{"id", chat.id}});
  EXPECT_EQ(pulls["host"], "github");
  EXPECT_EQ(pulls["branch"], "feature");
  EXPECT_EQ(pulls["error"], "");
  std::vector<int> numbers;
  for (auto& p : pulls["list"]) numbers.push_back(p["number"]);
  EXPECT_THAT(numbers, ElementsAre(7, 9, 5));  // current, then linked, then by number
  // Request 7 is the current one because its head branch is "feature", the branch checked out in
  // SetUp.
  EXPECT_EQ(pulls["list"][0]["current"], true);
  EXPECT_EQ(pulls["list"][0]["state"], "merged");
  // Each of the three checks falls into a different group. Finished ones are read from
  // "conclusion" and the waiting one from "state", so both fields have to be understood.
  EXPECT_EQ(pulls["list"][0]["passed"], 1);
  EXPECT_EQ(pulls["list"][0]["pending"], 1);
  EXPECT_EQ(pulls["list"][0]["failed"], 1);
  EXPECT_EQ(pulls["list"][1]["linked"], true);
  // gh reports request 9 as OPEN with isDraft set, and the draft flag wins over the open state.
  EXPECT_EQ(pulls["list"][1]["state"], "draft");
  auto calls = gh_calls();
  EXPECT_EQ(calls, 2u);  // the list, then the one linked request it lacked

  EXPECT_EQ(call("pulls", {{"id", chat.id}}), pulls);  // from the cache
  EXPECT_EQ(gh_calls(), calls);
  // "fresh" goes past the cache, so gh is started again although the answer was just stored.
  call("pulls", {{"id", chat.id}, {"fresh", true}});
  EXPECT_GT(gh_calls(), calls);
}

TEST_F(PullsTest, OtherHostsAndLocalOnlyFetchNothing) {
  app->net->set_local_only(true);
  auto local = call("pulls", {{"id", chat.id}});
  // The host is read from the repository's own settings, which needs no network, so it is known
  // even when fetching is forbidden.
  EXPECT_EQ(local["host"], "github");
  EXPECT_EQ(local["error"], "Включён режим «Только на этом ПК»");
  EXPECT_EQ(local["list"], json::array());
  app->net->set_local_only(false);
  sh("git remote set-url origin https://example.org/acme/app.git");
  // An unknown host is no error: the host is empty and so is the error text.
  auto other = call("pulls", {{"id", chat.id}});
  EXPECT_EQ(other["host"], "");
  EXPECT_EQ(other["error"], "");
  // Covers both calls above: neither the forbidden fetch nor the unknown host started gh.
  EXPECT_EQ(gh_calls(), 0u);
}

TEST(GitLinks, MentionedCutsAfterTheNumberAndSkipsRepeats) {
  // The list already holds a link, because mentioned() adds to what it is given and must also skip
  // links found earlier.
  std::vector<std::string> links{"https://github.com/a/b/pull/1"};
  // Traced through: request 1 is already listed; merge request 3 loses "/diffs"; "/pull/x" has no
  // number and is skipped; 22 loses "#c"; the comma ends that link and the next begins. The host
  // is not limited to known names, so "h" is accepted.
  git::mentioned(
      "https://github.com/a/b/pull/1 и <https://gitlab.com/g/p/-/merge_requests/3/diffs> "
      "`https://github.com/a/b/pull/x` https://github.com/a/b/pull/22#c,https://h/pull/4",
      links);
  EXPECT_THAT(links, ElementsAre("https://github.com/a/b/pull/1",
                                 "https://gitlab.com/g/p/-/merge_requests/3",
                                 "https://github.com/a/b/pull/22", "https://h/pull/4"));
}

// ---- Usage ----

using test::cloud_model;

TEST_F(ApiTest, UsageCountsEachReceiptOnceAndPricesKnownCounts) {
  auto m = cloud_model("m1", "codex");
  app->store.save_model(m);
  int64_t now = now_ms();
  // The result tells whether the receipt was counted. The second call repeats the id "resp_1" and
  // is refused, so a response reported twice is not paid for twice.
  EXPECT_TRUE(usage::record(app->store, m, {1000, 500, "chat", "resp_1", now}));
  EXPECT_FALSE(usage::record(app->store, m, {1000, 500, "chat", "resp_1", now}));
  // The output count is unknown and the receipt id is empty. It still counts as a request, with
  // its 1000 input tokens.
  EXPECT_TRUE(usage::record(app->store, m, {1000, std::nullopt, "chat", "", now}));
  // Saved with the longer window first, while the result lists the five-hour one first. Its reset
  // time is one millisecond in the past, which makes it show as expired.
  usage::save_quotas(app->store, "codex", {{"7d", "7 дней", 604800, 10, std::nullopt},
                                           {"5h", "5 часов", 18000, 42, now - 1}},
                     now);
  // An older reading never replaces a newer one.
  usage::save_quotas(app->store, "codex", {{"5h", "5 часов", 18000, 1, std::nullopt}}, now - 5);

  auto result = call("usage");
  ASSERT_EQ(result["periods"].size(), 3u);
  auto five = result["periods"][0];
  EXPECT_EQ(five["key"], "5h");
  EXPECT_EQ(five["rolling"], true);
  // Two requests remain of the three reports. Their input adds up to 1000 + 1000 = 2000, and the
  // one with no output count goes into both "unknown" and "uncosted".
  EXPECT_EQ(five["total"]["requests"], 2);
  EXPECT_EQ(five["total"]["input"], 2000);
  EXPECT_EQ(five["total"]["unknown"], 1);
  EXPECT_EQ(five["total"]["uncosted"], 1);
  // Only the first receipt, with 1000 tokens in and 500 out, has a price. The incomplete one is
  // left out of the cost and not estimated.
  EXPECT_DOUBLE_EQ(five["total"]["cost"]["USD"].get<double>(), 0.0105);
  EXPECT_EQ(result["periods"][1]["key"], "week");
  EXPECT_EQ(result["periods"][2]["key"], "month");
  ASSERT_EQ(result["quotas"].size(), 1u);
  EXPECT_EQ(result["quotas"][0]["account"], "codex");
  auto windows = result["quotas"][0]["quotas"];
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0]["window"], "5h");
  // Still 42: the later call carried a reading taken at now - 5 with a value of 1, and it was
  // dropped for being older.
  EXPECT_EQ(windows[0]["used"], 42);
  EXPECT_EQ(windows[0]["expired"], true);
  EXPECT_EQ(windows[0]["shared"], false);
  EXPECT_EQ(windows[1]["window"], "7d");
}

TEST_F(ApiTest, UsageLeavesLocalModelsOutOfQuotas) {
  auto m = cloud_model("m1", "me");
  // Host names ignore case, so the capitals must not hide that this model runs on the same
  // machine.
  m.base_url = "http://LOCALHOST:8080/v1";
  app->store.save_model(m);
  auto result = call("usage");
  EXPECT_EQ(result["quotas"], json::array());
  // With no receipts stored there is no earliest moment to report, so it is null.
  EXPECT_EQ(result["periods"][0]["since"], nullptr);
}

TEST_F(ApiTest, NotchUsesActiveChatAndListsOtherRunningModels) {
  auto a = add_chat();
  auto b = app->store.add_chat(a.project_id, std::nullopt, "main", "B", "", std::nullopt, "hux");
  app->store.save_model(cloud_model("m1", "codex"));
  app->store.save_model(cloud_model("m2", "claude"));
  app->store.set_chat_model(a.id, "m1");
  app->store.set_chat_model(b.id, "m2");
  // A claimed run is what makes a chat count as running. No engine or request is involved.
  ASSERT_TRUE(app->runs.claim("ra", a.id, {}));
  ASSERT_TRUE(app->runs.claim("rb", b.id, {}));
  // No chat is active and none is given, so there is no main model. Both running chats are
  // therefore listed among the others.
  auto none = call("notch");
  EXPECT_EQ(none["model"], nullptr);
  EXPECT_EQ(none["running"], false);
  EXPECT_EQ(none["others"].size(), 2u);
  call("setting", {{"key", "active_chat"}, {"value", a.id}});
  auto active = call("notch");
  EXPECT_EQ(active["model"], "GPT m1");
  EXPECT_EQ(active["running"], true);
  // The active chat's own model moves out of "others" and into "model", so it is not shown twice.
  EXPECT_EQ(active["others"], json::array({"GPT m2"}));
  // A chat given in the call takes precedence over the active one. An unknown id yields an empty
  // answer and does not fall back to the active chat.
  auto given = call("notch", {{"chat", "missing"}});
  EXPECT_EQ(given["model"], nullptr);
  EXPECT_EQ(given["running"], false);
}

// ---- Names, harnesses, phone restart ----

TEST(McpNames, SplitCommandHonoursQuotesAndEscapes) {
  // Quotes join text into one word, even in the middle of it, and "" gives an empty word. A
  // backslash before an ordinary letter stays, so Windows paths survive. Within double quotes it
  // escapes a quote; within single quotes it is plain text, so 'it\' ends there and s is added. A
  // no-break space separates words, and ";" is just a word, as no shell is involved.
  struct Case {
    const char* command;
    std::vector<std::string> words;
  } cases[] = {
      {R"(npx -y "@scope/server arg")", {"npx", "-y", "@scope/server arg"}},
      {R"(a'b c'd)", {"ab cd"}},
      {R"("")", {""}},
      {R"(C:\tools\server.exe)", {R"(C:\tools\server.exe)"}},
      {R"("say \"hi\"")", {R"(say "hi")"}},
      {R"('it\'s)", {R"(it\s)"}},
      {"a\u00a0b\tc ; d", {"a", "b", "c", ";", "d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::split_command(c.command), c.words) << c.command;
  // A command of nothing but spaces and one with an open quote are errors. Neither comes back as
  // an empty or partial list of words.
  for (auto [command, error] : {std::pair{" \t ", "Команда подключения не указана"},
                                std::pair{"\"abc", "В команде не закрыта кавычка"}}) {
    try {
      mcp::split_command(command);
      ADD_FAILURE() << command;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), error);
    }
  }
}

TEST(McpNames, PublicNameCleansAndShortens) {
  EXPECT_EQ(mcp::public_name("my server", "read file"), "my_server__read_file");
  // Six letters give six signs and the separator "__" adds two, which makes eight. The empty tool
  // name adds nothing.
  EXPECT_EQ(mcp::public_name("Сервер", ""), std::string(8, '_'));  // one "_" per letter
  std::string server(30, 's'), tool(32, 't');  // 30 + 2 + 32 = 64 bytes: kept
  EXPECT_EQ(mcp::public_name(server, tool).size(), 64u);
  auto longer = mcp::public_name(server, tool + "t");  // 65 bytes
  ASSERT_EQ(longer.size(), 64u);
  // Past 64 the name is cut to 55 characters, here 30 of the server, 2 of the separator and 23 of
  // the tool. Then come "_" and eight hex digits: 55 + 1 + 8 = 64.
  EXPECT_EQ(longer.substr(0, 56), (server + "__" + tool).substr(0, 55) + "_");
  EXPECT_EQ(longer.find_first_not_of("0123456789abcdef", 56), std::string::npos);
}

TEST_F(ApiTest, HarnessListBuiltInsFollowTheHomeFolder) {
  auto home = tmp.path / "home";
  fs::create_directories(home / ".claude/hux/hux/skills");
  // Kept as a copy, because changing the variable may invalidate the pointer getenv returned.
  std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  // HOME is looked up at each call: the same open app gives a different answer after the folder is
  // removed.
  auto with_folder = call("state")["harnesses"][0];
  fs::remove_all(home / ".claude");
  auto without = call("state")["harnesses"][0];
  ::setenv("HOME", old.c_str(), 1);

  EXPECT_EQ(with_folder["path"], (home / ".claude/hux/hux").string());
  EXPECT_EQ(with_folder["notes"], json::array());
  EXPECT_EQ(without["path"], "");
  EXPECT_EQ(without["notes"],
            json::array({"Навыки HUX на диске не найдены. Укажите папку установленного плагина HUX"}));
  // The folder only affects the path and the notes. The name, roles, server and instructions are
  // there without it.
  EXPECT_EQ(without["name"], "HUX");
  EXPECT_EQ(without["builtin"], true);
  EXPECT_EQ(without["roles"].size(), 5u);
  EXPECT_EQ(without["roles"][0]["name"], "Альфред");
  EXPECT_EQ(without["servers"].size(), 1u);
  EXPECT_EQ(without["servers"][0]["name"], "hux");
  auto text = without["instructions"].get<std::string>();
  EXPECT_EQ(text.rfind("Обвязка HUX.\n- Сначала итог", 0), 0u);
  EXPECT_EQ(text.back(), '.');
  // Five line breaks and no trailing one, since the text ends with a full stop: six lines in all.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
}

TEST_F(ApiTest, StoredHuxRecordWinsAndMissingFolderIsNoted) {
  // A stored record with the id "hux" takes the place of the built-in entry and does not add a
  // second one, so the list below has three entries and not four.
  app->store.save_harness({"hux", "HUX", "", "Свои правила"});
  // Saved through the store, which takes the empty name that harness_save would refuse. The list
  // has to cope with such a record.
  app->store.save_harness({"h1", "", (tmp.path / "gone").string(), ""});
  auto list = call("state")["harnesses"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "hux");
  auto text = list[0]["instructions"].get<std::string>();
  // Compares the end of the text: the stored rules follow the built-in instructions on a line of
  // their own and do not replace them.
  EXPECT_EQ(text.substr(text.size() - std::string("\nСвои правила").size()), "\nСвои правила");
  EXPECT_EQ(list[1]["id"], "h1");
  // A vanished folder is reported as a note on its entry, so one broken harness does not make the
  // whole state fail.
  EXPECT_EQ(list[1]["notes"], json::array({"Папка не найдена: " + (tmp.path / "gone").string()}));
  EXPECT_EQ(list[1]["name"], "");
  EXPECT_EQ(list[2]["id"], "none");
}

TEST_F(ApiTest, SwitchingLocalOnlyOffTriesPhoneAccessAgain) {
  // Both values are set directly, leaving the app with phone access wanted but held back by the
  // mode. Switching the mode off through the call then makes it try to open access.
  app->store.set_setting("remote", "1");
  app->net->set_local_only(true);
  ::testing::internal::CaptureStderr();
  // Opening the access fails here, yet the call succeeds: the mode has been switched, and the
  // failure goes to stderr as a single line.
  EXPECT_EQ(call("local_only", {{"on", false}}), nullptr);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Доступ с телефона не открыт: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// ---- Many calls at once ----

TEST_F(ApiTest, ConcurrentCallsKeepTheStoreConsistent) {
  auto chat = add_chat();
  // Six threads with 40 rounds each make 240 passes over the same settings, chat and harness list.
  constexpr int threads = 6, rounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The rest
    // is shared by reference and outlives the threads, which are joined below.
    pool.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        // The catch has to be inside the thread: an exception that leaves a thread's function ends
        // the whole process.
        try {
          call("setting", {{"key", "theme"}, {"value", std::to_string(t)}});
          call("state");
          call("chats_unread", {{"ids", {chat.id}}, {"on", i % 2 == 0}});
          call("chat_text", {{"id", chat.id}, {"title", "t" + std::to_string(t)}, {"brief", ""}});
          call("chat", {{"id", chat.id}});
          call("files", {{"project", chat.project_id}, {"q", ""}});
          // Each round removes the harness it has just saved by the id it got back, so threads
          // never remove each other's records.
          auto id = call("harness_save", {{"harness", {{"name", "h"}, {"instructions", "x"}}}});
          call("harness_remove", {{"id", id}});
          call("unload");
        } catch (const std::exception& e) {
          ADD_FAILURE() << error_text(e);
          ++failures;
        }
      }
    });
  }
  // Results may be read only after every thread has ended. Destroying a thread that was not joined
  // would also end the process.
  for (auto& th : pool) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto theme = app->store.setting("theme");
  ASSERT_TRUE(theme);
  // Which thread wrote last is open, so any number from 0 to 5 is right. Half-written or mixed
  // text would fail here.
  EXPECT_LT(std::stoi(*theme), threads);
  EXPECT_EQ(call("state")["harnesses"].size(), 2u);  // every saved harness was removed again
  EXPECT_EQ(app->engine.state().phase, "empty");
}

}  // namespace
}  // namespace tovo
