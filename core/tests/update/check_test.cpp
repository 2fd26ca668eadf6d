// The update check against a scripted update server on 127.0.0.1, with archives signed by the
// real minisign program.
#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/proc.h"
#include "support/app.h"
#include "support/loopback.h"
#include "update/update.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;
using test::write;

// Doubled braces are how fmt writes a literal brace. Tests compare the unpacked bundle.json with
// this text byte for byte, so both sides must come from here.
std::string description(std::string_view version, std::string_view id = "ru.kestrom.tovo-code") {
  return fmt::format(R"({{"CFBundleShortVersionString":"{}","CFBundleIdentifier":"{}"}})", version, id);
}

// One entry of a test archive: a file (content), a folder (content empty, folder true) or a
// symbolic link (link set).
struct Entry {
  std::string path;
  std::string content;
  std::string link = {};
  bool folder = false;
};

// Runs minisign with the arguments; throws its complaint when it fails.
void minisign(std::vector<std::string> args) {
  proc::Options o;
  o.argv = std::move(args);
  // The program name goes in front, so callers list only the arguments.
  o.argv.insert(o.argv.begin(), "minisign");
  auto r = proc::run(o);
  if (!r.exit.success()) throw std::runtime_error("minisign: " + r.err);
}

// Builds the archive in memory: libarchive hands each compressed block to the write callback,
// which appends it to out. Filter and format have to be chosen before the archive is opened.
std::string tar_gz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        // Returning n reports the whole block as taken; a negative value would report a failure.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    // The link is tested first, so an entry with a link set becomes a link whatever its folder
    // flag says.
    if (!e.link.empty()) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.link.c_str());
      archive_entry_set_perm(en, 0777);
    } else if (e.folder) {
      archive_entry_set_filetype(en, AE_IFDIR);
      archive_entry_set_perm(en, 0755);
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_perm(en, 0755);
      // Tar keeps the size in the header, so it must be set before the header is written.
      archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, en);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  // Closing sends the end of the archive and the last gzip bytes through the callback, so out is
  // complete only after it.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The version here is independent of the one in the manifest, which lets a test announce 0.3.0 and
