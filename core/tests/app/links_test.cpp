// Saved connections to MCP servers on the application object: saving only after a live test,
// the summary of what a server offers, names, tokens in the keychain, local-only refusals,
// testing and removing, and the pool of live clients. The servers are real: the npm MCP
// servers, the scripted stdio server (mcp_peer) and an in-process HTTP server on 127.0.0.1;
// the store is a real SQLite file in a temporary folder.
#include <stdlib.h>  // setenv
#include <unistd.h>  // getpid

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "api/api.h"
#include "app/app.h"
#include "store/config.h"
#include "store/secrets.h"
#include "support/app.h"
#include "support/events.h"
#include "support/loopback.h"
#include "support/support.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string local_only_stdio =
    "Включён режим «Только на этом ПК»: программа подключения не запущена, она могла бы выйти в "
    "сеть";
const std::string needs_https = "Ключ нельзя отправлять по незащищённому адресу. Нужен https";

// The scripted stdio server in one of its modes (see mcp_peer.cpp). In "normal" mode it is
// "peer" with three tools: echo (read-only, closed-world), lines and slow.
std::string peer_command(std::string_view mode = "normal") {
  return fmt::format("'{}' {}", TOVO_MCP_PEER, mode);
}

fs::path everything() { return fs::path(TOVO_MCP_SERVERS) / ".bin" / "mcp-server-everything"; }

// A streamable-HTTP MCP server on 127.0.0.1 named "web" with two tools, one of them
// read-only; it records the authorization header of every message.
class HttpPeer {
 public:
  HttpPeer()
      : loop_([this](httplib::Server& server) {
          server.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
            {
              std::lock_guard lock(mu_);
              auth_.insert(req.get_header_value("authorization"));
            }
            auto message = json::parse(req.body, nullptr, false);
            if (message.is_discarded() || !message.contains("id")) {
              res.status = 202;
              return;
            }
            json result = json::object();
            auto method = message.value("method", "");
            if (method == "initialize")
              result = {{"serverInfo", {{"name", "web"}}}, {"protocolVersion", "2025-06-18"}};
            else if (method == "tools/list")
              result = {{"tools",
                         {{{"name", "look"}, {"annotations", {{"readOnlyHint", true}}}},
                          {{"name", "send"}, {"annotations", {{"openWorldHint", true}}}}}}};
            res.set_content(json{{"id", message["id"]}, {"jsonrpc", "2.0"}, {"result", result}}.dump(),
                            "application/json");
          });
        }) {}
  // Stops answering: the port is closed afterwards.
  void stop() { loop_.stop(); }

  std::string url() const { return loop_.url("/mcp"); }
  // The distinct authorization headers seen so far ("" for none), then forgets them.
  std::set<std::string> auth() {
    std::lock_guard lock(mu_);
    return std::exchange(auth_, {});
  }

 private:
  std::mutex mu_;
  std::set<std::string> auth_;  // guarded by mu_
  test::Loopback loop_;         // last: its handlers use everything above
};

// An address on 127.0.0.1 where nothing listens any more.
std::string dead_url() {
  HttpPeer gone;
  return gone.url();
}

const std::string links_changed = R"({"type":"changed","what":"links"})";

Link make(std::string name, std::string kind, std::string way, std::string id = "") {
  Link l;
  l.id = std::move(id);
  l.name = std::move(name);
  l.kind = std::move(kind);
  (l.kind == "stdio" ? l.command : l.url) = std::move(way);
  l.enabled = true;
  l.harness = "hux";
  return l;
}

std::string text_of(const Link& l) { return json(l).dump(); }

class Links : public ::testing::Test, public test::AppFixture {
 protected:
  Links() : AppFixture("tovo-links") {}
  void SetUp() override {
    // No companion application is running: its discovery folder is empty.
    ::setenv("TOVO_DISCOVERY_DIR", discovery.path.c_str(), 1);
    open();
  }
  void TearDown() override {
    app->shutdown();
    ::unsetenv("TOVO_DISCOVERY_DIR");
  }

