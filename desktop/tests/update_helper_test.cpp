// The real program as the finishing helper (--finish-update DATA BUNDLE) against fake
// bundles: shell scripts that play the new version confirming, never starting, or holding
// the instance lock and quitting.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/proc.h"
#include "support/support.h"
#include "update/update.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;
using test::write;

// What a fake version does when started: it notes its start in ../log beside the data
// folder, then acts.
const char* confirms = R"(flock "$TOVO_CODE_DATA/updates/lock" sh -c '
  printf "%s" "{\"staged\":null,\"pending\":null,\"failed\":[],\"held\":false,\"notice\":\"\"}" > "$TOVO_CODE_DATA/updates/state.tmp"
  mv "$TOVO_CODE_DATA/updates/state.tmp" "$TOVO_CODE_DATA/updates/state.json"
  sleep 1')";
const char* never_starts = "exit 0";
const char* holds_then_quits = R"(flock "$TOVO_CODE_DATA/updates/lock" sleep 1)";

void fake_bundle(const fs::path& at, std::string_view version, std::string_view act) {
  write(at / "bundle.json",
        fmt::format(R"({{"CFBundleShortVersionString":"{}","CFBundleIdentifier":"ru.kestrom.tovo-code"}})", version));
  write(at / "bin/tovo-code",
        fmt::format("#!/bin/sh\necho {} >> \"$TOVO_CODE_DATA/../log\"\n{}\n", version, act));
  fs::permissions(at / "bin/tovo-code", fs::perms(0755));
}

struct Helper : ::testing::Test {
  test::TempDir tmp{"tovo-helper"};
  fs::path data = tmp.path / "data";
  fs::path installed = tmp.path / "opt/tovo";

  void stage(std::string_view act, bool with_app = true) {
    fake_bundle(installed, "0.2.0", "exit 0");
    if (with_app) fake_bundle(data / "updates/0.2.1/tovo", "0.2.1", act);
    else write(data / "updates/0.2.1/readme", "x");
    update::Saved s;
    s.staged = "0.2.1";
    update::save(data, s);
  }

  // Runs the helper to its end, with a short watch: polls of 50 ms, 20 free polls before the
  // new version was seen, 4 after.
  void finish(const fs::path& bundle) {
    proc::Options o;
    o.argv = {TOVO_PROGRAM, "--finish-update", data.string(), bundle.string()};
    o.env_changes = {{"TOVO_CODE_DATA", data.string()}, {"TOVO_UPDATE_LIMITS", "30000,50,20,4,10000"}};
    o.time_limit = std::chrono::seconds(60);
    auto r = proc::run(o);
    ASSERT_TRUE(r.exit.success()) << r.err;
  }

  std::string version_at(const fs::path& bundle) { return update::plist(bundle, update::version_key); }
  std::string log() { return test::slurp(tmp.path / "log"); }
};

TEST_F(Helper, AConfirmedVersionStaysAndThePreviousBundleIsDeleted) {
  stage(confirms);
  finish(installed);
  EXPECT_EQ(version_at(installed), "0.2.1");
  EXPECT_FALSE(fs::exists(data / "updates/0.2.1/tovo"));
  auto s = update::load(data);
  EXPECT_FALSE(s.pending);
  EXPECT_FALSE(s.staged);
  EXPECT_TRUE(s.failed.empty());
  EXPECT_EQ(log(), "0.2.1\n");
}

TEST_F(Helper, AVersionThatNeverStartsIsRolledBack) {
  stage(never_starts);
  finish(installed);
  EXPECT_EQ(version_at(installed), "0.2.0");
  auto s = update::load(data);
  EXPECT_EQ(s.notice, "Версия 0.2.1 не запустилась, вернулась прежняя");
  EXPECT_EQ(s.failed, std::vector<std::string>{"0.2.1"});
  EXPECT_FALSE(s.pending);
  EXPECT_TRUE(test::eventually([&] { return log() == "0.2.1\n0.2.0\n"; })) << log();
}

TEST_F(Helper, AVersionThatHoldsTheLockThenQuitsIsRolledBack) {
  stage(holds_then_quits);
  auto start = std::chrono::steady_clock::now();
  finish(installed);
  // Seen holding the lock for a second, then 4 free polls: well before the 20-poll limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(version_at(installed), "0.2.0");
  EXPECT_EQ(update::load(data).failed, std::vector<std::string>{"0.2.1"});
}

TEST_F(Helper, NoApplicationIsHeldWithANotice) {
  stage("", false);
  finish(installed);
  auto s = update::load(data);
  EXPECT_TRUE(s.held);
  EXPECT_EQ(s.staged, "0.2.1");
  EXPECT_EQ(s.notice, "Версия 0.2.1 не установилась: В обновлении нет приложения");
  EXPECT_EQ(version_at(installed), "0.2.0");
  EXPECT_TRUE(test::eventually([&] { return log() == "0.2.0\n"; })) << log();
}

TEST_F(Helper, ASwapAcrossFileSystemsIsHeldWithTheSystemsText) {
  auto far = fs::path("/dev/shm") / ("tovo-helper-" + new_id());
  stage(confirms);
  fake_bundle(far / "tovo", "0.2.0", "exit 0");
  finish(far / "tovo");
  auto s = update::load(data);
  std::error_code ec;
  fs::remove_all(far, ec);
  EXPECT_TRUE(s.held);
  EXPECT_EQ(s.notice, "Версия 0.2.1 не установилась: Invalid cross-device link");
}

TEST_F(Helper, WithoutAStagedVersionNothingIsTouched) {
  fake_bundle(installed, "0.2.0", "exit 0");
  update::save(data, {});
  finish(installed);
  EXPECT_EQ(version_at(installed), "0.2.0");
  EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace tovo
