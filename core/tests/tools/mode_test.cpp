#include "tools/mode.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/lib.h"
#include "support/support.h"
#include "tools/browser.h"
#include "tools/tools.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- fixtures ----

// A scratch folder with a fake home folder inside, set as HOME for the test's duration:
//   <T>/home                                  HOME
//   <T>/home/work/proj                        the project (a git repository)
//   <T>/home/work/lib                         its allowed folder
//   <T>/home/.local/share/ru.kestrom.tovo-code the application's data folder
//   <T>/tmp/tovo-code-1                       the command's temporary folder
class Home : public ::testing::Test {
 protected:
  void SetUp() override {
    t = fs::canonical(tmp.path);
    home = folder("home");
    if (const char* h = std::getenv("HOME")) saved_home = h;
    setenv("HOME", home.c_str(), 1);
    root = folder("home/work/proj");
    lib = folder("home/work/lib");
    data = folder("home/.local/share/ru.kestrom.tovo-code");
    temp = folder("tmp/tovo-code-1");
    project.id = "p1";
    project.path = root.string();
    project.allowed = {lib.string()};
    at_home.path = home.string();
  }
  void TearDown() override {
    if (saved_home)
      setenv("HOME", saved_home->c_str(), 1);
    else
      unsetenv("HOME");
  }

