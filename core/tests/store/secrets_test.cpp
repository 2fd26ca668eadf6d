// Secrets against a real Secret Service: the tests named Keyring* run in a child copy of
// this program, started inside a private session bus with a fresh gnome-keyring
// (keyring_session.sh), or with a session bus address that leads nowhere. The child copy
// registers them only when TOVO_KEYRING_INSIDE says which of the two it is.
#include "store/secrets.h"
#include "support/support.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/lib.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so each
// one closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Run {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string output;
};

// Runs a shell command line, collecting standard output and error.
Run run(const std::string& command) {
  // If popen fails, the result keeps status -1 and empty output, so a comparison with 0 fails as
  // well. The redirection is added at the end of the line, so in a pipeline it covers the standard
  // error of the last command only.
  Run r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  // Reads until the pipe is closed, and only then does pclose wait for the shell. The bytes are
  // appended by count, so a zero byte does not cut the output short.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Asks the shell, which exits with 0 when it can resolve the name. The name goes in unquoted and
// must be a plain word.
bool installed(const char* program) { return run(fmt::format("command -v {}", program)).status == 0; }

// A temporary folder for this suite.
struct TempDir : test::TempDir {
  TempDir() : test::TempDir("tovo-keyring") {}
};

// ---- In the child copy, inside a session with gnome-keyring --------------------------

Run secret_tool(const std::string& args) { return run("secret-tool " + args); }

// An empty result means that nothing was thrown. Turning the exception into text also lets a
// thread report its failure, since an exception leaving a thread would end the whole process.
std::string failure_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return "";
}

void StoredValueReadsBackAndSecretToolSeesIt() {
  Secrets secrets;
  secrets.set("model:a1", "sk-первый");
  secrets.set("model:b2", "sk-second");
  EXPECT_EQ(secrets.get("model:a1"), "sk-первый");
  EXPECT_EQ(secrets.get("model:b2"), "sk-second");
  // Looks the item up by its service and account attributes from another program, so it shows what
  // reached the keyring and not merely what Secrets remembers. Output is compared whole, so an
  // added newline would fail.
  auto seen = secret_tool("lookup service ru.kestrom.tovo-code account model:a1");
  EXPECT_EQ(seen.status, 0);
  EXPECT_EQ(seen.output, "sk-первый");
}

void ItemWrittenBySecretToolIsRead() {
  // The opposite direction: the item comes from outside. printf adds no newline, which would
  // otherwise become part of the secret.
  auto stored = run("printf 'token-z' | secret-tool store --label=z service ru.kestrom.tovo-code account link:z");
  ASSERT_EQ(stored.status, 0) << stored.output;
  EXPECT_EQ(Secrets().get("link:z"), "token-z");
  EXPECT_EQ(Secrets().get("link:y"), std::nullopt);
}

void NeverStoredIsNoneAndRemovesFine() {
  Secrets secrets;
  EXPECT_EQ(secrets.get("model:never"), std::nullopt);
  EXPECT_NO_THROW(secrets.remove("model:never"));
}

// Storing under an existing name must replace the item. Reading alone would not reveal a leftover
// duplicate, so the items are counted: secret-tool heads each one with a path in brackets, and
// --all makes it list every match, so one "[" means one item.
void SetTwiceLeavesOneItem() {
  Secrets secrets;
  secrets.set("gateway", "first");
  secrets.set("gateway", "second");
  EXPECT_EQ(secrets.get("gateway"), "second");
  auto found = secret_tool("search --all service ru.kestrom.tovo-code account gateway");
  ASSERT_EQ(found.status, 0) << found.output;
  EXPECT_EQ(std::count(found.output.begin(), found.output.end(), '['), 1) << found.output;
  EXPECT_THAT(found.output, testing::HasSubstr("secret = second"));
}

void RemoveDeletesTheItem() {
  Secrets secrets;
  secrets.set("link:gone", "x");
  secrets.remove("link:gone");
  EXPECT_EQ(secrets.get("link:gone"), std::nullopt);
  EXPECT_NE(secret_tool("lookup service ru.kestrom.tovo-code account link:gone").status, 0);
}

// An empty secret is a stored value and must not read as nullopt, which stands for "never stored".
void EmptyValueIsKept() {
  Secrets secrets;
  secrets.set("model:empty", "");
  EXPECT_EQ(secrets.get("model:empty"), "");
}