  // save_link, or the whole error text of its failure.
  std::string save(const Link& l, std::string_view token = "", std::pair<Link, json>* out = nullptr) {
    return test::outcome([&] {
      auto saved = app->save_link(l, token);
      if (out) *out = saved;
    });
  }
  std::pair<Link, json> saved(const Link& l, std::string_view token = "") {
    auto result = app->save_link(l, token);
    events.take();
    return result;
  }

  std::vector<std::string> stored() {
    std::vector<std::string> out;
    for (const auto& l : app->store.links()) out.push_back(text_of(l));
    return out;
  }
  std::optional<std::string> token_of(const std::string& id) { return secrets.get("link:" + id); }
  std::shared_ptr<mcp::Client> pooled(const std::string& id) { return app->clients.get(id); }
  size_t pool_size() { return app->clients.size(); }
  // Whether any file of the data folder (the database, its journal) holds the text.
  bool on_disk(std::string_view text) {
    for (auto& entry : fs::recursive_directory_iterator(tmp.path / "data")) {
      if (!entry.is_regular_file()) continue;
      if (test::slurp(entry.path()).find(text) != std::string::npos) return true;
    }
    return false;
  }

  test::TempDir discovery{"tovo-discovery"};
};

// ---- Saving --------------------------------------------------------------------------------

// The settings page's call: the stored record and the summary reach it as {info, link}.
TEST_F(Links, SavedThroughTheInterfaceWithItsSummary) {
  auto entered = make("  Peer  ", "stdio", peer_command());
  auto result = api::call(app, "link_save", {{"link", entered}, {"token", ""}});

  ASSERT_TRUE(result["link"]["id"].is_string());
  auto id = result["link"]["id"].get<std::string>();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  entered.id = id;  // the name is stored as typed
  EXPECT_EQ(result.dump(), json({{"info", {{"closed", 1}, {"read", 1}, {"server", "peer"}, {"tools", 3}, {"write", 2}}},
                                 {"link", entered}})
                               .dump());
  EXPECT_THAT(stored(), ElementsAre(text_of(entered)));
  EXPECT_THAT(events.take(), ElementsAre(links_changed));
  EXPECT_NE(pooled(id), nullptr);  // the test's client stays for the runs
  EXPECT_EQ(token_of(id), std::nullopt);

  // Testing again connects afresh and says the same; nothing is announced.
  auto first = pooled(id);
  EXPECT_EQ(api::call(app, "link_test", {{"id", id}}), result["info"]);
  EXPECT_NE(pooled(id), first);
  EXPECT_TRUE(events.take().empty());
}

TEST_F(Links, RealServerSummaryCountsItsAnnotations) {
  auto [link, info] = saved(make("everything", "stdio", fmt::format("'{}' stdio", everything().string())));
  auto client = pooled(link.id);
  ASSERT_NE(client, nullptr);
  int64_t read = 0, closed = 0;
  for (auto& t : client->tools) {
    read += t.read_only;
    closed += t.closed;
  }
  auto tools = static_cast<int64_t>(client->tools.size());
  EXPECT_GT(tools, 3);
  EXPECT_GT(read, 0);  // its echo is read-only and closed-world
  EXPECT_GT(closed, 0);
  EXPECT_EQ(info, json({{"closed", closed}, {"read", read}, {"server", client->server}, {"tools", tools},
                        {"write", tools - read}}));
  EXPECT_FALSE(client->server.empty());
}

// A companion application found through its discovery file is reached with its own client
// token; a token typed for the connection is kept but not used.
TEST_F(Links, CompanionConnectionThroughItsDiscoveryFile) {
  HttpPeer companion;
  auto port = std::stoi(companion.url().substr(companion.url().rfind(':') + 1));
  std::ofstream(discovery.path / "mcp.json")
      << json{{"pid", ::getpid()}, {"httpPort", port}, {"version", "2"}, {"startedAt", "2026-01-01"},
              {"clientToken", "ct"}}.dump();
  auto [link, info] = saved(make("design", "tovo", ""), "typed");
  EXPECT_EQ(info["server"], "web");
  EXPECT_THAT(companion.auth(), ElementsAre("Bearer ct"));
  EXPECT_EQ(token_of(link.id), "typed");
}