// ship 0.1.0.
std::vector<Entry> bundle_entries(std::string_view version, std::string_view id = "ru.kestrom.tovo-code") {
  return {{"tovo/bin/tovo-code", "#!/bin/sh\n"}, {"tovo/bundle.json", description(version, id)}};
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that sodium
  // writes. For 4 bytes that is 4 * 2 + 1 = 9, and the resize below drops the NUL to leave 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair made by the minisign program.
struct Signer {
  fs::path dir;
  explicit Signer(fs::path at) : dir(std::move(at)) {
    fs::create_directories(dir);
    // -W makes a key without a password, so neither this call nor the later signing stops to ask
    // for one.
    minisign({"-G", "-W", "-p", (dir / "pub").string(), "-s", (dir / "sec").string()});
  }
  // The Base64 of the public key file, as a build carries it.
  std::string key() const { return base64(test::slurp(dir / "pub")) + "\n"; }
  // Signs by way of the files m and m.sig in the key folder. Each call overwrites them, so the
  // signature is read back before returning. legacy adds -l, which selects minisign's older
  // signature format.
  std::string sign(const std::string& bytes, bool legacy = false) const {
    write(dir / "m", bytes);
    std::vector<std::string> args{"-S", "-s", (dir / "sec").string(), "-m", (dir / "m").string(),
                                  "-x", (dir / "m.sig").string()};
    if (legacy) args.push_back("-l");
    minisign(args);
    return base64(test::slurp(dir / "m.sig"));
  }
};

// Member order matters: the server is declared last, so it is built after the data its handlers
// use and destroyed before it. The signer comes early because source() needs its key.
struct Check : test::AppFixture, ::testing::Test {
  Signer signer{tmp.path / "keys"};
  fs::path bundle;
  // Handlers run on the server's threads while the test changes the manifest and archive on its
  // own.
  std::mutex mu;
  std::string manifest;          // guarded by mu
  std::string archive;           // guarded by mu
  std::vector<std::string> log;  // guarded by mu: the paths asked for
  test::Loopback server{[this](httplib::Server& s) {
    s.Get("/tovo-code/stable.json", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      log.push_back(req.path);
      res.set_content(manifest, "application/json");
    });
    s.Get("/tovo-code/a.tar.gz", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      log.push_back(req.path);
      res.set_content(archive, "application/gzip");
    });
  }};

  // Puts an installed version 0.2.0 on disk, so an offer of 0.3.0 is newer and one of 0.2.0 is
  // not. attach works on the app that open() creates, so a test that resets and reopens the app
  // has to attach again.
  Check() {
    bundle = tmp.path / "opt/tovo";
    write(bundle / "bin/tovo-code", "#!/bin/sh\n");
    write(bundle / "bundle.json", description("0.2.0"));
    open();
    update::attach(*app, bundle, source());
  }

  update::Source source() const { return {server.url("/tovo-code/stable.json"), signer.key()}; }

  // Serves `bytes` signed with `signature` under the version.
  void offer(std::string_view version, const std::string& bytes, const std::string& signature,
             std::string url = "a.tar.gz") {
    // The default url is relative and resolves against the manifest's own address, so "a.tar.gz"
    // is asked for as /tovo-code/a.tar.gz.
    std::lock_guard lock(mu);
    archive = bytes;
    // nlohmann turns a list of pairs that each start with a string into an object. The extra
    // braces around the platform entry keep it an object; without them it would become an array.
    manifest = nlohmann::json{{"version", version},
                              {"notes", "Заметки"},
                              {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
                   .dump();
  }
  // Signs exactly the bytes it serves, so a refusal after this overload comes from the archive's
  // contents and not from its signature.
  void offer(std::string_view version, const std::vector<Entry>& entries) {
    auto bytes = tar_gz(entries);
    offer(version, bytes, signer.sign(bytes));
  }

  // The status is read as soon as check returns, so the tests rely on check finishing its work
  // before it returns.
  update::Status run(bool manual = true) {
    update::check(app, manual);
    return app->updater.status();
  }

  // Nothing but the lock and the record under updates/ (no part folder, no version folder).
  std::vector<std::string> folders() const {
    std::vector<std::string> out;
    // With an error code a missing updates folder gives an empty range instead of an exception, so
    // the result is simply an empty list.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / "updates", ec))
      if (e.is_directory()) out.push_back(e.path().filename());
    return out;
  }
  size_t asked(std::string_view path) {
    std::lock_guard lock(mu);
    return std::count(log.begin(), log.end(), path);
  }
};

TEST_F(Check, StagesASignedNewerVersionFromARelativeUrl) {
  offer("0.3.0", bundle_entries("0.3.0"));
  // Drops the events sent while the fixture was set up, so the count below covers this check
  // alone.
  seen.take();
  auto st = run();
  EXPECT_EQ(st.phase, "ready") << st.error;
  EXPECT_EQ(st.version, "0.3.0");
  EXPECT_EQ(st.notes, "Заметки");
  EXPECT_EQ(update::load(data).staged, "0.3.0");
  EXPECT_FALSE(update::load(data).held);
  EXPECT_EQ(test::slurp(data / "updates/0.3.0/tovo/bundle.json"), description("0.3.0"));
  EXPECT_EQ(folders(), std::vector<std::string>{"0.3.0"});
  EXPECT_EQ(asked("/tovo-code/a.tar.gz"), 1u);
  // checking, downloading, ready
  EXPECT_EQ(test::of_type(seen.take(), "changed").size(), 3u);
  // A second check while ready does nothing.
  EXPECT_EQ(run().phase, "ready");
  // Still one request: the second check stopped before asking for the manifest.
  EXPECT_EQ(asked("/tovo-code/stable.json"), 1u);
}

TEST_F(Check, AGenuineVersionFolderIsStagedWithoutADownload) {
  offer("0.3.0", bundle_entries("0.3.0"));
  // The folder is in place before the check, with the offered version in its description. The
  // check must then reach "ready" and record the version without asking for the archive.
  write(data / "updates/0.3.0/tovo/bundle.json", description("0.3.0"));
  auto st = run();
  EXPECT_EQ(st.phase, "ready") << st.error;
  EXPECT_EQ(asked("/tovo-code/a.tar.gz"), 0u);
  EXPECT_EQ(update::load(data).staged, "0.3.0");
}

// The first manifest names a newer version but only for another platform; the second has this
// platform but the version already installed. Both give "uptodate" to a manual check and "idle" to
// an automatic one.
TEST_F(Check, NothingToDoIsUptodateWhenAskedAndIdleOtherwise) {
  struct Case {
    std::string manifest;
  } cases[] = {
      {R"({"version":"0.3.0","platforms":{"darwin-aarch64":{"url":"a","signature":"b"}}})"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"a","signature":"b"}}})"},
  };
  for (const auto& c : cases) {
    {
      // The inner block releases mu before run(), because the manifest handler takes the same lock
      // and could not answer while it was held.
      std::lock_guard lock(mu);
      manifest = c.manifest;
    }
    EXPECT_EQ(run(true).phase, "uptodate") << c.manifest;
    app.reset();  // the automatic gap counts from the last check: a new process
    open();
    update::attach(*app, bundle, source());
    EXPECT_EQ(run(false).phase, "idle") << c.manifest;
  }
  EXPECT_EQ(asked("/tovo-code/a.tar.gz"), 0u);
}

