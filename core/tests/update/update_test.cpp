// The updater's record, versions, instance lock, start-of-process clean-up, attach, alive
// and the install refusals.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/app.h"
#include "update/update.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;
using test::write;

// A bundle folder as an install lays it out.
fs::path make_bundle(const fs::path& at, std::string_view version,
                     std::string_view id = "ru.kestrom.tovo-code") {
  // The version and id are pasted into the JSON without escaping, so callers must pass text free
  // of quotes and backslashes. The folder is returned so that the call can initialise a fixture
  // field.
  write(at / "bin/tovo-code", "#!/bin/sh\n");
  write(at / "bundle.json", fmt::format(R"({{"CFBundleShortVersionString":"{}","CFBundleIdentifier":"{}"}})",
                                        version, id));
  return at;
}

// One saved record is compared byte for byte, then the same file is overwritten with hand-written
// texts. A wrong type anywhere costs the whole record: with "held":"yes" even the valid staged
// version reads as unset.
TEST(UpdateRecord, ReadsLenientlyAndWritesInKeyOrder) {
  test::TempDir tmp;
  auto data = tmp.path / "data";
  // No updates/ at all: defaults, and the first save makes the folder.
  auto none = update::load(data);
  EXPECT_FALSE(none.staged);
  update::Saved s;
  s.staged = "0.3.0";
  s.failed = {"0.2.1"};
  s.notice = "н";
  update::save(data, s);
  EXPECT_EQ(test::slurp(data / "updates/state.json"),
            R"({"staged":"0.3.0","pending":null,"failed":["0.2.1"],"held":false,"notice":"н"})");
  EXPECT_FALSE(fs::exists(data / "updates/state.tmp"));

  struct Case {
    const char* text;
    std::optional<std::string> staged;
    bool held;
  } cases[] = {
      {R"({"staged":"0.3.0","held":"yes"})", std::nullopt, false},      // wrong type: all defaults
      {R"({"staged":"0.3.0","held":true,"x":1})", "0.3.0", true},        // unknown key ignored
      {R"({"staged":"0.3.0","held":true})", "0.3.0", true},              // failed missing: empty
      {R"({"staged":"0.3.0","staged":"0.4.0"})", std::nullopt, false},  // duplicated key
      {R"({"staged":"0.3.0"} x)", std::nullopt, false},                 // text after the object
      {"not json", std::nullopt, false},
  };
  // The first save left "0.2.1" in failed and none of these texts has that key, so an empty list
  // shows that a load starts from defaults and keeps nothing from earlier contents.
  for (const auto& c : cases) {
    write(data / "updates/state.json", c.text);
    auto r = update::load(data);
    EXPECT_EQ(r.staged, c.staged) << c.text;
    EXPECT_EQ(r.held, c.held) << c.text;
    EXPECT_TRUE(r.failed.empty()) << c.text;
  }
}

TEST(UpdateVersion, ComparesFieldByFieldAndRefusesOtherForms) {
  // The newer column below is relative to this version. The assertion stops the test first when
  // the build's version changes, since rows such as 0.2.9 would then need new answers.
  ASSERT_EQ(std::string(update::current_version), "0.2.0");
  struct Case {
    const char* text;
    bool is_number;
    bool newer;
  } cases[] = {
      {"0.2.10", true, true},  {"0.2.9", true, true},     {"1.0.0", true, true},
      {"0.99.99", true, true}, {"0.2.0", true, false},    {"0.1.9", true, false},
      {"+0.+3.0", true, true}, {"0.3", false, false},     {"0.3.0-beta", false, false},
      {"v1.0.0", false, false}, {"0.3.0.1", false, false}, {"4294967296.0.0", false, false},
      {"0..3", false, false},  {"-1.0.0", false, false},  {"0.3. 0", false, false},
      {"4294967295.0.0", true, true},
  };
  // Text that is not a version must also never count as newer. 4294967295 is the largest unsigned
  // 32-bit value and is accepted; one more is refused instead of wrapping round to 0. A plus sign
  // passes, while a minus or a space does not.
  for (const auto& c : cases) {
    EXPECT_EQ(update::number(c.text).has_value(), c.is_number) << c.text;
    EXPECT_EQ(update::newer(c.text), c.newer) << c.text;
  }
  // Fields compare as numbers from the left: 1 beats 0 before the 99s are looked at, and 10 beats
  // 9, where a comparison of text would put "0.2.10" first.
  EXPECT_TRUE(*update::number("1.0.0") > *update::number("0.99.99"));
  EXPECT_TRUE(*update::number("0.2.10") > *update::number("0.2.9"));
}

