// Finding and installing the engine: a release server of our own on 127.0.0.1 answering as
// the GitHub REST API does, archives of the real llama-server, and the verification of it.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/net.h"
#include "base/proc.h"
#include "engine/engine.h"
#include "store/store.h"
#include "support/llama.h"
#include "support/loopback.h"
#include "support/support.h"
#include "tools/tools_io.h"

namespace tovo {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string releases = "/repos/ggml-org/llama.cpp/releases";

// The tests pack and run this real binary, so it has to be present in the llama folder.
fs::path real_server() { return test::llama_dir(TOVO_SOURCE_DIR) / "llama-server"; }

// Throws with the program's error output, so a failed zip or tar ends the test instead of leaving
// a broken archive to be tested.
void run(const std::vector<std::string>& argv, const fs::path& cwd) {
  proc::Options o;
  o.argv = argv;
  o.cwd = cwd.string();
  auto r = proc::run(o);
  if (!r.exit.success()) throw std::runtime_error(r.err);
}

// An archive of `folder` (relative to `stage`), as the release assets nest the program.
std::string archive(const fs::path& stage, const std::string& folder, bool zip) {
  auto out = stage / (zip ? "a.zip" : "a.tar.gz");
  // zip adds to an archive that already exists, so without this the entries of an earlier call
  // would remain in the new one.
  fs::remove(out);
  if (zip)
    run({"zip", "-qry", out.string(), folder}, stage);
  else
    run({"tar", "-czf", out.string(), folder}, stage);
  // Returns the bytes and not the path, because the next call overwrites the same file.
  return test::slurp(out);
}

// The digest and size describe `bytes` unless the caller passes a digest. A test can therefore
// give a wrong sum, or point the address at a redirect, and leave the rest consistent.
json asset(const std::string& name, const std::string& url, const std::string& bytes,
           std::optional<std::string> digest = std::nullopt) {
  return json{{"name", name},
              {"browser_download_url", url},
              {"digest", digest.value_or("sha256:" + tools::sha(bytes))},
              {"size", bytes.size()}};
}

// The release server: releases by tag, files by name; every request counted.
struct Releases {
  // Tests fill the tags, the list and the files before the call that makes the requests.
  std::map<std::string, json> tags;
  json list = json::array();
  std::map<std::string, std::string> files;
  // Atomic because the handlers count on the server's threads while the test reads the number from
  // its own.
  std::atomic<int> requests{0};
  std::string last_query;
  // Declared last so that the members its handlers use are built before it starts and destroyed
  // after it is gone. The handlers hold `this`, so the object must stay where it was made.
  test::Loopback server{[this](httplib::Server& s) {
    s.Get(releases, [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      // Keeps the page size that was asked for, or an empty string when the query had none.
      last_query = req.params.count("per_page") ? req.get_param_value("per_page") : "";
      res.set_content(list.dump(), "application/json");
    });
    s.Get(releases + "/tags/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      // The captured part of the path is the tag, looked up without inserting it, so an unknown
      // one gets a 404 as from the real API.
      auto it = tags.find(req.matches[1]);
      if (it == tags.end()) {
        res.status = 404;
        res.set_content(R"({"message":"Not Found"})", "application/json");
        return;
      }
      res.set_content(it->second.dump(), "application/json");
    });
    s.Get("/dl/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      // An unknown name is inserted as an empty file and answered with status 200 and no body, not
      // with a 404.
      res.set_content(files[req.matches[1]], "application/octet-stream");
    });
    // A hop to wherever the query says, as GitHub's download addresses redirect.
    s.Get("/hop", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      res.status = 302;
      // The target is sent back as it was given, so it may be a relative path, another host or
      // another scheme.
      res.set_header("Location", req.get_param_value("to"));
    });
  }};

  // `install` and `offer` take this base address as an argument, which is how their requests reach
  // this server.
  std::string api() const { return server.base(); }
  std::string url(const std::string& name) const { return server.url("/dl/" + name); }
  // The target goes into the query unescaped, so it must not contain characters such as & or #.
  std::string hop(const std::string& to) const { return server.url("/hop?to=" + to); }
  void release(const std::string& tag, json assets) {
    // Releasing the same tag again replaces its assets, which the second round of the archive test
    // relies on.
    tags[tag] = json{{"tag_name", tag}, {"assets", std::move(assets)}};
  }
};

// Each test gets its own folder, network object and release server. `tmp` comes first because the
// two paths after it are built from it.
struct EngineInstall : ::testing::Test {
  test::TempDir tmp;
  fs::path data = tmp.path / "data";
  fs::path stage = tmp.path / "stage";
  Net net;
  Releases gh;