// Each thread has its own Secrets and its own item name, so a wrong value read back cannot come
// from another thread's regular writes. The vector has its four slots before the threads start and
// each writes only its own, so no lock is needed; the results are read after the joins.
void CallsFromSeveralThreads() {
  std::vector<std::thread> threads;
  std::vector<std::string> failures(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      failures[t] = failure_text([&] {
        Secrets secrets;
        auto name = fmt::format("model:t{}", t);
        for (int i = 0; i < 5; ++i) {
          secrets.set(name, fmt::format("v{}", i));
          if (secrets.get(name) != fmt::format("v{}", i)) throw Error("read back another value");
        }
        secrets.remove(name);
      });
    });
  for (auto& t : threads) t.join();
  EXPECT_THAT(failures, testing::Each(""));
}

// ---- In the child copy, with no session bus -------------------------------------------

void EachOperationFailsWithItsSentence() {
  // Constructed outside the try below, so with no bus the constructor itself must not throw; the
  // failure belongs to the single operations.
  Secrets secrets;
  struct Case {
    std::function<void()> call;
    const char* sentence;
  };
  const Case cases[] = {
      {[&] { secrets.get("gateway"); }, "Системное хранилище ключей недоступно"},
      {[&] { secrets.set("gateway", "secret-value-42"); }, "Ключ не сохранён в системном хранилище"},
      {[&] { secrets.remove("gateway"); }, "Ключ не удалён из системного хранилища"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // what() holds just the sentence for the operation, and the underlying reason travels as the
      // cause. error_text may add detail, but the value passed to set must not appear in it.
      EXPECT_STREQ(e.what(), c.sentence);
      ASSERT_NE(e.cause(), nullptr);
      EXPECT_STRNE(e.cause()->what(), "");
      EXPECT_THAT(error_text(e), testing::Not(testing::HasSubstr("secret-value-42")));
    }
  }
}

// Adapts a plain function to a googletest test, so that it can be registered at run time. An
// ASSERT in the function returns from that function only, which ends the test since nothing
// follows the call.
class Body : public testing::Test {
 public:
  explicit Body(void (*f)()) : f_(f) {}
  void TestBody() override { f_(); }

 private:
  void (*f_)();
};

// Without the variable nothing is registered, so an ordinary run does not list the Keyring tests.
// A value other than the two known ones leaves the list empty.
void register_child_tests() {
  const char* inside = std::getenv("TOVO_KEYRING_INSIDE");
  if (!inside) return;
  std::vector<std::pair<const char*, void (*)()>> tests;
  const char* suite = "";
  if (std::string_view(inside) == "service") {
    suite = "KeyringService";
    tests = {{"StoredValueReadsBackAndSecretToolSeesIt", StoredValueReadsBackAndSecretToolSeesIt},
             {"ItemWrittenBySecretToolIsRead", ItemWrittenBySecretToolIsRead},
             {"NeverStoredIsNoneAndRemovesFine", NeverStoredIsNoneAndRemovesFine},
             {"SetTwiceLeavesOneItem", SetTwiceLeavesOneItem},
             {"RemoveDeletesTheItem", RemoveDeletesTheItem},
             {"EmptyValueIsKept", EmptyValueIsKept},
             {"CallsFromSeveralThreads", CallsFromSeveralThreads}};
  } else if (std::string_view(inside) == "none") {
    suite = "KeyringAbsent";
    tests = {{"EachOperationFailsWithItsSentence", EachOperationFailsWithItsSentence}};
  }
  // The factory's return type tells googletest the fixture class, which must be the same
  // throughout a suite. googletest deletes each Body it gets. The capture [f = f] makes a copy,
  // since C++17 does not let a lambda capture a structured binding by its bare name.
  for (auto [name, f] : tests)
    testing::RegisterTest(suite, name, nullptr, nullptr, __FILE__, __LINE__,
                          [f = f]() -> testing::Test* { return new Body(f); });
}

// The comma expression runs the registration while globals are initialised, before main starts the
// tests. The variable must therefore already be in the environment when the process starts.
const bool child_tests_registered = (register_child_tests(), true);

// ---- In the test run itself ---------------------------------------------------------

