// Companion applications found through their discovery files, as the method `tovo` lists
// them: what leaves the core, and what is planted in the shared temporary folder.
#include "mcp/mcp.h"
#include "support/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/config.h"
#include "support/everything.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json live(int port, const std::string& started = "2026-01-01") {
  return {{"pid", ::getpid()}, {"httpPort", port}, {"version", "3.1"}, {"startedAt", started},
          {"clientToken", "secret-token"}, {"socketPath", "/run/x.sock"}};
}

// Searches only a shared folder of the test's own: TMPDIR and the home folders point into
// the test's folder, and TOVO_DISCOVERY_DIR is unset.
class Discovery : public ::testing::Test, public test::AppFixture {
 protected:
  Discovery() : AppFixture("tovo-discovery") {}
  void SetUp() override {
    open();
    for (auto name : {"TOVO_DISCOVERY_DIR", "TMPDIR", "HOME", "XDG_DATA_HOME"}) {
      const char* v = std::getenv(name);
      saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::unsetenv("TOVO_DISCOVERY_DIR");
    ::setenv("TMPDIR", tmp.path.c_str(), 1);
    ::setenv("HOME", (tmp.path / "home").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    shared = tmp.path / "quillwork-mcp";
    fs::create_directories(shared / "inst");
    fs::permissions(shared, fs::perms::owner_all);
    fs::permissions(shared / "inst", fs::perms::owner_all);
  }
  void TearDown() override {
    for (auto& [name, v] : saved)
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
  }
  void put(const fs::path& file, const json& value) {
    test::write(file, value.dump());
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::vector<int> ports() {
    std::vector<int> out;
    for (auto& i : call("tovo")) out.push_back(i["port"]);
    return out;
  }

  fs::path shared;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(Discovery, ListsTheLiveInstanceWithoutItsSecrets) {
  put(shared / "inst/mcp.json", live(7601));
  auto found = call("tovo");
  EXPECT_EQ(found.dump(), R"([{"port":7601,"ready":true,"started_at":"2026-01-01","version":"3.1"}])");
}

// Names another user could plant, or that would hold the read, are passed over at once.
TEST_F(Discovery, PlantedNamesInTheSharedFolderAreIgnored) {
  put(shared / "inst/mcp.json", live(7601));
  put(tmp.path / "elsewhere.json", live(7602));
  fs::create_symlink(tmp.path / "elsewhere.json", shared / "inst/mcp-link.json");
  ASSERT_EQ(::mkfifo((shared / "inst/mcp-pipe.json").c_str(), 0600), 0);
  put(shared / "inst/mcp-open.json", live(7603));
  fs::permissions(shared / "inst/mcp-open.json", fs::perms::group_write, fs::perm_options::add);
  fs::create_directories(tmp.path / "their");
  put(tmp.path / "their/mcp.json", live(7604));
  fs::create_directory_symlink(tmp.path / "their", shared / "linked");
  fs::create_directories(shared / "wide");
  put(shared / "wide/mcp.json", live(7605));
  fs::permissions(shared / "wide", fs::perms::others_write, fs::perm_options::add);
  if (::geteuid() == 0) {  // only root can hand a file to another user
    put(shared / "inst/mcp-other.json", live(7606));
    ASSERT_EQ(::chown((shared / "inst/mcp-other.json").c_str(), 65534, 65534), 0);
    fs::create_directories(shared / "nobody");
    put(shared / "nobody/mcp.json", live(7607));
    ASSERT_EQ(::chown((shared / "nobody").c_str(), 65534, 65534), 0);
  }
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ports(), std::vector<int>{7601});
  EXPECT_LT(std::chrono::steady_clock::now() - started, test::kPrompt);

  // A shared folder that others may write is not searched at all.
  fs::permissions(shared, fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(ports(), std::vector<int>{});
}

// A named pipe is never waited on in the user's own folders either.
TEST_F(Discovery, APipeInTheHomeFolderDoesNotHoldTheList) {
  auto own = tmp.path / "home/.local/share/Tovo";
  fs::create_directories(own);
  ASSERT_EQ(::mkfifo((own / "mcp.json").c_str(), 0600), 0);
  put(own / "mcp-a.json", live(7608));
  EXPECT_EQ(ports(), std::vector<int>{7608});
}

// The real MCP server named by a discovery file: saving a companion connection lists its
// tools.
TEST_F(Discovery, RealServerReachedThroughItsDiscoveryFile) {
  test::EverythingHttp server(TOVO_MCP_SERVERS);
  auto file = live(server.port);
  file.erase("socketPath");
  file.erase("clientToken");
  put(shared / "inst/mcp.json", file);
  Link link;
  link.name = "design";
  link.kind = "tovo";
  link.enabled = true;
  link.harness = "hux";
  auto saved_link = call("link_save", {{"link", link}, {"token", ""}});
  EXPECT_GT(saved_link["info"]["tools"].get<int>(), 3) << saved_link.dump();
}

}  // namespace
}  // namespace tovo