  void SetUp() override {
    fs::create_directories(data / "engine");
    // This marker shows what became of the earlier engine: it must be gone after a successful
    // install and unchanged after a failed one.
    test::write(data / "engine/old", "the engine before");
    fs::create_directories(stage / "llama-b1/bin");
    fs::copy_file(real_server(), stage / "llama-b1/bin/llama-server");
  }

  // Gives the failure text of an install, for tests that expect a refusal.
  std::string install(const std::string& version) {
    return test::outcome([&] { engine::install(net, data, version, gh.api()); });
  }
  // Only the engine folder and nothing half-done beside it.
  std::vector<std::string> data_entries() {
    // The order of a directory listing is unspecified, so this suits comparison with a single
    // expected name; anything left beside the engine folder would add a second.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(data)) names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(EngineInstall, InstallsTheRealProgramFromEitherArchive) {
  // Both rounds share one data folder: the first replaces the marker file, and the second replaces
  // the engine that the first installed.
  for (bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    auto name = zip ? "llama-b1-bin-ubuntu-x64.zip" : "llama-b1-bin-ubuntu-x64.tar.gz";
    auto bytes = archive(stage, "llama-b1", zip);
    gh.files[name] = bytes;
    // The download address redirects once, with a relative address, before the archive.
    gh.release("b1", json::array({asset("llama-b1-bin-macos-arm64.zip", gh.url("mac"), "x"),
                                  asset(name, gh.hop("/dl/" + std::string(name)), bytes)}));
    fs::path path;
    ASSERT_NO_THROW(path = engine::install(net, data, "b1", gh.api()));
    EXPECT_EQ(path, data / "engine/llama-b1/bin/llama-server");
    EXPECT_THAT(engine::verify(path), ::testing::HasSubstr("version"));
    EXPECT_EQ(data_entries(), std::vector<std::string>{"engine"});
    EXPECT_FALSE(fs::exists(data / "engine/old"));
    EXPECT_FALSE(fs::exists(data / "engine" / name)) << "the archive is removed";
  }
}

TEST_F(EngineInstall, FailuresLeaveTheEngineFolderAlone) {
  auto good = archive(stage, "llama-b1", false);
  const std::string name = "llama-x-bin-ubuntu-x64.tar.gz";
  fs::create_directories(stage / "deep/a/b/c/d");
  fs::copy_file(real_server(), stage / "deep/a/b/c/d/llama-server");
  auto deep = archive(stage, "deep", false);
  gh.files["good"] = good;
  gh.files["deep"] = deep;
  gh.files["garbage"] = "this is no archive at all";
  // The lambda runs tar at once and stores the archive's bytes.
  gh.files["escape"] = [&] {
    // An entry that climbs out of the folder it is unpacked in.
    fs::create_directories(stage / "esc");
    // The transform renames the entry esc/x to ../../x, with commas as separators because the
    // paths contain slashes. Unpacked in a folder directly inside `data`, it would land at
    // `tmp`/x, which is the path checked after the loop.
    test::write(stage / "esc/x", "x");
    run({"tar", "-czf", (stage / "esc.tar.gz").string(), "--transform=s,^esc/x,../../x,", "esc/x"},
        stage);
    return test::slurp(stage / "esc.tar.gz");
  }();

  // The digest is well formed but is not the archive's, so the download itself succeeds and the
  // comparison has to refuse it.
  gh.release("sum", json::array({asset(name, gh.url("good"), good, "sha256:" + std::string(64, '0'))}));
  gh.release("deep", json::array({asset(name, gh.url("deep"), deep)}));
  gh.release("garbage", json::array({asset(name, gh.url("garbage"), gh.files["garbage"])}));
  gh.release("escape", json::array({asset(name, gh.url("escape"), gh.files["escape"])}));
  gh.release("mac", json::array({asset("llama-b1-bin-macos-arm64.zip", gh.url("good"), good)}));
  auto small = asset(name, gh.url("good"), good);
  // The declared size is one byte less than the server sends while the digest is still right, so
  // the size alone must stop the install.
  small["size"] = good.size() - 1;
  gh.release("small", json::array({small}));
  // The asset's own address is plain http; only the redirect leads to ftp, so the scheme has to be
  // checked again after the hop.
  gh.release("ftp", json::array({asset(name, gh.hop("ftp://127.0.0.1/x"), good)}));

  struct Case {
    std::string version;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"sum", "Контрольная сумма не совпала, файл удалён. Повторите установку"},
           {"garbage", "Архив движка не распаковался"},
           {"escape", "Архив движка не распаковался"},
           {"mac", "В выпуске mac нет сборки для этой системы"},
           {"small", "Загрузка прервалась"},
           {"ftp", "Поддерживаются только адреса http и https: ftp://127.0.0.1/x"},
           {"b404", "GitHub ответил кодом 404. Повторите позже или укажите путь к движку"},
       }) {
    SCOPED_TRACE(c.version);
    // Only the start is compared, so any detail that follows the message is not pinned here.
    EXPECT_THAT(install(c.version), ::testing::StartsWith(c.error));
    EXPECT_EQ(data_entries(), std::vector<std::string>{"engine"}) << "nothing half-done stays";
    EXPECT_EQ(test::slurp(data / "engine/old"), "the engine before");
  }
  EXPECT_FALSE(fs::exists(tmp.path / "x")) << "nothing was written outside the folder";

  // Four folder levels down is too deep: the folder is in place, but holds no program.
  EXPECT_EQ(install("deep"), "В архиве нет llama-server");
}