  fs::path folder(const std::string& rel) {
    fs::create_directories(t / rel);
    return t / rel;
  }
  fs::path file(const std::string& rel, const std::string& text = "x") {
    test::write(t / rel, text);
    return t / rel;
  }
  // Runs git in a folder; fails the test when git does.
  void git(const fs::path& dir, const std::string& args) {
    auto cmd = fmt::format("git -C '{}' -c user.name=t -c user.email=t@t -c init.defaultBranch=main {} >/dev/null 2>&1",
                           dir.string(), args);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  test::TempDir tmp{"tovo-mode"};
  fs::path t, home, root, lib, data, temp;
  Project project;  // can be sandboxed
  Project at_home;  // its folder is the home folder: cannot be sandboxed
  std::optional<std::string> saved_home;
};

// ---- decisions ----

// What the run loop does with one call: writes the cage of run_command into `boxed` when
// the project can be sandboxed, finds the effect (a command in the read cage only reads),
// then asks for the offer and the verdict.
struct Outcome {
  std::string cage;  // "none" when run_command gets no cage, "-" for other tools
  std::string verdict;
  std::string offer;  // keys joined by " | ", then " / " label, " / " chat, site or project
};

Outcome run(std::string_view mode, std::string_view tool, json args, const Project& project, const fs::path& data,
            bool granted, std::string mcp_effect = "external") {
  Outcome out{"-", "", ""};
  if (tool == "run_command") {
    if (args.is_object()) args.erase("boxed");
    std::optional<std::string> c;
    if (mode::can_box(project, data)) c = mode::cage(mode, args, project);
    if (c) args["boxed"] = *c;
    out.cage = c.value_or("none");
  }
  auto effect = tools::effect(tool).value_or(mcp_effect);
  if (mode::boxed(args) == "read") effect = "read";
  auto o = mode::offer(mode, tool, args);
  std::string keys;
  for (auto& k : o.keys) keys += (keys.empty() ? "" : " | ") + k;
  out.offer = keys + " / " + o.label + " / " + (o.chat ? "chat" : o.site ? "site" : "project");
  out.verdict = mode::decide(mode, tool, effect, args, project, granted);
  return out;
}

struct DecisionRow {
  const char* mode;
  const char* tool;
  const char* args;
  bool box;  // the project can be sandboxed
  bool granted;
  const char* cage;
  const char* verdict;
  const char* offer;
  const char* effect = "external";  // of an MCP tool
};

constexpr const char* sandbox_chat = "run_command в песочнице / Разрешать в этом чате / chat";
constexpr const char* command_chat = "run_command / Разрешать в этом чате / chat";

TEST_F(Home, DecisionsOfEveryModeForEveryKindOfCall) {
  file("home/work/proj/src/a.txt");
  folder("home/work/proj/sub/.git/hooks");
  file("home/work/lib/.mcp.json");
  const DecisionRow rows[] = {
      // plan: commands only in the read cage, nothing else that changes anything
      {"plan", "run_command", R"({"command":"ls -la"})", true, false, "read", "approved", sandbox_chat},
      {"plan", "run_command", R"({"command":"rm -rf src"})", true, false, "read", "approved", sandbox_chat},
      {"plan", "run_command", R"({"command":"ls"})", false, false, "none", "closed", command_chat},
      {"plan", "write_file", R"({"path":"a.txt"})", true, false, "-", "closed", "write_file / Разрешать в этом чате / chat"},
      {"plan", "read_file", R"({"path":"a.txt"})", true, false, "-", "approved", "read_file / Разрешать «read_file» в проекте / project"},
      {"plan", "github__create_issue", "{}", true, false, "-", "closed", "github__* / Разрешать github в проекте / project"},
      {"plan", "github__list_issues", "{}", true, false, "-", "approved", "github__* / Разрешать github в проекте / project", "read"},
      {"plan", "browser_open", R"({"url":"https://example.com","site":"example.com"})", true, false, "-", "approved", "browser_read example.com / Разрешать на этом сайте / site"},
      {"plan", "browser_click", R"({"id":3,"site":"example.com"})", true, false, "-", "closed", "browser_act example.com / Разрешать на этом сайте / site"},
      // ask: everything that is not a read waits, offered for the chat
      {"ask", "run_command", R"({"command":"ls -la"})", true, false, "read", "approved", sandbox_chat},
      {"ask", "run_command", R"({"command":"npm test"})", true, false, "none", "approval", command_chat},
      {"ask", "run_command", R"({"command":"npm test"})", true, true, "none", "approved", command_chat},
      {"ask", "run_command", R"({"command":"git pull"})", true, false, "none", "approval", command_chat},
      {"ask", "run_command", R"({"command":"ls"})", false, false, "none", "approval", command_chat},
      {"ask", "write_file", R"({"path":"src/a.txt"})", true, false, "-", "approval", "write_file / Разрешать в этом чате / chat"},
      {"ask", "github__create_issue", "{}", true, false, "-", "approval", "github__create_issue / Разрешать в этом чате / chat"},
      {"ask", "github__list_issues", "{}", true, false, "-", "approved", "github__list_issues / Разрешать в этом чате / chat", "read"},
      {"ask", "browser_open", R"({"site":"example.com"})", true, false, "-", "approval", "browser_read example.com / Разрешать в этом чате / chat"},
      {"ask", "browser_open", R"({"url":"ftp://x","problem":"Открываются только адреса http и https"})", true, false, "-", "approved", "browser_read  / Разрешать в этом чате / chat"},
      {"ask", "browser_read", R"({"site":"example.com"})", true, true, "-", "approved", "browser_read example.com / Разрешать в этом чате / chat"},
      {"ask", "browser_click", R"({"site":"example.com"})", true, false, "-", "approval", "browser_act example.com / Разрешать в этом чате / chat"},
      // edits: file writes run unless protected; other commands wait with a project offer
      {"edits", "run_command", R"({"command":"ls -la"})", true, false, "read", "approved", sandbox_chat},
      {"edits", "run_command", R"({"command":"npm test"})", true, false, "none", "approval", "$ npm test / Разрешать «npm test» в проекте / project"},
      {"edits", "run_command", R"({"command":"npm run build && npm test"})", true, false, "none", "approval",
       "$ npm run build | $ npm test / Разрешать «npm run build», «npm test» в проекте / project"},
      {"edits", "run_command", R"({"command":"npm test"})", true, true, "none", "approved", "$ npm test / Разрешать «npm test» в проекте / project"},
      {"edits", "run_command", R"({"command":"git pull"})", true, false, "none", "approval", "$ git pull / Разрешать «git pull» в проекте / project"},
      {"edits", "run_command", R"({"command":"git fetch"})", false, false, "none", "approved", "$ git fetch / Разрешать «git fetch» в проекте / project"},
      {"edits", "run_command", R"({"command":"ls"})", false, false, "none", "approval", command_chat},
      {"edits", "write_file", R"({"path":"src/a.txt"})", true, false, "-", "approved", "write_file / Разрешать в этом чате / chat"},
      {"edits", "write_file", R"({"path":".GIT/config"})", true, false, "-", "approval", "write_file / Разрешать в этом чате / chat"},
      {"edits", "write_file", R"({"path":"sub/.git/hooks/pre-commit"})", true, false, "-", "approval", "write_file / Разрешать в этом чате / chat"},
      {"edits", "write_file", R"({"path":".vscode/settings.json"})", true, false, "-", "approval", "write_file / Разрешать в этом чате / chat"},
      {"edits", "write_file", R"({"path":"src/.envrc"})", true, false, "-", "approved", "write_file / Разрешать в этом чате / chat"},
      {"edits", "write_file", R"({"path":".vscodex"})", true, false, "-", "approved", "write_file / Разрешать в этом чате / chat"},
      {"edits", "write_file", R"({"path":".claude/settings.json"})", true, true, "-", "approved", "write_file / Разрешать в этом чате / chat"},
      {"edits", "edit_file", R"({"path":".husky/pre-commit"})", true, false, "-", "approval", "edit_file / Разрешать в этом чате / chat"},
      {"edits", "write_file", R"({"path":"../lib/.mcp.json"})", true, false, "-", "approval", "write_file / Разрешать в этом чате / chat"},
      {"edits", "github__create_issue", "{}", true, false, "-", "approval", "github__* / Разрешать github в проекте / project"},
      {"edits", "github__delete_repo", "{}", true, false, "-", "approval", "github__delete_repo / Разрешать «github__delete_repo» в проекте / project"},
      {"edits", "github__Merge_Pull_Request", "{}", true, false, "-", "approval",
       "github__Merge_Pull_Request / Разрешать «github__Merge_Pull_Request» в проекте / project"},
      {"edits", "browser_read", R"({"site":"example.com"})", true, false, "-", "approval", "browser_read example.com / Разрешать на этом сайте / site"},
      // auto: commands in a cage run unless they wipe; writes run unless protected. A pull's
      // merge writes the work tree: it runs in the write cage (its fetch outside).
      {"auto", "run_command", R"({"command":"git pull"})", true, false, "write", "approved", sandbox_chat},
      {"auto", "run_command", R"({"command":"npm install"})", true, false, "net", "approved", sandbox_chat},
      {"auto", "run_command", R"({"command":"make","network":true})", true, false, "net", "approved", sandbox_chat},
      {"auto", "run_command", R"({"command":"ls -la"})", true, false, "write", "approved", sandbox_chat},
      {"auto", "run_command", R"({"command":"rm -rf src"})", true, false, "write", "approval", sandbox_chat},
      {"auto", "run_command", R"({"command":"rm -rf src"})", true, true, "write", "approved", sandbox_chat},
      {"auto", "run_command", R"({"command":"rm -rf src","full":true})", true, false, "none", "approval", command_chat},
      {"auto", "run_command", R"({"command":"rm -rf src","full":true})", true, true, "none", "approved", command_chat},
      {"auto", "run_command", R"({"command":"ls -la","full":true})", true, false, "none", "approval", command_chat},
      {"auto", "run_command", R"({"command":"git pull","full":true})", true, false, "none", "approval", "$ git pull / Разрешать «git pull» в проекте / project"},
      {"auto", "run_command", R"({"command":"rm -r $TMPDIR/x"})", true, false, "write", "approved", sandbox_chat},
      {"auto", "run_command", R"({"command":"rm -rf $TMPDIR/../.."})", true, false, "write", "approval", sandbox_chat},
      {"auto", "run_command", R"({"command":"rm -rf src","boxed":"read"})", true, false, "write", "approval", sandbox_chat},
      {"auto", "run_command", R"({"command":"ls"})", false, false, "none", "approval", command_chat},
      {"auto", "run_command", R"({"command":"git fetch"})", false, false, "none", "approved", "$ git fetch / Разрешать «git fetch» в проекте / project"},
      {"auto", "write_file", R"({"path":".git/config"})", true, false, "-", "approval", "write_file / Разрешать в этом чате / chat"},
      {"auto", "write_file", R"({"path":"src/a.txt"})", true, false, "-", "approved", "write_file / Разрешать в этом чате / chat"},
      {"auto", "browser_open", R"({"site":"example.com"})", true, false, "-", "approved", "browser_read example.com / Разрешать на этом сайте / site"},
      {"auto", "browser_click", R"({"site":"example.com"})", true, false, "-", "approval", "browser_act example.com / Разрешать на этом сайте / site"},
      {"auto", "browser_type", R"({"site":"example.com"})", true, true, "-", "approved", "browser_act example.com / Разрешать на этом сайте / site"},
      {"auto", "browser_click", R"({"problem":"В адресе нет сайта"})", true, false, "-", "approved", "browser_act  / Разрешать на этом сайте / site"},
      {"auto", "github__create_issue", "{}", true, false, "-", "approval", "github__* / Разрешать github в проекте / project"},
      {"auto", "github__list_issues", "{}", true, false, "-", "approved", "github__* / Разрешать github в проекте / project", "read"},
      // full: everything runs, commands without a cage
      {"full", "run_command", R"({"command":"rm -rf src"})", true, false, "none", "approved", command_chat},
      {"full", "run_command", R"({"command":"rm -rf src"})", false, false, "none", "approved", command_chat},
      {"full", "write_file", R"({"path":".git/config"})", true, false, "-", "approved", "write_file / Разрешать в этом чате / chat"},
      {"full", "browser_click", R"({"site":"example.com"})", true, false, "-", "approved", "browser_act example.com / Разрешать на этом сайте / site"},
      {"full", "github__delete_repo", "{}", true, false, "-", "approved", "github__delete_repo / Разрешать «github__delete_repo» в проекте / project"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(fmt::format("{} {} {} box={} granted={}", r.mode, r.tool, r.args, r.box, r.granted));
    auto got = run(r.mode, r.tool, json::parse(r.args), r.box ? project : at_home, data, r.granted, r.effect);
    EXPECT_EQ(got.cage, r.cage);
    EXPECT_EQ(got.verdict, r.verdict);
    EXPECT_EQ(got.offer, r.offer);
  }
}

// Lines the analysis cannot follow get the verdict of "any other command" in every mode.
TEST_F(Home, UnanalysableCommandsInEveryMode) {
  const std::string lines[] = {"", "   ", "echo 'unclosed", "echo \"a\\", "cat <<EOF\nx\nEOF",
                               std::string(300000, 'a') + " '", std::string(50000, '(')};
  struct Expect {
    const char* mode;
    const char* boxed_cage;
    const char* boxed_verdict;
    const char* unboxed_verdict;
  } expect[] = {
      {"plan", "read", "approved", "closed"},   {"ask", "none", "approval", "approval"},
      {"edits", "none", "approval", "approval"}, {"auto", "write", "approved", "approval"},
      {"full", "none", "approved", "approved"},
  };
  for (auto& line : lines) {
    for (auto& e : expect) {
      SCOPED_TRACE(fmt::format("{} {:.40}", e.mode, line));
      auto args = json{{"command", line}};
      auto boxed = run(e.mode, "run_command", args, project, data, false);
      EXPECT_EQ(boxed.cage, e.boxed_cage);
      EXPECT_EQ(boxed.verdict, e.boxed_verdict);
      auto unboxed = run(e.mode, "run_command", args, at_home, data, false);
      EXPECT_EQ(unboxed.cage, "none");
      EXPECT_EQ(unboxed.verdict, e.unboxed_verdict);
      if (std::string(e.mode) != "plan" && boxed.cage != "write") {
        EXPECT_EQ(boxed.offer, command_chat);
      }
    }
  }
  // Missing or mistyped arguments count as the empty command.
  for (auto* args : {"null", "{}", R"({"command":5})", R"({"command":null,"full":"yes"})"}) {
    SCOPED_TRACE(args);
    auto got = run("auto", "run_command", json::parse(args), project, data, false);
    EXPECT_EQ(got.cage, "write");
    EXPECT_EQ(got.verdict, "approved");
  }
  // An unanalysable line can still wipe: in a cage it then waits.
  auto wipe = run("auto", "run_command", json{{"command", "rm -rf $(pwd)"}}, project, data, false);
  EXPECT_EQ(wipe.cage, "write");
  EXPECT_EQ(wipe.verdict, "approval");
}

TEST_F(Home, BoxedReadsTheCageBack) {
  EXPECT_EQ(mode::boxed(json{{"boxed", "net"}}), "net");
  EXPECT_EQ(mode::boxed(json{{"boxed", true}}), std::nullopt);
  EXPECT_EQ(mode::boxed(json::array()), std::nullopt);
  EXPECT_EQ(mode::boxed(json()), std::nullopt);
}

TEST(ModeOffer, JsonFormHasSortedKeys) {
  mode::Offer o{{"$ npm test"}, "Разрешать «npm test» в проекте", false, false};
  EXPECT_EQ(json(o).dump(), R"({"chat":false,"keys":["$ npm test"],"label":"Разрешать «npm test» в проекте","site":false})");
}

// ---- places ----

TEST_F(Home, CanBoxOnlyProjectsAwayFromHomeAndData) {
  folder("elsewhere/x");
  struct Row {
    const char* name;
    std::string path;
    std::vector<std::string> allowed;
    bool can;
  } rows[] = {
      {"project with an allowed folder", root.string(), {lib.string()}, true},
      {"the home folder", home.string(), {}, false},
      {"an ancestor of the home folder", t.string(), {}, false},
      {"the root folder", "/", {}, false},
      {"home as an allowed folder", root.string(), {home.string()}, false},
      {"holds the data folder", (home / ".local").string(), {}, false},
      {"the data folder itself", data.string(), {}, false},
      {"data folder as an allowed folder", root.string(), {(home / ".local/share").string()}, false},
      {"no folder resolves", (t / "gone").string(), {(t / "gone2").string()}, false},
      {"only an allowed folder resolves", (t / "gone").string(), {(t / "elsewhere/x").string()}, true},
      {"outside the home folder", (t / "elsewhere").string(), {}, true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Project p;
    p.path = r.path;
    p.allowed = r.allowed;
    EXPECT_EQ(mode::can_box(p, data), r.can);
  }
  EXPECT_FALSE(mode::can_box(project, t / "no-data")) << "data folder does not resolve";
  setenv("HOME", (t / "no-home").c_str(), 1);
  EXPECT_FALSE(mode::can_box(project, data)) << "home does not resolve";
  unsetenv("HOME");
  EXPECT_FALSE(mode::can_box(project, data)) << "no HOME";
  EXPECT_EQ(mode::home(), std::nullopt);
}

// Auto mode runs a fetch without a cage only from a remote the project's own configuration
// defines, and a pull never (its fetch alone runs outside, see tools::run_command): a repository a command made in the project, named by its path, gets
// the write cage. The remotes are read from the configuration file alone, never through a
// file it includes, a legacy remotes/ or branches/ file, a link or a named pipe.
TEST_F(Home, FetchRunsUncagedOnlyFromTheProjectsOwnRemotes) {
  git(root, "init");
  git(root, "init -q up09");
  git(root, "remote add origin https://example.invalid/r.git");
  file("home/work/proj/extra.cfg", "[remote \"up09\"]\n\turl = up09\n");
  git(root, "config include.path ../extra.cfg");
  file("home/work/proj/.git/remotes/up10", "URL: up09\n");
  file("home/work/proj/.git/branches/up11", "up09\n");
  struct Row {
    const char* command;
    const char* cage;
  } rows[] = {
      {"git fetch origin main", "none"},  {"git fetch", "none"},          {"git pull up09 HEAD", "write"},
      {"git pull origin main", "write"},
      {"git fetch up10", "write"},        {"git fetch up11", "write"},    {"git fetch ./up09", "write"},
  };
  auto check = [&](const char* how) {
    for (auto& r : rows) {
      SCOPED_TRACE(std::string(how) + ": " + r.command);
      auto seen = run("auto", "run_command", json{{"command", r.command}}, project, data, false);
      EXPECT_EQ(seen.cage, r.cage);
      EXPECT_EQ(seen.verdict, "approved");
      EXPECT_EQ(mode::harmless_outside(project, r.command), std::string_view(r.cage) == "none");
    }
  };
  EXPECT_EQ(mode::remotes(project), std::vector<std::string>{"origin"});
  check("a configuration file");

  // A configuration that is a link or a named pipe defines no remote; none holds the reader.
  auto config = root / ".git/config";
  fs::rename(config, root / ".git/config.real");
  fs::create_symlink(root / ".git/config.real", config);
  EXPECT_TRUE(mode::remotes(project).empty());
  fs::remove(config);
  ASSERT_EQ(mkfifo(config.c_str(), 0600), 0);
  std::vector<std::string> seen{"held"};
  EXPECT_TRUE(test::returns_within([&] { seen = mode::remotes(project); }, {config}));
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(mode::harmless_outside(project, "git fetch origin main"));
  EXPECT_TRUE(mode::harmless_outside(project, "git fetch"));
}

TEST_F(Home, GuardedComparesCaseInsensitivelyFromEachRoot) {
  fs::create_directory_symlink(t / "nowhere", root / "dangling");
  file("home/work/lib/.husky/pre-push");
  folder("home/work/lib/src/.husky");
  struct Row {
    const char* args;
    bool guarded;
  } rows[] = {
      {R"({"path":".GIT/config"})", true},
      {R"({"path":".git"})", true},
      {R"({"path":"sub/.Git/hooks/pre-commit"})", true},
      {R"({"path":"deep/er/.git/objects/x"})", true},
      {R"({"path":".VSCode/settings.json"})", true},
      {R"({"path":".envrc"})", true},
      {R"({"path":".envrcx"})", false},
      {R"({"path":"src/.envrc"})", false},
      {R"({"path":".claude/settings.local.json"})", true},
      {R"({"path":".claude/settings.jsonx"})", false},
      {R"({"path":".claude/agents/x.md"})", false},
      {R"({"path":".claude/hooks/x.sh"})", true},
      {R"({"path":".mcp.json"})", true},
      {R"({"path":".idea"})", true},
      {R"({"path":".gitignore"})", false},
      {R"({"path":"src/main.cpp"})", false},
      {R"({"path":"../lib/.husky/pre-push"})", true},  // protected from the allowed folder
      {R"({"path":"../lib/src/.husky"})", false},
      {R"({"path":"/etc/.vscode"})", false},          // outside the project: not resolvable
      {R"({"path":"dangling/.envrc"})", false},
      {R"({"path":5})", false},
      {"{}", false},
      {"null", false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.args);
    EXPECT_EQ(mode::guarded(project, json::parse(r.args)), r.guarded);
  }
}

// A project inside another keeps its protected names when the outer project's model writes
// into it; a project beside it, or a plain folder, changes nothing.
TEST_F(Home, GuardedKeepsTheProtectedNamesOfAProjectInside) {
  folder("home/work/proj/nb/src");
  folder("home/work/proj/plain");
  folder("home/other");
  Project inner, beside, gone;
  inner.path = (root / "nb").string();
  beside.path = (t / "home/other").string();
  gone.path = (root / "gone").string();  // its folder is missing now, and may come back
  std::vector<Project> known{project, inner, beside, gone};
  struct Row {
    const char* path;
    bool guarded;
  } rows[] = {
      {"nb/.mcp.json", true},
      {"nb/.claude/settings.json", true},
      {"nb/.ENVRC", true},
      {"nb/src/main.c", false},
      {"plain/.envrc", false},
      {".envrc", true},
      {"src/nb/.envrc", false},
      {"gone/.mcp.json", true},
      {"gone/.claude/settings.json", true},
      {"gone/src/main.c", false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(mode::guarded(project, json{{"path", r.path}}, known), r.guarded);
    EXPECT_EQ(mode::decide("auto", "write_file", "write", json{{"path", r.path}}, project, false, known),
              r.guarded ? "approval" : "approved");
  }
  EXPECT_FALSE(mode::guarded(project, json{{"path", "nb/.mcp.json"}})) << "without the projects known";
}

// A project whose folder is a git directory (one added before such folders were refused)
// has no work files: a write anywhere in it asks, as to any `.git` path of a work tree.
TEST_F(Home, GuardedTakesAGitDirectoryRootAsGitsOwn) {
  git(root, "init");
  git(t / "home/work", "init -q --bare bare.git");
  struct Row {
    const char* name;
    fs::path folder;
    const char* path;
    bool guarded;
  } rows[] = {
      {"a work tree's .git", root / ".git", "config", true},
      {"a work tree's .git", root / ".git", "hooks/post-checkout", true},
      {"a folder inside it", root / ".git/refs", "heads/x", true},
      {"a bare repository", t / "home/work/bare.git", "hooks/pre-commit", true},
      {"a bare repository", t / "home/work/bare.git", "description", true},
      {"the work tree", root, "hooks/post-checkout", false},
      {"the work tree", root, "config", false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + r.path);
    Project p;
    p.path = r.folder.string();
    EXPECT_EQ(mode::guarded(p, json{{"path", r.path}}), r.guarded);
  }
}

// Any folder inside the project that git would take for a git directory is git's own: a
// bare repository, one whose objects and refs are links, a linked worktree's git directory.
TEST_F(Home, GuardedTakesEveryGitDirectoryInsideTheProjectAsGitsOwn) {
  git(root, "init -q --bare bb39");
  folder("home/work/proj/bx51/hooks");
  file("home/work/proj/bx51/HEAD", "ref: refs/heads/main\n");
  fs::create_directory_symlink(root / "bb39/objects", root / "bx51/objects");
  fs::create_directory_symlink(root / "bb39/refs", root / "bx51/refs");
  file("home/work/proj/wt/commondir", "../bb39\n");
  file("home/work/proj/half/HEAD");
  folder("home/work/proj/half/objects");
  struct Row {
    const char* path;
    bool guarded;
  } rows[] = {
      {"bb39/hooks/post-update", true}, {"bb39/config", true},  {"bb39/new/deep/x", true},
      {"bx51/hooks/reference-transaction", true},  {"bx51/config", true},  {"wt/gitdir", true},
      {"half/config", false},  // HEAD and objects without refs: not a git directory
      {"src/main.c", false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(mode::guarded(project, json{{"path", r.path}}), r.guarded);
    EXPECT_EQ(mode::decide("auto", "write_file", "write", json{{"path", r.path}}, project, false),
              r.guarded ? "approval" : "approved");
  }
}

TEST_F(Home, PrivatePlacesAreRefusedWhileTheirExceptionsRead) {
  file("home/Documents/notes.txt");
  file("home/.ssh/config");
  file("home/.SSH/key");
  file("home/.env.local");
  file("home/Library/Keychains/x");
  file("home/Library/Logs/x.log");
  file("home/Library/Caches/x");
  file("home/.config/gh/hosts.yml");
  file("home/.config/git/config");
  file("home/.claude.json.backup");
  file("home/certs/server.PEM");
  file("home/.local/share/keyrings/login.keyring");
  file("home/.mozilla/firefox/logins.json");
  file("home/.local/share/uv/python/x");
  file("home/.local/share/ru.kestrom.tovo-code/tovo-code.db");
  file("home/work/proj/.env");
  file("home/work/other/x.txt");
  file("elsewhere/id_ed25519.pub");
  file("elsewhere/.aws/credentials");
  file("elsewhere/plain.txt");

  const std::string refused = "Здесь могут лежать ключи или личные данные, модели они закрыты: ";
  struct Row {
    std::string path;
    std::string want;  // the canonical path, or the error text
  } rows[] = {
      {"~/Documents/notes.txt", (home / "Documents/notes.txt").string()},
      {"~/.config/git/config", (home / ".config/git/config").string()},
      {"~/Library/Logs/x.log", (home / "Library/Logs/x.log").string()},
      {"~/.local/share/uv/python/x", (home / ".local/share/uv/python/x").string()},
      {".env", (root / ".env").string()},  // inside the project everything reads
      {"../other/x.txt", (home / "work/other/x.txt").string()},
      {(t / "elsewhere/plain.txt").string(), (t / "elsewhere/plain.txt").string()},
      {"~/.ssh/config", refused + (home / ".ssh/config").string()},
      {"~/.SSH/key", refused + (home / ".SSH/key").string()},
      {"~/.env.local", refused + (home / ".env.local").string()},
      {"~/Library/Keychains/x", refused + (home / "Library/Keychains/x").string()},
      {"~/Library/Caches/x", refused + (home / "Library/Caches/x").string()},
      {"~/.config/gh/hosts.yml", refused + (home / ".config/gh/hosts.yml").string()},
      {"~/.claude.json.backup", refused + (home / ".claude.json.backup").string()},
      {"~/certs/server.PEM", refused + (home / "certs/server.PEM").string()},
      {"~/.local/share/keyrings/login.keyring", refused + (home / ".local/share/keyrings/login.keyring").string()},
      {"~/.mozilla/firefox/logins.json", refused + (home / ".mozilla/firefox/logins.json").string()},
      {"~/.local/share/ru.kestrom.tovo-code/tovo-code.db",
       refused + (home / ".local/share/ru.kestrom.tovo-code/tovo-code.db").string()},
      {"../../.ssh/config", refused + (root / "../../.ssh/config").string()},
      {(t / "elsewhere/id_ed25519.pub").string(), refused + (t / "elsewhere/id_ed25519.pub").string()},
      {(t / "elsewhere/.aws/credentials").string(), refused + (t / "elsewhere/.aws/credentials").string()},
      {"~/missing.txt", "Такого файла нет: " + (home / "missing.txt").string()},
      {"missing/x.txt", (root / "missing/x.txt").string()},  // a new name in the project
      {"../missing.txt", "Такого файла нет: " + (root / "../missing.txt").string()},
      {"~/work/proj/.env", (root / ".env").string()},  // a home path into the project
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.path);
    try {
      EXPECT_EQ(mode::readable(project, r.path, data).string(), r.want);
    } catch (const Error& e) {
      EXPECT_EQ(error_text(e), r.want);
    }
  }
}

TEST(ModePrivate, HomeRelativeNamesAndTheirExceptions) {
  struct Row {
    const char* rel;
    bool is;
  } rows[] = {
      {".config", true},           {".config/gh/hosts.yml", true}, {".Config/GH", true},
      {".config/git/config", false}, {".config/gitx", true},       {"Library", true},
      {"library/logs/x", false},   {"Library/Logsx/x", true},      {"Library/Fonts/a.ttf", false},
      {"Library/Developer/Xcode", false}, {".claude.json", true},  {".claude.json.bak", true},
      {".claude", false},          {".codex/auth.json", true},     {".password-store/x.gpg", true},
      {".netrc", true},            {".netrcx", false},             {"./.npmrc", true},
      {"Documents", false},        {"", false},                    {".local/share/keyrings/x", true},
      {".local/share/uv", false},  {".pki/nssdb", true},           {".zsh_history", true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.rel);
    EXPECT_EQ(mode::is_private(r.rel), r.is);
  }
}

// ---- sandbox profile ----

// Compares a text with a golden file; TOVO_UPDATE_GOLDEN=1 rewrites the file instead.
void golden(const std::string& name, const std::string& text) {
  auto path = fs::path(TOVO_TEST_DATA) / "mode" / name;
  if (std::getenv("TOVO_UPDATE_GOLDEN")) {
    test::write(path, text);
    return;
  }
  ASSERT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(text, test::slurp(path)) << name;
}

// The "-D" definitions one per line, the scratch folder shown as <T>.
std::string definitions(const std::vector<std::string>& args, const fs::path& t) {
  std::string out;
  for (size_t i = 2; i + 1 < args.size(); i += 2) {
    EXPECT_EQ(args[i], "-D");
    auto d = args[i + 1];
    for (auto at = d.find(t.string()); at != std::string::npos; at = d.find(t.string()))
      d.replace(at, t.string().size(), "<T>");
    out += d + "\n";
  }
  return out;
}

TEST_F(Home, ProfilesOfEachCageMatchTheirGoldenFiles) {
  git(root, "init");
  for (auto* cage : {"read", "write", "net"}) {
    SCOPED_TRACE(cage);
    auto args = mode::profile(project, cage, temp, data);
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], "-p");
    golden(fmt::format("{}.sb", cage), args[1]);
    golden(fmt::format("{}.params", cage), definitions(args, t));
    EXPECT_EQ(args[1].find(t.string()), std::string::npos) << "a path inside the profile text";
  }
  golden("local-only.sb", std::string(mode::local_only_profile));
  EXPECT_EQ(mode::local_only_profile.size(), 429u);
}

TEST_F(Home, ProfileShapesByCage) {
  auto read = mode::profile(project, "read", temp, data);
  auto write = mode::profile(project, "write", temp, data);
  auto net = mode::profile(project, "net", temp, data);
  // No git repository: GIT is empty and leaves its two spaces; PROTECTED starts with the
  // first root's entries. Roots are P0 and P1, the temporary folder P2.
  EXPECT_NE(read[1].find(R"((subpath (param "P20"))  (literal)"), std::string::npos) << read[1];
  EXPECT_EQ(read[3], "P0=" + root.string());
  EXPECT_EQ(read[5], "P1=" + lib.string());
  EXPECT_EQ(read[7], "P2=" + temp.string());
  EXPECT_EQ(write[2 + 2 * 21 + 1], "P21=" + (root / ".git/hooks").string());
  // The read cage writes nothing but its temporary folder.
  EXPECT_EQ(read[1].find("(allow file-write* (subpath"), std::string::npos);
  EXPECT_NE(write[1].find("(allow file-write* (subpath (param \"P0\"))"), std::string::npos);
  EXPECT_NE(write[1].find(R"((subpath (param "P1"))  (subpath "/private/tmp"))"), std::string::npos);
  // The net cage has no private places, data folder, exceptions or secret-file rule.
  EXPECT_EQ(net[1].find("regex #\"/\\.(env"), std::string::npos);
  EXPECT_NE(net[1].find("(subpath \"/Users\")"), std::string::npos);
  EXPECT_NE(net[1].find("network-outbound"), std::string::npos);
  EXPECT_EQ(read[1].find("network"), std::string::npos);
  for (auto& a : net) EXPECT_EQ(a.find(data.string()), std::string::npos);
  EXPECT_EQ((read.size() - 2) / 2, 2 + 1 + 18 + 26 + 22 + 1 + 6 + 1 + 2u);
  EXPECT_EQ((write.size() - 2) / 2, (read.size() - 2) / 2);
  EXPECT_EQ((net.size() - 2) / 2, 2 + 1 + 18 + 26 + 1 + 2 + 6u);
}

TEST_F(Home, PlacesExposeThePathListsForEachCage) {
  git(root, "init");
  auto read = mode::places(project, "read", temp, data);
  EXPECT_EQ(read.cage, "read");
  ASSERT_EQ(read.roots.size(), 2u);
  EXPECT_EQ(read.roots[0].path, root);
  EXPECT_EQ(read.temp.at(0).path, temp);
  ASSERT_EQ(read.git.size(), 1u);
  EXPECT_EQ(read.git[0].path, root / ".git");
  EXPECT_EQ(read.guard.size(), 4 + 2 * 13u);
  EXPECT_TRUE(read.guard.back().literal);
  EXPECT_EQ(read.guard.back().path, lib / ".git");
  EXPECT_EQ(read.private_home.size(), 22u);
  EXPECT_EQ(read.private_home.back().path, home / "Library");
  EXPECT_EQ(read.data.at(0).path, data);
  EXPECT_EQ(read.allowed.size(), 6u);
  EXPECT_EQ(read.linux_private.size(), mode::linux_private_names.size());
  EXPECT_TRUE(read.gitconfig.at(0).literal);
  EXPECT_TRUE(read.caches.empty());
  auto net = mode::places(project, "net", temp, t / "no-data");  // net never looks at data
  EXPECT_TRUE(net.private_home.empty() && net.data.empty() && net.allowed.empty() && net.linux_private.empty());
  EXPECT_EQ(net.caches.size(), 6u);
  EXPECT_EQ(mode::places(project, "bogus", temp, data).cage, "read");  // the narrowest cage
}

TEST_F(Home, ProfileFailures) {
  try {
    mode::profile(project, "read", temp, t / "no-data");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  unsetenv("HOME");
  try {
    mode::profile(project, "net", temp, data);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Домашняя папка не найдена");
  }
}

TEST_F(Home, OddPathsOnlyEverAppearAsDefinitions) {
  auto odd = folder("home/work/my \"proj\" (ü) \\ ёж");
  Project p;
  p.path = odd.string();
  auto args = mode::profile(p, "write", temp, data);
  EXPECT_EQ(args[1].find("ёж"), std::string::npos);
  EXPECT_EQ(args[1].find("my \""), std::string::npos);
  EXPECT_EQ(args[3], "P0=" + odd.string());
}

TEST_F(Home, GitDirsOfRepositoriesWorktreesAndOddGitFiles) {
  // A plain repository, also from a sub-folder.
  git(root, "init");
  folder("home/work/proj/src/deep");
  EXPECT_EQ(mode::git_dirs(root), std::vector<fs::path>{root / ".git"});
  EXPECT_EQ(mode::git_dirs(root / "src/deep"), std::vector<fs::path>{root / ".git"});

  // A linked worktree: its git directory, then the main one through commondir.
  git(root, "commit --allow-empty -m first");
  git(root, "worktree add ../wt");
  auto wt = fs::canonical(t / "home/work/wt");
  std::vector<fs::path> both = {root / ".git/worktrees/wt", root / ".git"};
  EXPECT_EQ(mode::git_dirs(wt), both);
  // The same with the git directory named by a relative path.
  std::ofstream(wt / ".git") << "gitdir: ../proj/.git/worktrees/wt\n";
  EXPECT_EQ(mode::git_dirs(wt), both);
  // The profile of a worktree project names both and guards both.
  Project w;
  w.path = wt.string();
  auto places = mode::places(w, "write", temp, data);
  ASSERT_EQ(places.git.size(), 2u);
  EXPECT_EQ(places.guard.size(), 8 + 13u);
  EXPECT_EQ(places.guard[4].path, root / ".git/hooks");

  // A git directory without commondir (a submodule's) serves alone.
  auto sub = folder("home/work/sub");
  folder("home/work/proj/.git/modules/sub");
  file("home/work/proj/.git/modules/sub/HEAD", "ref: refs/heads/main\n");
  std::ofstream(sub / ".git") << "  gitdir:   " << (root / ".git/modules/sub").string() << "  \n";
  EXPECT_EQ(mode::git_dirs(sub), std::vector<fs::path>{root / ".git/modules/sub"});

  // A .git file that is not "gitdir:", or names no git directory, serves nothing, and the
  // first folder with a .git decides.
  struct Row {
    const char* name;
    std::string content;
  } rows[] = {
      {"not gitdir", "hello\n"},
      {"empty", ""},
      {"missing directory", "gitdir: ../nowhere"},
      {"directory without HEAD", "gitdir: ../empty-dir"},
  };
  folder("home/work/empty-dir");
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto odd = folder(std::string("home/work/odd-") + r.name);
    std::ofstream(odd / ".git") << r.content;
    folder(std::string("home/work/odd-") + r.name + "/inner");
    EXPECT_TRUE(mode::git_dirs(odd).empty());
    EXPECT_TRUE(mode::git_dirs(odd / "inner").empty());
  }
  EXPECT_TRUE(mode::git_dirs(folder("plain/folder")).empty());
}

// A `.git` file, a `commondir` or a folder on the way may be something a command planted:
// a link leads the read elsewhere, a named pipe would hold it for ever. Only a regular file
// is read; a `.git` that is a link to a folder still counts, as git takes it.
TEST_F(Home, GitDirsReadOnlyRegularFilesACommandPlanted) {
  git(root, "init");
  git(root, "commit --allow-empty -m first");
  git(root, "worktree add ../wt");
  auto wt = fs::canonical(t / "home/work/wt");
  auto g = root / ".git/worktrees/wt";
  file("home/work/gitfile", "gitdir: " + (root / ".git").string() + "\n");
  file("home/work/common", "../..\n");
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> plant;  // in a fresh folder, or in the worktree
    bool worktree;
    const char* want;  // "none", "its .git" or "its git directory alone"
  };
  std::vector<fs::path> pipes;
  auto pipe = [&](const fs::path& at) {
    ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
    pipes.push_back(at);
  };
  const Case cases[] = {
      {".git a link to a repository's folder", [&](auto& d) { fs::create_directory_symlink(root / ".git", d / ".git"); },
       false, "its .git"},
      {".git a link to a gitdir file", [&](auto& d) { fs::create_symlink(t / "home/work/gitfile", d / ".git"); }, false,
       "none"},
      {".git a named pipe", [&](auto& d) { pipe(d / ".git"); }, false, "none"},
      {".git a link to a named pipe", [&](auto& d) {
         pipe(d.parent_path() / (d.filename().string() + ".pipe"));
         fs::create_symlink(pipes.back(), d / ".git");
       }, false, "none"},
      {".git past the size of any gitdir file", [&](auto& d) {
         test::write(d / ".git", std::string(70 * 1024, ' ') + "gitdir: " + (root / ".git").string());
       }, false, "none"},
      {"commondir a link", [&](auto&) {
         fs::remove(g / "commondir");
         fs::create_symlink(t / "home/work/common", g / "commondir");
       }, true, "its git directory alone"},
      {"commondir a named pipe", [&](auto&) {
         fs::remove(g / "commondir");
         pipe(g / "commondir");
       }, true, "its git directory alone"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = c.worktree ? wt : folder("home/work/planted" + std::to_string(n++));
    c.plant(dir);
    std::string_view how = c.want;
    auto want = how == "its .git" ? std::vector<fs::path>{dir / ".git"}
                : how == "none"   ? std::vector<fs::path>{}
                                  : std::vector<fs::path>{g};
    std::vector<fs::path> seen;
    EXPECT_TRUE(test::returns_within([&] { seen = mode::git_dirs(dir); }, pipes)) << "held";
    EXPECT_EQ(seen, want);
    if (c.worktree) {
      fs::remove(g / "commondir");
      file("home/work/proj/.git/worktrees/wt/commondir", "../..\n");
    }
  }
}

// ---- browser helpers ----

TEST(Browser, ToolsSitesAndGrantKeys) {
  for (auto* tool : {"browser_open", "browser_read", "browser_click", "browser_type", "browser_back"})
    EXPECT_TRUE(browser::is(tool)) << tool;
  for (auto* tool : {"browser", "browser_close", "run_command", ""}) EXPECT_FALSE(browser::is(tool)) << tool;

  struct Row {
    const char* url;
    const char* want;  // the site or the error
  } rows[] = {
      {"https://www.Example.com/path?q=1", "example.com"},
      {"http://example.com:8080/x", "example.com:8080"},
      {"https://example.com:443/", "example.com"},
      {"http://EXAMPLE.com:80", "example.com"},
      {"https://example.com:80", "example.com:80"},
      {"https://sub.www.example.com", "sub.www.example.com"},
      {"http://127.0.0.1:3000", "127.0.0.1:3000"},
      {"http://[::1]:8080/", "[::1]:8080"},
      {"HTTPS://Пример.РФ/", "xn--e1afmkfd.xn--p1ai"},
      {"https://www.пример.рф:8443/", "xn--e1afmkfd.xn--p1ai:8443"},
      {"https://xn--E1AFMKFD.xn--p1ai/", "xn--e1afmkfd.xn--p1ai"},
      {"ftp://example.com", "Открываются только адреса http и https"},
      {"file:///etc/passwd", "Открываются только адреса http и https"},
      {"javascript:alert(1)", "Открываются только адреса http и https"},
      {"http://", "В адресе нет сайта"},
      {"example.com", "Адрес не разобран: example.com"},
      {"", "Адрес не разобран: "},
      {"https://exa mple.com", "Адрес не разобран: https://exa mple.com"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.url);
    try {
      EXPECT_EQ(browser::site(r.url), r.want);
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), r.want);
    }
  }

  EXPECT_EQ(browser::grant_key("browser_click", json{{"site", "example.com"}}), "browser_act example.com");
  EXPECT_EQ(browser::grant_key("browser_type", json::object()), "browser_act ");
  EXPECT_EQ(browser::grant_key("browser_open", json{{"site", "a.b:81"}}), "browser_read a.b:81");
  EXPECT_EQ(browser::grant_key("browser_back", json{{"site", 5}}), "browser_read ");
  EXPECT_EQ(browser::grant_key("browser_read", json()), "browser_read ");
}

}  // namespace
}  // namespace tovo