// Both takers live in one process, so the lock has to conflict between two separate opens. A
// classic fcntl record lock belongs to the process and would let the second call through.
TEST(UpdateLock, SecondTakerWaitsThenGoesWithout) {
  test::TempDir dir;
  auto first = update::lock(dir.path, std::chrono::milliseconds(400));
  ASSERT_TRUE(first);
  // Without close-on-exec a program started from here would inherit the descriptor and could keep
  // the lock held after this process has gone.
  EXPECT_TRUE(::fcntl(first.get(), F_GETFD) & FD_CLOEXEC);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "updates").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. Nothing else in the test makes
  // the folder, so its owner-only mode comes from taking the lock.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.path / "updates/lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto start = std::chrono::steady_clock::now();
  // The refusal is an empty handle, not an exception, and it may come only after the full wait.
  // The steady clock keeps the measurement clear of changes to the system time.
  EXPECT_FALSE(update::lock(dir.path, std::chrono::milliseconds(400)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  first.reset();
  // With a wait of zero the lock must still be tried once before the time limit is looked at.
  EXPECT_TRUE(update::lock(dir.path, std::chrono::milliseconds(0)));
}

// Fields are initialised in the order they are declared, so tmp has to stay first and data has to
// come before updates. The running bundle lies outside the data folder that the clean-up works in.
struct Begin : ::testing::Test {
  test::TempDir tmp;
  fs::path data = tmp.path / "data";
  fs::path bundle = make_bundle(tmp.path / "opt/tovo", "0.2.0");
  fs::path updates = data / "updates";
};

TEST_F(Begin, ClearsStagedVersionsThatAreNotNewerAndRemovesTheirFolders) {
  // The running bundle is 0.2.0, so the two values cover an equal and an older version. Both must
  // be dropped even though held is set, and held is cleared with them.
  for (const char* v : {"0.2.0", "0.1.0"}) {
    update::Saved s;
    s.staged = v;
    s.held = true;
    update::save(data, s);
    make_bundle(updates / v / "tovo", v);
    write(updates / ("part-" + new_id()) / "a", "x");
    // The result lives for one turn of the loop. Its lock is released at the end of the turn,
    // which lets the next version's call take the lock again.
    auto begun = update::begin(data, bundle);
    EXPECT_FALSE(begun.quit);
    EXPECT_TRUE(begun.lock);
    auto after = update::load(data);
    EXPECT_FALSE(after.staged) << v;
    EXPECT_FALSE(after.held) << v;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(updates)) left.push_back(e.path().filename());
    // A directory iterator gives entries in no fixed order, so the names are sorted before they
    // are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"lock", "state.json"})) << v;
  }
}

TEST_F(Begin, ClearsAStagedVersionWithoutAnApplication) {
  update::Saved s;
  s.staged = "0.3.0";
  update::save(data, s);
  // 0.3.0 is newer than the running version, so its age cannot be the reason for clearing it. The
  // folder exists but holds no bundle.json.
  write(updates / "0.3.0/readme", "no bundle here");
  auto begun = update::begin(data, bundle);
  EXPECT_FALSE(begun.quit);
  EXPECT_FALSE(update::load(data).staged);
  EXPECT_FALSE(fs::exists(updates / "0.3.0"));
}