TEST_F(EngineInstall, EveryRedirectIsAdmittedByThePolicy) {
  auto good = archive(stage, "llama-b1", false);
  gh.files["good"] = good;
  const std::string name = "llama-b1-bin-ubuntu-x64.tar.gz";
  gh.release("b1", json::array({asset(name, gh.hop("http://example.invalid/x"), good)}));
  Net local(true);
  EXPECT_EQ(test::outcome([&] { engine::install(local, data, "b1", gh.api()); }),
            "Включён режим «Только на этом ПК»: запрос к example.invalid не отправлен");
  EXPECT_EQ(data_entries(), std::vector<std::string>{"engine"});
}

// The version becomes part of the request path, where a slash, dots or a question mark could
// change the address. The count of 0 shows the check comes first; a version with a dot and a dash
// then passes it and gets as far as the release's empty asset list.
TEST_F(EngineInstall, BadVersionsAreRefusedBeforeAnyRequest) {
  for (std::string v : {"", "b/1", "b 1", "../b1", "b1?x", "б1"})
    EXPECT_EQ(install(v), "Неверная версия движка") << v;
  EXPECT_EQ(gh.requests.load(), 0);
  gh.release("b5000.1-rc", json::array());
  EXPECT_EQ(install("b5000.1-rc"), "В выпуске b5000.1-rc нет сборки для этой системы");
}

TEST_F(EngineInstall, OfferTakesTheNewestReleaseWithABuild) {
  const std::string name = "llama-b3-bin-ubuntu-x64.zip";
  auto no_digest = asset(name, gh.url("a"), "a");
  no_digest.erase("digest");
  auto negative = asset(name, gh.url("c"), "c");
  negative["size"] = -5;
  // b5 has no build. b4 is passed over because its first matching asset has no digest, and the
  // second one with the same name does not save it. b3 is taken despite its negative size, which
  // becomes 0, so b2 is not reached.
  gh.list = json::array({
      json{{"tag_name", "b5"}, {"assets", json::array()}},
      json{{"tag_name", "b4"}, {"assets", json::array({no_digest, asset(name, gh.url("b"), "b")})}},
      json{{"tag_name", "b3"}, {"assets", json::array({negative})}},
      json{{"tag_name", "b2"}, {"assets", json::array({asset(name, gh.url("d"), "d")})}},
  });
  auto offer = engine::offer(net, gh.api());
  EXPECT_EQ(gh.last_query, "15");
  // `source` is compared with itself so that its wording is not fixed here. The address, file name
  // and checksum are absent from the JSON and are checked separately below.
  EXPECT_EQ(json(offer), (json{{"version", "b3"}, {"size", 0}, {"source", offer.source}}));
  EXPECT_EQ(offer.url, gh.url("c"));
  EXPECT_EQ(offer.name, name);
  EXPECT_EQ(offer.sha256, tools::sha("c"));
  EXPECT_FALSE(offer.source.empty());

  auto text_size = asset(name, gh.url("c"), "c");
  // A size given as text is not parsed but becomes 0, and a tag that is a number gives an empty
  // version.
  text_size["size"] = "12";
  EXPECT_EQ(engine::build(json{{"tag_name", 7}, {"assets", json::array({text_size})}})->size, 0u);
  EXPECT_EQ(engine::build(json{{"tag_name", 7}, {"assets", json::array({text_size})}})->version, "");

  const char* none =
      "В последних выпусках llama.cpp нет сборки для этой системы. Установите движок сами и "
      "укажите путь";
  gh.list = json::array({json{{"tag_name", "b5"}, {"assets", json::array()}}});
  EXPECT_EQ(test::outcome([&] { engine::offer(net, gh.api()); }), none);
  // An object in place of the list is treated as a list with no build, with the same message.
  gh.list = json::object();
  EXPECT_EQ(test::outcome([&] { engine::offer(net, gh.api()); }), none);

  // The address is kept from before the stop, so the request goes to a port where nothing answers
  // any more.
  auto closed = gh.api();
  gh.server.stop();
  EXPECT_EQ(test::outcome([&] { engine::offer(net, closed); }),
            "GitHub недоступен. Установите llama.cpp сами и укажите путь");
}