// Every refused or failing save leaves no record, no token, no pooled client and no event.
TEST_F(Links, FailingSaveKeepsNothing) {
  const std::string token = "tok-3f9a";
  struct Case {
    Link link;
    std::string token;
    std::string error;  // the start of the whole error text
  } cases[] = {
      {make("p", "stdio", peer_command("exit"), "a1"), token, ""},
      {make("p", "stdio", peer_command("listerror"), "a2"), token, "no tools"},
      {make("p", "stdio", "/nonexistent/mcp-server --x", "a3"), token,
       "Не запускается программа подключения: /nonexistent/mcp-server: "},
      {make("p", "stdio", "no-such-mcp-program-here", "a4"), "",
       "Не запускается программа подключения: no-such-mcp-program-here: "},
      {make("p", "stdio", "'unclosed", "a5"), token, "В команде не закрыта кавычка"},
      {make("p", "stdio", "  \t ", "a6"), token, "Команда подключения не указана"},
      {make("p", "http", dead_url(), "a7"), token, ""},
      {make("p", "http", "ftp://127.0.0.1/mcp", "a8"), token,
       "Поддерживаются только адреса http и https: ftp://127.0.0.1/mcp"},
      {make("p", "http", "http://example.com/mcp", "a9"), token, needs_https},
      {make("p", "http", "http://10.0.0.1/mcp", "a10"), "   ", needs_https},  // blanks count
      {make("p", "sse", "http://127.0.0.1/mcp", "a11"), token, "Неизвестный вид подключения: sse"},
      {make("p", "HTTP", "http://127.0.0.1/mcp", "a12"), token, "Неизвестный вид подключения: HTTP"},
      {make(" \t ", "stdio", peer_command(), "a13"), token, "Назовите подключение"},
      {make("", "tovo", "", "a14"), token, "Назовите подключение"},
      {make("companion", "tovo", "", "a15"), token, "Tovo не запущена. Откройте её и повторите"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.link.id);
    auto error = save(c.link, c.token);
    EXPECT_NE(error, "ok");
    EXPECT_THAT(error, StartsWith(c.error));
    EXPECT_THAT(error, ::testing::Not(HasSubstr(token)));
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(token_of(c.link.id), std::nullopt);
    EXPECT_EQ(pool_size(), 0u);
    EXPECT_TRUE(events.take().empty());
  }
}