// Runs the child copy of this program with the given environment and test suite, and
// expects every one of its tests to pass.
void expect_child_passes(const std::string& env, const std::string& wrapper, const char* suite) {
  // The link is resolved here, in this process. Passed on as it is, /proc/self/exe would name
  // whichever program opened it.
  auto self = fs::read_symlink("/proc/self/exe").string();
  // The timeout encloses the wrapper and the tests, so a hanging keyring call ends with a nonzero
  // status instead of blocking the run.
  auto r = run(fmt::format("{} timeout 120 {} {} --gtest_filter={}.*", env, wrapper, quote(self), suite));
  EXPECT_EQ(r.status, 0) << r.output;
  // Exit status 0 is not enough, as a filter that matches no test also ends with 0. At least one
  // passed test of the suite has to show in the output.
  EXPECT_THAT(r.output, testing::HasSubstr(fmt::format("[       OK ] {}.", suite))) << r.output;
  EXPECT_THAT(r.output, testing::Not(testing::HasSubstr("[  FAILED  ]"))) << r.output;
}

TEST(Secrets, AgainstGnomeKeyring) {
  for (auto program : {"dbus-run-session", "dbus-send", "gnome-keyring-daemon", "secret-tool"})
    if (!installed(program))
      GTEST_SKIP() << program << " is not installed (scripts/setup installs it): the Secret Service test cannot run";
  TempDir home;
  ASSERT_FALSE(home.path.empty());
  fs::create_directories(home.path / "run");
  // The runtime folder must be accessible to its owner alone, as the XDG rules require.
  fs::permissions(home.path / "run", fs::perms::owner_all);
  // Unsetting the bus address and the keyring control path cuts the child off from the user's own
  // session, and the new HOME keeps its keyring files in the temporary folder.
  auto env = fmt::format(
      "env -u DBUS_SESSION_BUS_ADDRESS -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u GNOME_KEYRING_CONTROL "
      "HOME={} XDG_RUNTIME_DIR={} TOVO_KEYRING_INSIDE=service",
      quote(home.path.string()), quote((home.path / "run").string()));
  auto wrapper = fmt::format("dbus-run-session -- sh {}", quote(TOVO_SOURCE_DIR "/core/tests/keyring_session.sh"));
  expect_child_passes(env, wrapper, "KeyringService");
}

// The bus address names a socket that is never created, so connecting fails. With DISPLAY unset,
// D-Bus cannot look for a bus through X11 either. The empty wrapper means the program runs
// directly under timeout.
TEST(Secrets, NoSecretService) {
  TempDir home;
  ASSERT_FALSE(home.path.empty());
  auto env = fmt::format("env -u DISPLAY HOME={0} XDG_RUNTIME_DIR={0} DBUS_SESSION_BUS_ADDRESS={1} TOVO_KEYRING_INSIDE=none",
                         quote(home.path.string()), quote("unix:path=" + (home.path / "nothing").string()));
  expect_child_passes(env, "", "KeyringAbsent");
}

TEST(Secrets, NameThatIsNoUtf8CannotBeAddressed) {
  // Refused before the keyring is asked, so this needs no Secret Service.
  Secrets secrets;
  // FF cannot occur in UTF-8. The three operations share one text here, whereas without a bus each
  // has a sentence of its own.
  for (auto call : std::vector<std::function<void()>>{[&] { secrets.get("model:\xff"); },
                                                      [&] { secrets.set("model:\xff", "v"); },
                                                      [&] { secrets.remove("model:\xff"); }}) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(error_text(e), "Системное хранилище ключей недоступно: имя ключа не в кодировке UTF-8");
    }
  }
}

TEST(Secrets, MemoryBackendKeepsItemsPerFamily) {
  auto secrets = Secrets::memory();
  // A copy refers to the same items: what is set through one is read, and removed, through the
  // other. The sequence also holds the memory backend to the keyring's rules: a second set
  // replaces, an empty value is kept, and removing an absent item is no error.
  auto copy = secrets;
  EXPECT_EQ(secrets.get("model:a"), std::nullopt);
  EXPECT_NO_THROW(secrets.remove("model:a"));
  secrets.set("model:a", "1");
  secrets.set("model:a", "2");
  secrets.set("model:b", "");
  EXPECT_EQ(copy.get("model:a"), "2");
  EXPECT_EQ(copy.get("model:b"), "");
  copy.remove("model:a");
  EXPECT_EQ(secrets.get("model:a"), std::nullopt);
  EXPECT_EQ(Secrets::memory().get("model:b"), std::nullopt);  // another family starts empty
}

}  // namespace
}  // namespace tovo
