// A chat's pull and merge requests through the real gh (aimed at a mock of the hosting API
// on 127.0.0.1) and through the scripted glab of tests/fakes.
#include "import/git.h"
#include "support/app.h"

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "support/loopback.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One request as gh's GraphQL query asks for it.
json node(int number, const std::string& branch, const std::string& state, json checks = json::array()) {
  // The checks sit deep: statusCheckRollup.nodes[0].commit.statusCheckRollup.contexts.nodes. Each
  // request built here has 3 additions, 1 deletion and CHANGES_REQUESTED, which the tests expect
  // back as "added" 3 and "review" "changes".
  return {{"number", number},
          {"title", "Запрос " + std::to_string(number)},
          {"url", "http://github.localhost/acme/app/pull/" + std::to_string(number)},
          {"headRefName", branch},
          {"state", state},
          {"isDraft", false},
          {"reviewDecision", "CHANGES_REQUESTED"},
          {"additions", 3},
          {"deletions", 1},
          {"id", "PR_" + std::to_string(number)},
          {"baseRefName", "main"},
          {"isCrossRepository", false},
          {"headRepositoryOwner", {{"id", "U"}, {"login", "acme"}}},
          {"statusCheckRollup",
           {{"nodes",
             {{{"commit",
                {{"statusCheckRollup",
                  {{"contexts", {{"nodes", checks}, {"pageInfo", {{"hasNextPage", false}, {"endCursor", ""}}}}}}}}}}}}}}};
}

// Both queries get this same envelope. It claims to be the whole result: totalCount is the number
// of nodes and hasNextPage is false, so there is no second page to ask for.
json answer(json nodes) {
  return {{"data",
           {{"repository",
             {{"pullRequests",
               {{"totalCount", nodes.size()}, {"nodes", nodes}, {"pageInfo", {{"hasNextPage", false}, {"endCursor", ""}}}}},
              {"defaultBranchRef", {{"name", "main"}}}}}}}};
}

// The hosting API as gh reaches it through HTTP_PROXY: the open list, and the merged
// request of the branch "feature" when asked by branch. Records the queries' names.
class Hosting {
 public:
  Hosting()
      : loop_([this](httplib::Server& s) {
          // Matches every path, because a client that goes through a proxy puts the absolute URL
          // in its request line.
          s.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            // Parsing does not throw: a body that is not JSON gives an empty query and falls
            // through to the "list" answer.
            auto body = json::parse(req.body, nullptr, false);
            auto query = body.is_object() ? body.value("query", "") : "";
            // Held for the rest of the handler, which runs on the server's thread while the test
            // calls refuse() and asked().
            std::lock_guard lock(mu_);
            // A refused request returns before it is recorded, so asked() lists only the queries
            // that were answered.
            if (refuse_) {
              res.status = 401;
              res.set_content(R"({"message":"Bad credentials"})", "application/json");
              return;
            }
            // One check for each way of counting: "a" has failed, "b" is unfinished, "c" is only
            // expected, "d" has passed. A CheckRun tells this by status and conclusion together, a
            // StatusContext by its state alone.
            json checks = {{{"__typename", "CheckRun"}, {"name", "a"}, {"status", "COMPLETED"}, {"conclusion", "FAILURE"}},
                           {{"__typename", "CheckRun"}, {"name", "b"}, {"status", "IN_PROGRESS"}, {"conclusion", ""}},
                           {{"__typename", "StatusContext"}, {"context", "c"}, {"state", "EXPECTED"}},
                           {{"__typename", "CheckRun"}, {"name", "d"}, {"status", "COMPLETED"}, {"conclusion", "SUCCESS"}}};
            if (query.find("PullRequestForBranch") != std::string::npos) {
              asked_.push_back("branch:" + body["variables"].value("headRefName", ""));
              // The answer is request 8 on "feature" whatever branch was asked for; the asked name
              // is kept only in asked_.
              res.set_content(answer({node(8, "feature", "MERGED", checks)}).dump(), "application/json");
            } else {
              asked_.push_back("list");
              // Neither open request is on "feature", so the request of that branch can come only
              // from the second query.
              res.set_content(answer({node(5, "main", "OPEN"), node(3, "other", "OPEN")}).dump(), "application/json");
            }
          });
        }) {}
  std::string proxy() const { return loop_.base(); }
  void refuse() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }
  // Returns a copy made under the lock, so the caller can compare it while the server still runs.
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  bool refuse_ = false;              // guarded by mu_
  std::vector<std::string> asked_;   // guarded by mu_
  test::Loopback loop_;              // last: its handler uses everything above
};