TEST_F(Check, RefusalsOfTheManifestAndTheArchive) {
  // A valid key pair whose public half the app was not given, so its signatures are well formed
  // but must not match.
  Signer other{tmp.path / "other"};
  auto good = tar_gz(bundle_entries("0.3.0"));
  // Adds entries to an otherwise complete bundle, so that only the added ones can be the reason
  // for a refusal.
  auto escaping = [&](std::vector<Entry> extra) {
    auto e = bundle_entries("0.3.0");
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  // serve is run just before its own check, because all cases share the one manifest and archive
  // held by the fixture.
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string error;
  } cases[] = {
      {"two-part version",
       [&] {
         std::lock_guard lock(mu);
         manifest = R"({"version":"0.3","platforms":{}})";
       },
       "Сервер обновлений назвал непонятную версию"},
      {"not a manifest",
       [&] {
         // The closing brace is the 19th character of this text, which is the column named in the
         // expected message.
         std::lock_guard lock(mu);
         manifest = R"({"version":"0.3.0"})";
       },
       "Сервер обновлений ответил непонятно: missing field `platforms` at line 1 column 19"},
      {"another key", [&] { offer("0.3.0", good, other.sign(good)); },
       "Подпись обновления не совпала, оно не установлено"},
      {"legacy signature", [&] { offer("0.3.0", good, signer.sign(good, true)); },
       "Подпись обновления не совпала, оно не установлено"},
      {"shorter body", [&] { offer("0.3.0", good.substr(0, good.size() - 1), signer.sign(good)); },
       "Подпись обновления не совпала, оно не установлено"},
      {"downgrade", [&] { offer("0.3.0", bundle_entries("0.1.0")); },
       "Версия в архиве не та, что назвал сервер"},
      {"another application", [&] { offer("0.3.0", bundle_entries("0.3.0", "org.other.app")); },
       "В архиве другое приложение"},
      {"climbing entry", [&] { offer("0.3.0", escaping({{"../escaped", "x"}})); },
       "Обновление не распаковалось"},
      {"absolute entry",
       [&] { offer("0.3.0", escaping({{(tmp.path / "escaped").string(), "x"}})); },
       "Обновление не распаковалось"},
      {"link out, then through it",
       [&] {
         // The first entry makes tovo/out lead to the test's temporary folder; writing the second
         // through it would create "escaped" there.
         offer("0.3.0", escaping({{"tovo/out", "", tmp.path.string()}, {"tovo/out/escaped", "x"}}));
       },
       "Обновление не распаковалось"},
      {"relative link out",
       [&] { offer("0.3.0", escaping({{"tovo/up", "", "../../.."}})); },
       "Обновление не распаковалось"},
      // Each text stays inside, but "top/.." goes up from the top, where "top" leads.
      {"link out through another link",
       [&] { offer("0.3.0", escaping({{"tovo/top", "", ".."}, {"tovo/out", "", "top/.."}})); },
       "Обновление не распаковалось"},
      {"link out through a later link",
       [&] { offer("0.3.0", escaping({{"tovo/out", "", "top/.."}, {"tovo/top", "", ".."}})); },
       "Обновление не распаковалось"},
      {"no application", [&] { offer("0.3.0", std::vector<Entry>{{"readme", "x"}}); },
       "В обновлении нет приложения"},
  };
  for (const auto& c : cases) {
    c.serve();
    auto st = run();
    EXPECT_EQ(st.phase, "error") << c.name;
    EXPECT_EQ(st.error, c.error) << c.name;
    // A refusal must leave no version folder, no part folder and no staged version, so the next
    // case starts from the same state.
    EXPECT_TRUE(folders().empty()) << c.name;
    EXPECT_FALSE(update::load(data).staged) << c.name;
    // The absolute entry and the entry written through a link both aim at exactly this path.
    EXPECT_FALSE(fs::exists(tmp.path / "escaped")) << c.name;
  }
}

TEST_F(Check, AFailedVersionIsAnErrorWhenAskedAndIgnoredOtherwise) {
  offer("0.2.1", bundle_entries("0.2.1"));
  update::Saved s;
  s.failed = {"0.2.1"};
  // The record is saved after the constructor has attached the app, so the first run depends on
  // check reading it from disk at that moment.
  update::save(data, s);
  auto st = run(true);
  EXPECT_EQ(st.error, "Версия 0.2.1 на этом компьютере не запустилась. Ждём следующую");
  // A new app makes the automatic check start without the earlier manual one counting against its
  // gap. It must ignore the failed version quietly.
  app.reset();
  open();
  update::attach(*app, bundle, source());
  EXPECT_EQ(run(false).phase, "idle");
  EXPECT_EQ(asked("/tovo-code/a.tar.gz"), 0u);
}