TEST_F(Begin, KeepsAHeldNewerVersionAndRemovesNothingWhilePending) {
  update::Saved s;
  s.staged = "0.3.0";
  s.held = true;
  update::save(data, s);
  make_bundle(updates / "0.3.0/tovo", "0.3.0");
  write(updates / "part-x/a", "x");
  auto begun = update::begin(data, bundle);
  EXPECT_FALSE(begun.quit);
  EXPECT_TRUE(fs::exists(updates / "0.3.0/tovo/bundle.json"));
  EXPECT_FALSE(fs::exists(updates / "part-x"));
  // If this lock stayed held, the next call would go without it and do no work, and the checks
  // below would pass for the wrong reason.
  begun.lock.reset();

  // The record still has 0.3.0 staged and held. A pending version alone has to stop the removal,
  // both of the part folder and of a version folder that is not the staged one.
  s.pending = "0.2.5";
  update::save(data, s);
  write(updates / "part-y/a", "x");
  write(updates / "0.2.5/old/a", "x");
  update::begin(data, bundle);
  EXPECT_TRUE(fs::exists(updates / "part-y/a"));
  EXPECT_TRUE(fs::exists(updates / "0.2.5/old/a"));
}

TEST_F(Begin, ALinkToAnOutsideFolderIsRemovedButNotWhatItPointsTo) {
  auto outside = tmp.path / "precious";
  write(outside / "keep.txt", "mine");
  write(outside / "sub/deep.txt", "mine too");
  // Nothing has been saved in this test, so the folder does not exist yet and the links could not
  // be created without it.
  fs::create_directories(updates);
  fs::create_directory_symlink(outside, updates / "0.9.9");
  fs::create_symlink(outside / "keep.txt", updates / "file-link");
  update::begin(data, bundle);
  // symlink_status looks at the link itself, so a link left behind would be found even if its
  // target had been deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(updates / "0.9.9")));
  EXPECT_EQ(test::slurp(outside / "keep.txt"), "mine");
  EXPECT_EQ(test::slurp(outside / "sub/deep.txt"), "mine too");
  EXPECT_TRUE(fs::is_symlink(updates / "file-link"));  // not a folder: left alone
}

TEST_F(Begin, WithoutABundleOnlyTakesTheLock) {
  update::Saved s;
  s.staged = "0.1.0";
  update::save(data, s);
  // begun stays in scope to the end of the test, so its lock is still held when the second call
  // asks for it.
  auto begun = update::begin(data, std::nullopt);
  EXPECT_TRUE(begun.lock);
  EXPECT_EQ(update::load(data).staged, "0.1.0");
  // A second copy waits, goes without the lock and does none of the work.
  auto second = update::begin(data, bundle);
  // That call does get the bundle, and with a free lock it would clear 0.1.0 as older than 0.2.0.
  // The surviving record therefore comes from the missing lock.
  EXPECT_FALSE(second.lock);
  EXPECT_EQ(update::load(data).staged, "0.1.0");
}

TEST(UpdateBundle, FindsTheFirstFolderWithItsDescriptionAndReadsKeys) {
  test::TempDir tmp;
  write(tmp.path / "plain/x", "");
  EXPECT_EQ(test::outcome([&] { update::bundle_in(tmp.path); }), "В обновлении нет приложения");
  make_bundle(tmp.path / "app", "0.3.0");
  EXPECT_EQ(update::bundle_in(tmp.path), tmp.path / "app");
  EXPECT_EQ(update::plist(tmp.path / "app", update::version_key), "0.3.0");
  EXPECT_EQ(test::outcome([&] { update::plist(tmp.path / "app", "Other"); }), "В приложении нет Other");
  // The plain folder has no bundle.json at all, and the message is the same as for a key missing
  // from an existing one.
  EXPECT_EQ(test::outcome([&] { update::plist(tmp.path / "plain", update::id_key); }),
            "В приложении нет CFBundleIdentifier");
}