// ---- Finding and verifying the program ----

TEST(EngineVerify, AcceptsOnlyLlamaServer) {
  test::TempDir tmp;
  EXPECT_THAT(engine::verify(real_server()), ::testing::HasSubstr("version"));
  // (GNU true answers "--version" with a licence line that names a version: it passes.)
  auto silent = fs::path(TOVO_SOURCE_DIR) / "tests/fakes/silent/llama-server";
  EXPECT_EQ(test::outcome([&] { engine::verify(silent); }),
            fmt::format("Это не llama-server: {}", silent.string()));
  auto chatty = tmp.path / "chatty";
  // It writes to both streams and names a version on neither, so a program that merely runs is not
  // enough.
  test::write(chatty, "#!/bin/sh\necho hello\necho world >&2\n");
  fs::permissions(chatty, fs::perms::owner_all);
  EXPECT_EQ(test::outcome([&] { engine::verify(chatty); }),
            fmt::format("Это не llama-server: {}", chatty.string()));
  auto hang = tmp.path / "hang";
  test::write(hang, "#!/bin/sh\nsleep 60\n");
  fs::permissions(hang, fs::perms::owner_all);
  // The short limit keeps the test from waiting for the script's 60 seconds.
  EXPECT_EQ(test::outcome([&] { engine::verify(hang, std::chrono::milliseconds(300)); }),
            "Движок не ответил на запрос версии");
  auto stderr_only = tmp.path / "err";
  // The version line is found on the error stream even though the other stream has output too, and
  // it is returned without its leading spaces and trailing carriage return.
  test::write(stderr_only, "#!/bin/sh\necho 'build: 1'\necho '  version: 7 (abc)\r' >&2\n");
  fs::permissions(stderr_only, fs::perms::owner_all);
  EXPECT_EQ(engine::verify(stderr_only), "version: 7 (abc)");
  EXPECT_THAT(test::outcome([&] { engine::verify(tmp.path / "missing"); }),
              ::testing::StartsWith(fmt::format("Движок не запускается: {}", (tmp.path / "missing").string())));
}

// Adds the candidates from the weakest to the strongest: first PATH, then the engine folder, then
// the path from the settings. Each new one must win over those already there, and a chosen path
// that does not exist is passed over.
TEST(EngineFind, FallsThroughTheCandidatesInOrder) {
  test::TempDir tmp;
  auto store = Store::open(tmp.path / "db.sqlite");
  auto data = tmp.path / "data";
  // An empty file is enough, since `find` goes by the path and leaves the check of the program to
  // `verify`.
  test::write(tmp.path / "bin/llama-server", "");
  // Copied into a string because the pointer from `getenv` may not survive the `setenv` below.
  auto old_path = std::getenv("PATH") ? std::string(std::getenv("PATH")) : "";
  // Replaces the whole PATH, so a llama-server installed on the machine cannot be found instead.
  setenv("PATH", (tmp.path / "bin").c_str(), 1);
  store.set_setting("engine_path", (tmp.path / "gone").string());
  EXPECT_EQ(engine::find(store, data), tmp.path / "bin/llama-server");
  // The program is found three folders below the engine folder, so it need not lie at a fixed
  // depth.
  test::write(data / "engine/x/y/z/llama-server", "");
  EXPECT_EQ(engine::find(store, data), data / "engine/x/y/z/llama-server");
  test::write(tmp.path / "chosen", "");
  store.set_setting("engine_path", (tmp.path / "chosen").string());
  EXPECT_EQ(engine::find(store, data), tmp.path / "chosen");
  // PATH belongs to the whole process, and other tests start programs such as zip and tar by name,
  // so it has to be put back.
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace tovo