TEST_F(Check, TransportFaults) {
  // Pads a valid manifest with spaces to exactly manifest_cap bytes. Trailing spaces are legal
  // JSON, so this size must be accepted, and the same text with one more space must be refused.
  std::string exact(update::manifest_cap, ' ');
  std::string body = R"({"version":"0.2.0","platforms":{}})";
  exact.replace(0, body.size(), body);
  server.server().Get("/exact.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(exact, "application/json");
  });
  server.server().Get("/over.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(exact + " ", "application/json");
  });
  server.server().Get("/moved.json", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    // The target is a working manifest address, so an error naming 301 shows that the redirect was
    // not followed.
    res.set_header("Location", "/tovo-code/stable.json");
  });
  // Silent until the test ends, however slow the machine; the handler may outlive the test.
  auto done = std::make_shared<std::atomic<bool>>(false);
  server.server().Get("/silent.json", [done](const httplib::Request&, httplib::Response& res) {
    // Waits at most 600 * 50 ms = 30 s, well past the 2 s manifest limit set below. done is
    // captured by value as a shared pointer, so the flag stays alive for as long as the handler
    // does.
    for (int i = 0; i < 600 && !*done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    res.set_content("{}", "application/json");
  });
  // Sets the flag on every way out of the test body, exceptions included. The fixture's server is
  // destroyed later, so a waiting handler can finish soon instead of using up its 30 s.
  struct Release {
    std::shared_ptr<std::atomic<bool>> done;
    ~Release() { *done = true; }
  } release{done};
  server.server().Get("/cut.tar.gz", [](const httplib::Request&, httplib::Response& res) {
    // Announces 1,000,000 bytes but sends 6 before giving up, so the client sees a body cut short.
    res.set_content_provider(1'000'000, "application/gzip",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               sink.write("abcdef", 6);
                               return false;  // the connection drops mid-body
                             });
  });
  // Each address gets a new app, so neither the state nor the error of the previous case carries
  // over. The limits are set before the check starts, and only the manifest one is changed.
  auto with = [&](std::string url) {
    app.reset();
    open();
    app->updater.set_limits({.manifest = std::chrono::seconds(2)});
    update::attach(*app, bundle, {std::move(url), signer.key()});
    return run();
  };
  EXPECT_EQ(with(server.url("/exact.json")).phase, "uptodate");
  EXPECT_EQ(with(server.url("/over.json")).error, "Ответ сервера обновлений слишком велик");
  EXPECT_EQ(with(server.url("/moved.json")).error, "Сервер обновлений ответил 301");
  EXPECT_EQ(with(server.url("/silent.json")).error, "Сервер обновлений не ответил");
  // Names under .invalid never resolve, and the expected text is about https, so the refusal must
  // come from the scheme and not from a failed lookup.
  EXPECT_EQ(with("http://updates.example.invalid/stable.json").error, "Обновления берутся только по https");
  EXPECT_EQ(with("").error, "В этой сборке не задан адрес обновлений");
  {
    auto good = tar_gz(bundle_entries("0.3.0"));
    // The signature is genuine and the url absolute, so the broken download is the only fault in
    // this offer.
    offer("0.3.0", good, signer.sign(good), server.url("/cut.tar.gz"));
  }
  auto cut = with(server.url("/tovo-code/stable.json"));
  // Only the start is compared, since the text after the colon gives the cause and is not fixed
  // here.
  EXPECT_TRUE(cut.error.starts_with("Загрузка прервалась: ")) << cut.error;
  EXPECT_TRUE(folders().empty());
}

// Either thread may win. The other finds a check already running or a version already staged, and
// in both cases it must not ask for the manifest again.
TEST_F(Check, OfTwoChecksAtOnceOneRuns) {
  offer("0.3.0", bundle_entries("0.3.0"));
  std::thread a([&] { update::check(app, true); });
  std::thread b([&] { update::check(app, true); });
  a.join();
  b.join();
  EXPECT_EQ(app->updater.status().phase, "ready");
  EXPECT_EQ(asked("/tovo-code/stable.json"), 1u);
}

TEST_F(Check, NotStartedFromABundleNeverChecks) {
  // The app is reopened without attach, so it has no bundle and no source. Even a manual check
  // must then stay "off" and send no request.
  app.reset();
  open();
  update::check(app, true);
  EXPECT_EQ(app->updater.status().phase, "off");
  EXPECT_EQ(asked("/tovo-code/stable.json"), 0u);
}

}  // namespace
}  // namespace tovo