TEST(UpdateBundle, ReadyPlaceRefusesAnotherDiskAndAMissingParent) {
  test::TempDir tmp;
  auto bundle = make_bundle(tmp.path / "opt/tovo", "0.2.0");
  EXPECT_EQ(test::outcome([&] { update::ready_place(bundle, tmp.path / "data"); }), "ok");
  // A bare relative name has an empty parent path, which is refused as a folder that was not
  // found.
  EXPECT_EQ(test::outcome([&] { update::ready_place("tovo", tmp.path / "data"); }),
            "Папка приложения не найдена");
  // /dev/shm is a file system of its own on Linux.
  std::error_code ec;
  auto shm = fs::path("/dev/shm") / ("tovo-upd-" + new_id());
  // The call returns true only when it made the folder. Where /dev/shm cannot be written, the
  // error code takes the failure and this part is skipped.
  if (fs::create_directories(shm, ec)) {
    auto far = make_bundle(shm / "tovo", "0.2.0");
    EXPECT_EQ(test::outcome([&] { update::ready_place(far, tmp.path / "data"); }),
              "Приложение лежит на другом диске. Перенесите Tovo Code в «Программы» и откройте оттуда");
    // The temporary folder's own clean-up does not reach here. The check above is an EXPECT, so
    // this line runs even when that check fails.
    fs::remove_all(shm, ec);
  }
}

// The application fixture is the first base, so its tmp exists before bundle is built under it.
// The application opens last, in the constructor body.
struct Attached : test::AppFixture, ::testing::Test {
  fs::path bundle = make_bundle(tmp.path / "opt/tovo", "0.2.0");
  Attached() { open(); }
};

TEST_F(Attached, AttachShowsAHeldUpdateAndTheNoticeOnce) {
  EXPECT_EQ(app->updater.status().phase, "off");
  update::Saved s;
  s.staged = "0.3.0";
  s.held = true;
  s.notice = "Версия 0.3.0 не установилась: x";
  update::save(data, s);
  // Events from opening the application are thrown away here, so that the last check sees only
  // what attach caused.
  seen.take();
  update::attach(*app, bundle, {});
  auto st = app->updater.status();
  EXPECT_EQ(st.phase, "ready");
  EXPECT_EQ(st.version, "0.3.0");
  EXPECT_EQ(st.notice, "Версия 0.3.0 не установилась: x");
  // The notice moves from the record into the status: it is blanked on disk while the status still
  // shows it, so the next start does not repeat it.
  EXPECT_EQ(update::load(data).notice, "");
  EXPECT_EQ(update::load(data).staged, "0.3.0");
  EXPECT_TRUE(test::of_type(seen.take(), "changed").empty());  // attach announces nothing
}

TEST_F(Attached, AliveClearsPendingOnly) {
  update::Saved s;
  s.pending = "0.3.0";
  s.failed = {"0.2.9"};
  update::save(data, s);
  call("update_alive");
  auto r = update::load(data);
  EXPECT_FALSE(r.pending);
  EXPECT_EQ(r.failed, std::vector<std::string>{"0.2.9"});
}

// Each step removes the cause of the refusal before it, so the messages show the order of the
// checks: no bundle, nothing downloaded, then work in progress.
TEST_F(Attached, InstallRefusesInOrder) {
  EXPECT_EQ(test::outcome([&] { call("update_install"); }),
            "Обновлять нечего: приложение запущено из исходников");
  update::attach(*app, bundle, {});
  EXPECT_EQ(test::outcome([&] { call("update_install"); }), "Обновление ещё не скачано");
  // The status is edited directly, so the second refusal is passed without a real download.
  update::set(*app, [](update::Status& s) { s.phase = "ready"; });
  app->importing = true;
  EXPECT_EQ(test::outcome([&] { call("update_install"); }),
            "Обновление установится, когда закончится работа");
  app->importing = false;
}

}  // namespace
}  // namespace tovo