TEST_F(Links, NamesCollideThroughTheirToolPrefix) {
  auto [first, info] = saved(make("my server", "stdio", peer_command()));
  struct Case {
    const char* name;
    bool taken;
  } cases[] = {
      {"my server", true}, {"my_server", true}, {"my.server", true}, {"my-server", false},
      {"My server", false}, {" my server", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = save(make(c.name, "stdio", peer_command()));
    EXPECT_EQ(error, c.taken ? "Подключение с таким именем уже есть" : "ok");
  }
  // The connection itself, saved again under its id and name, does not collide.
  auto again = first;
  again.command = peer_command() + " extra";
  EXPECT_EQ(save(again), "ok");
  EXPECT_EQ(app->store.links().at(0).command, again.command);
}

TEST_F(Links, TokenLivesOnlyInTheKeychain) {
  HttpPeer web;
  auto [link, info] = saved(make("web", "http", web.url()), "  sekret-token-1  ");
  EXPECT_EQ(info, json({{"closed", 0}, {"read", 1}, {"server", "web"}, {"tools", 2}, {"write", 1}}));
  EXPECT_EQ(token_of(link.id), "sekret-token-1");  // trimmed
  EXPECT_THAT(web.auth(), ElementsAre("Bearer sekret-token-1"));
  EXPECT_FALSE(on_disk("sekret-token-1"));
  EXPECT_THAT(stored(), ElementsAre(text_of(link)));

  // Saved again without a token: the kept one still goes along.
  saved(link, "");
  EXPECT_EQ(token_of(link.id), "sekret-token-1");
  EXPECT_THAT(web.auth(), ElementsAre("Bearer sekret-token-1"));
  // A new token replaces it.
  saved(link, "sekret-token-2");
  EXPECT_EQ(token_of(link.id), "sekret-token-2");
  EXPECT_THAT(web.auth(), ElementsAre("Bearer sekret-token-2"));

  // Plain http is fine without a token, and to this computer with one.
  for (auto host : {"localhost", "127.0.0.1"}) {
    HttpPeer other;
    auto url = other.url();
    url.replace(url.find("127.0.0.1"), 9, host);
    EXPECT_EQ(save(make(fmt::format("web {}", host), "http", url), "t"), "ok") << host;
  }
}

// A connection that worked is not lost when an edit of it fails its test: the earlier
// record and token come back.
TEST_F(Links, FailedResaveRestoresTheEarlierConnection) {
  HttpPeer web;
  auto [link, info] = saved(make("web", "http", web.url()), "old-token");
  auto before = stored();

  auto edited = link;
  edited.url = dead_url();
  edited.name = "web edited";
  auto error = save(edited, "new-token");
  EXPECT_NE(error, "ok");
  EXPECT_THAT(error, ::testing::Not(HasSubstr("new-token")));
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(token_of(link.id), "old-token");
  EXPECT_EQ(pooled(link.id), nullptr);
  EXPECT_TRUE(events.take().empty());

  // Without a new token the kept one stays too.
  EXPECT_NE(save(edited, ""), "ok");
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(token_of(link.id), "old-token");
}

// A token kept from an earlier save would be sent along by the test: an edit that points
// the connection at a plain-http address of another computer is refused like a typed token.
TEST_F(Links, KeptTokenIsNotSentToAnInsecureAddress) {
  HttpPeer web;
  auto [link, info] = saved(make("web", "http", web.url()), "kept");
  auto edited = link;
  edited.url = "http://example.com/mcp";
  EXPECT_EQ(save(edited, ""), needs_https);
  EXPECT_EQ(token_of(link.id), "kept");
  EXPECT_THAT(stored(), ElementsAre(text_of(link)));
}

TEST_F(Links, LocalOnlyRefusesEveryProgram) {
  HttpPeer web;
  app->set_local_only(true);
  events.take();
  EXPECT_EQ(save(make("peer", "stdio", peer_command())), local_only_stdio);
  EXPECT_EQ(save(make("remote", "http", "https://example.com/mcp")),
            "Включён режим «Только на этом ПК»: запрос к example.com не отправлен");
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(save(make("web", "http", web.url()), "t"), "ok");  // this computer is fine
  EXPECT_THAT(events.take(), ElementsAre(links_changed));

  // A program saved before the switch is refused at its test, and leaves nothing pooled.
  app->set_local_only(false);
  auto [peer, info] = saved(make("peer", "stdio", peer_command()));
  app->set_local_only(true);
  EXPECT_EQ(test::outcome([&] { app->test_link(peer.id); }), local_only_stdio);
  EXPECT_EQ(pooled(peer.id), nullptr);
}

// ---- Testing and removing ------------------------------------------------------------------

TEST_F(Links, TestOfAMissingOrSilentConnection) {
  HttpPeer web;
  auto [kept, a] = saved(make("kept", "stdio", peer_command()));
  auto [gone, b] = saved(make("gone", "http", web.url()));
  auto kept_client = pooled(kept.id);

  EXPECT_EQ(test::outcome([&] { app->test_link("no-such-id"); }), "Подключение не найдено");
  EXPECT_EQ(test::outcome([&] { app->test_link(""); }), "Подключение не найдено");
  EXPECT_EQ(pool_size(), 2u);

  web.stop();
  EXPECT_NE(test::outcome([&] { app->test_link(gone.id); }), "ok");
  EXPECT_EQ(pooled(gone.id), nullptr);
  EXPECT_EQ(pooled(kept.id), kept_client);  // other connections keep theirs
  EXPECT_EQ(app->store.links().size(), 2u);  // a test changes no record
  EXPECT_TRUE(events.take().empty());
}

TEST_F(Links, RemovingDropsRecordTokenAndClient) {
  HttpPeer web;
  auto [link, info] = saved(make("web", "http", web.url()), "tok");
  auto [other, more] = saved(make("other", "stdio", peer_command()), "tok2");
  std::weak_ptr<mcp::Client> client = pooled(link.id);
  ASSERT_FALSE(client.expired());

  EXPECT_EQ(api::call(app, "link_remove", {{"id", link.id}}), nullptr);
  EXPECT_TRUE(client.expired());  // the pool held it alone: it has ended
  EXPECT_EQ(token_of(link.id), std::nullopt);
  EXPECT_THAT(stored(), ElementsAre(text_of(other)));
  EXPECT_EQ(token_of(other.id), "tok2");
  EXPECT_NE(pooled(other.id), nullptr);
  EXPECT_THAT(events.take(), ElementsAre(links_changed));

  // An id that is not stored is no error, and is still announced.
  EXPECT_EQ(test::outcome([&] { app->remove_link("no-such-id"); }), "ok");
  EXPECT_THAT(events.take(), ElementsAre(links_changed));
}

// When the store cannot delete the row, the keychain is left alone and nothing is announced.
TEST_F(Links, StoreFailureStopsTheCleanUp) {
  HttpPeer web;
  auto [link, info] = saved(make("web", "http", web.url()), "tok");
  app->store.with([](Db& db) {
    db.exec("CREATE TRIGGER keep BEFORE DELETE ON connections BEGIN SELECT RAISE(ABORT, 'kept'); END");
  });

  EXPECT_THAT(test::outcome([&] { app->remove_link(link.id); }), HasSubstr("kept"));
  EXPECT_EQ(token_of(link.id), "tok");
  EXPECT_THAT(stored(), ElementsAre(text_of(link)));
  EXPECT_TRUE(events.take().empty());

  // A new connection whose test fails cannot be taken out again: the store's error is
  // returned instead of the test's, and its token stays with the row.
  auto broken = make("broken", "http", dead_url(), "b1");
  EXPECT_THAT(save(broken, "tok2"), HasSubstr("kept"));
  EXPECT_EQ(token_of("b1"), "tok2");
  EXPECT_EQ(app->store.links().size(), 2u);
  EXPECT_TRUE(events.take().empty());
}

// A run holding a client keeps using it after the connection is removed; it ends with the
// last holder.
TEST_F(Links, RemovedClientLivesOnWithItsHolder) {
  auto [link, info] = saved(make("peer", "stdio", peer_command()));
  auto held = app->connect(link);
  app->remove_link(link.id);
  EXPECT_EQ(pool_size(), 0u);
  EXPECT_EQ(held->call("echo", {{"text", "still here"}}).text, "still here");
}

// ---- The pool under concurrent use ---------------------------------------------------------

// Tests of one connection at once each start a client; the pool ends with one of them.
TEST_F(Links, ConcurrentTestsLeaveOneClient) {
  auto [link, info] = saved(make("peer", "stdio", peer_command()));
  std::vector<std::string> outcomes(4);
  {
    std::vector<std::jthread> threads;
    for (auto& outcome : outcomes)
      threads.emplace_back([&] { outcome = test::outcome([&] { app->test_link(link.id); }); });
  }
  EXPECT_THAT(outcomes, ::testing::Each("ok"));
  EXPECT_EQ(pool_size(), 1u);
  EXPECT_NE(pooled(link.id), nullptr);
}

}  // namespace
}  // namespace tovo