// Gives each test a git repository on branch "feature", a chat in its project, and an environment
// without the machine's own gh and proxy settings. Tests change the process environment freely,
// and TearDown puts the saved variables back.
class Pulls : public ::testing::Test, public test::AppFixture {
 protected:
  Pulls() : AppFixture("tovo-pulls") {}
  void SetUp() override {
    open();
    folder = tmp.path / "repo";
    fs::create_directories(folder);
    // An empty configuration folder hides any login saved on the machine, so gh is signed in only
    // when a test sets a token.
    config = tmp.path / "gh-config";
    fs::create_directories(config);
    sh("git init -q -b feature .");
    project = app->store.add_project("repo", folder.string());
    chat = app->store.add_chat(project.id, std::nullopt, "main", "t", "", std::nullopt, "hux");
    for (auto name : {"PATH", "GH_HOST", "GH_TOKEN", "GITHUB_TOKEN", "GH_CONFIG_DIR", "HTTP_PROXY",
                      "http_proxy", "NO_PROXY", "no_proxy", "GLAB_FAKE_LOG", "GLAB_FAKE_LIST",
                      "GLAB_FAKE_VIEW", "GLAB_FAKE_SLEEP", "CI", "GITHUB_ACTIONS"}) {
      const char* v = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to empty text, so that TearDown
      // can unset it again.
      saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      // PATH is saved but stays set, since git and the real gh are still looked up through it.
      if (std::string_view(name) != "PATH") ::unsetenv(name);
    }
    ::setenv("GH_CONFIG_DIR", config.c_str(), 1);
    ::setenv("GH_NO_UPDATE_NOTIFIER", "1", 1);
  }
  void TearDown() override {
    for (auto& [name, v] : saved)
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
  }
  void sh(const std::string& command) {
    // A failed assertion leaves only this helper: the test that called it is marked as failed but
    // runs on.
    ASSERT_EQ(std::system(("cd '" + folder.string() + "' && " + command + " >/dev/null 2>&1").c_str()), 0) << command;
  }
  // Aims gh at the mock: a github.localhost origin, a token, and the mock as the proxy.
  void aim(const Hosting& hosting) {
    // Fails if the repository already has an origin, so a test calls aim() once and adds no origin
    // itself. The address is plain http because HTTP_PROXY does not apply to https.
    sh("git remote add origin http://github.localhost/acme/app.git");
    ::setenv("GH_HOST", "github.localhost", 1);
    ::setenv("GH_TOKEN", "t", 1);
    ::setenv("HTTP_PROXY", hosting.proxy().c_str(), 1);
  }
  // A PATH of one folder holding links to the given programs.
  void path_of(const std::vector<std::pair<std::string, fs::path>>& programs) {
    auto bin = tmp.path / "bin";
    fs::create_directories(bin);
    // Throws if the link already exists, so path_of() is called once per test. PATH is then
    // replaced, not extended: a program left out of the list cannot be found.
    for (auto& [name, target] : programs) fs::create_symlink(target, bin / name);
    ::setenv("PATH", bin.c_str(), 1);
  }

  fs::path folder, config;
  Project project;
  Chat chat;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(Pulls, RealGhNotSignedInIsCachedUntilFresh) {
  sh("git remote add origin git@github.com:acme/app.git");
  auto first = call("pulls", {{"id", chat.id}});
  EXPECT_EQ(first["host"], "github");
  EXPECT_EQ(first["error"], "Вход закончился. Выполните gh auth login");
  EXPECT_EQ(call("pulls", {{"id", chat.id}}), first);  // the same answer, the same `at`
  auto again = call("pulls", {{"id", chat.id}, {"fresh", true}});
  EXPECT_EQ(again["error"], first["error"]);
  // The error text would be equal for a cached answer too; only the later `at` shows that a new
  // one was made.
  EXPECT_GT(again["at"].get<int64_t>(), first["at"].get<int64_t>());

  // gh words it otherwise where the environment looks like automation.
  for (auto name : {"CI", "GITHUB_ACTIONS"}) {
    SCOPED_TRACE(name);
    ::setenv(name, "true", 1);
    // Asks for a fresh answer, as the cached one would match without running gh. CI stays set in
    // the second pass, so that one runs with both variables.
    EXPECT_EQ(call("pulls", {{"id", chat.id}, {"fresh", true}})["error"], first["error"]);
  }
}

TEST_F(Pulls, RealGhThroughTheMockListsAndFetchesTheBranch) {
  Hosting hosting;
  aim(hosting);
  auto pulls = call("pulls", {{"id", chat.id}});
  ASSERT_EQ(pulls["error"], "") << pulls.dump();
  // The open list is asked first; it has no request for "feature", so a query by branch follows.
  EXPECT_THAT(hosting.asked(), ElementsAre("list", "branch:feature"));
  std::vector<int> numbers;
  for (auto& p : pulls["list"]) numbers.push_back(p["number"]);
  // The current branch's request is put first, then the open ones in the order they arrived.
  EXPECT_THAT(numbers, ElementsAre(8, 5, 3));
  auto& mine = pulls["list"][0];
  EXPECT_EQ(mine["current"], true);
  EXPECT_EQ(mine["state"], "merged");
  EXPECT_EQ(mine["review"], "changes");
  EXPECT_EQ(mine["failed"], 1);
  EXPECT_EQ(mine["pending"], 2);  // one still running, one expected
  EXPECT_EQ(mine["passed"], 1);
  EXPECT_EQ(mine["added"], 3);
  EXPECT_EQ(pulls["list"][1]["current"], false);

  hosting.refuse();
  // Without "fresh" the list cached above could be returned and the 401 never seen. The refused
  // token gives the same text as no login at all.
  auto refused = call("pulls", {{"id", chat.id}, {"fresh", true}});
  EXPECT_EQ(refused["error"], "Вход закончился. Выполните gh auth login");
}

TEST_F(Pulls, ABranchThatReadsAsAnOptionIsNeverViewed) {
  Hosting hosting;
  aim(hosting);
  // Writes HEAD directly, because git's own branch commands would take "-x" for an option. The
  // branch needs no commit.
  sh("git symbolic-ref HEAD refs/heads/-x");
  // gh itself would refuse "-x" as an unknown option before asking anything: a shim
  // in front of it records what it is given.
  auto log = tmp.path / "gh.log";
  // The shim runs gh by its absolute path; a lookup through PATH would find the shim again and
  // loop.
  test::write(tmp.path / "shim/gh", "#!/bin/sh\necho \"$1 $2\" >> '" + log.string() + "'\nexec /usr/bin/gh \"$@\"\n");
  fs::permissions(tmp.path / "shim/gh", fs::perms::owner_all);
  ::setenv("PATH", ((tmp.path / "shim").string() + ":" + std::getenv("PATH")).c_str(), 1);
  auto pulls = call("pulls", {{"id", chat.id}});
  EXPECT_EQ(pulls["branch"], "-x");
  EXPECT_EQ(pulls["error"], "");
  EXPECT_THAT(hosting.asked(), ElementsAre("list"));
  // The mock cannot see a command that gh rejects by itself, so the log is compared too: gh ran
  // once, for the list.
  EXPECT_EQ(test::slurp(log), "pr list\n");
}

TEST_F(Pulls, WithoutGhOnThePathTheAnswerSaysSo) {
  // The mixed case checks that the host is recognised whatever its letters' case.
  sh("git remote add origin https://GitHub.com/acme/app.git");
  // git stays reachable, so that gh is the one program missing.
  path_of({{"git", "/usr/bin/git"}});
  auto pulls = call("pulls", {{"id", chat.id}});
  EXPECT_EQ(pulls["host"], "github");
  EXPECT_EQ(pulls["error"], "Нужна программа gh. Установите GitHub CLI и выполните gh auth login");
}

TEST_F(Pulls, GlabGetsTheExactCommandLinesAndSwitches) {
  sh("git remote add origin git@gitlab.example.org:g/p.git");
  sh("git symbolic-ref HEAD refs/heads/topic");
  path_of({{"git", "/usr/bin/git"}, {"glab", fs::path(TOVO_SOURCE_DIR) / "tests/fakes/glab"}});
  auto log = tmp.path / "glab.log";
  ::setenv("GLAB_FAKE_LOG", log.c_str(), 1);
  ::setenv("GLAB_FAKE_LIST",
           R"([{"iid":4,"title":"Open","web_url":"https://gitlab.example.org/g/p/-/merge_requests/4","source_branch":"x","state":"opened","draft":true,"head_pipeline":{"status":"failed"}}])",
           1);
  ::setenv("GLAB_FAKE_VIEW",
           R"({"iid":6,"title":"Mine","web_url":"https://gitlab.example.org/g/p/-/merge_requests/6","source_branch":"topic","state":"merged","pipeline":{"status":"success"}})",
           1);
  auto pulls = call("pulls", {{"id", chat.id}});
  EXPECT_EQ(pulls["host"], "gitlab");
  ASSERT_EQ(pulls["list"].size(), 2u) << pulls.dump();
  // The request of branch "topic" comes first, although the open list with number 4 was fetched
  // before it.
  EXPECT_EQ(pulls["list"][0]["number"], 6);
  EXPECT_EQ(pulls["list"][0]["current"], true);
  EXPECT_EQ(pulls["list"][0]["passed"], 1);
  // An opened request with "draft" true is reported as "draft", not as open.
  EXPECT_EQ(pulls["list"][1]["state"], "draft");
  // The whole pipeline counts as one check: "failed" under head_pipeline gives failed 1 here,
  // "success" under pipeline gives passed 1 above.
  EXPECT_EQ(pulls["list"][1]["failed"], 1);
  // The whole log is compared, so an extra run, another order or a missing switch fails the test.
  // The view follows because the list holds only branch "x".
  EXPECT_EQ(test::slurp(log),
            "mr\nlist\n--output\njson\n--per-page\n20\n--\nGH_PROMPT_DISABLED=1 NO_COLOR=1\n"
            "mr\nview\ntopic\n--output\njson\n--\nGH_PROMPT_DISABLED=1 NO_COLOR=1\n");
}

TEST_F(Pulls, ASilentProgramIsStoppedAtTheLimit) {
  path_of({{"glab", fs::path(TOVO_SOURCE_DIR) / "tests/fakes/glab"}, {"sleep", "/usr/bin/sleep"}});
  ::setenv("GLAB_FAKE_SLEEP", "60", 1);
  auto started = std::chrono::steady_clock::now();
  // The text names 25 seconds though the limit passed is 300 ms: it does not follow the argument.
  EXPECT_EQ(test::outcome([&] { git::tool("glab", folder, {"mr", "list"}, std::chrono::milliseconds(300)); }),
            "glab не ответил за 25 секунд");
  // Well below the fake's 60 seconds, so waiting for it to finish would fail, yet with ample room
  // for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// Every branch and every set of links has a list of its own: lists that are no longer
// fresh go as new ones are kept, so the cache stays as small as one period's lists.
TEST(PullCache, KeepsOnlyListsStillFresh) {
  git::PullCache cache;
  constexpr int64_t period = git::PullCache::fresh_ms;
  git::Pulls list;
  list.branch = "feature";
  cache.keep("/p|main|", 0, list);
  cache.keep("/p|feature|", period - 1000, list);
  // The first list's age is now exactly one period, which already counts as stale; the second is
  // 1000 ms old and stays.
  cache.keep("/p|other|", period, list);  // the first is stale by now
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.fresh("/p|main|", period).has_value());
  ASSERT_TRUE(cache.fresh("/p|feature|", period).has_value());
  EXPECT_EQ(cache.fresh("/p|feature|", period)->branch, "feature");

  // A key per second for an hour keeps only the last period's keys.
  for (int64_t s = 0; s < 3600; ++s) cache.keep("/p|branch-" + std::to_string(s) + "|", period + s * 1000, list);
  // The last keep is at second 3599, and a key of second s stays while (3599 - s) * 1000 is less
  // than the period. Were the period 60,000 ms, seconds 3540 to 3599 would remain, 60 keys.
  EXPECT_EQ(cache.size(), static_cast<size_t>(period / 1000));
  EXPECT_TRUE(cache.fresh("/p|branch-3599|", period + 3599 * 1000).has_value());
}

}  // namespace
}  // namespace tovo
