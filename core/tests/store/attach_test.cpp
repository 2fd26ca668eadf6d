// Attachment files in a real data folder: storing uploads, the id guard, data URLs and the
// start-up sweep against a real store.
#include "store/attach.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/store.h"
#include "support/support.h"

namespace tovo {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using test::base64;

// The s suffix keeps the NUL bytes: built from a plain char pointer, the string would end after
// its first 8 bytes instead of holding all 16.
const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;

// Each test gets a new fixture object, so no test sees files another has saved.
class AttachTest : public ::testing::Test {
 protected:
  // Only the path is set, so a test can check that saving makes the folder itself, or that a
  // refused upload leaves none.
  void SetUp() override { dir = tmp.path / "data"; }

  // The error text of a call that must fail.
  template <class F>
  std::string failure(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return error_text(e);
    }
    // Recorded without ending the test: the empty text returned then also fails the caller's
    // comparison.
    ADD_FAILURE() << "no error";
    return {};
  }

  test::TempDir tmp{"attach_test"};
  fs::path dir;  // the data folder, not made yet
};

// An id is 32 lowercase hex digits, a dot and the extension, so 36 characters for "png". The
// length is checked first, which makes reading id[32] safe; the first character outside the hex
// set must then be the dot itself.
bool stored_name(const std::string& id, std::string_view ext) {
  if (id.size() != 33 + ext.size() || id[32] != '.' || id.substr(33) != ext) return false;
  return id.find_first_not_of("0123456789abcdef") == 32;
}

TEST_F(AttachTest, KindComesFromTheFirstBytesNotTheName) {
  struct Case {
    std::string bytes;
    const char* kind;
    const char* ext;
  };
  const Case cases[] = {
      {png, "image", "png"},
      {"\xFF\xD8\xFF\xE0 jfif"s, "image", "jpg"},
      {"GIF89a plain text after all", "image", "gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image", "webp"},
      {"RIFF1234WEBX", "text", "txt"},
      {"RIFF1234WEB", "text", "txt"},  // shorter than a WebP head
      {"", "text", "txt"},
      {"привет, мир\n", "text", "txt"},
  };
  for (const auto& c : cases) {
    // The name given is the same in every case, so the differing kinds and extensions can come
    // from the bytes alone.
    auto a = attach::save(dir, "notes.txt", base64(c.bytes));
    EXPECT_EQ(a.kind, c.kind) << c.bytes;
    EXPECT_TRUE(stored_name(a.id, c.ext)) << a.id;
    EXPECT_EQ(a.name, "notes.txt");
    // The size counts decoded bytes, not base64 symbols or letters: the Russian line has 12
    // characters but 21 bytes.
    EXPECT_EQ(a.size, c.bytes.size());
    EXPECT_EQ(test::slurp(attach::path(dir, a.id)), c.bytes);
  }
  EXPECT_EQ(attach::mime(png)->first, "image/png");
  // Twelve bytes are just enough for WebP: four of "RIFF", four of any length field, four of
  // "WEBP". The 11-byte case above is therefore text.
  EXPECT_EQ(attach::mime("RIFF1234WEBP")->first, "image/webp");
  EXPECT_EQ(attach::mime("\x89PN"), std::nullopt);
}

TEST_F(AttachTest, TextLimitAndWhatTextMayHold) {
  // The limit is 400 * 1024 = 409'600 bytes and includes that size; one byte more is refused
  // below.
  auto at_limit = attach::save(dir, "a.log", base64(std::string(409'600, 'x')));
  EXPECT_EQ(at_limit.kind, "text");
  EXPECT_EQ(at_limit.size, 409'600u);

  const std::string big = "«big.log»: текстовые файлы принимаются до 400 КБ. Большой файл "
                          "положите в папку проекта";
  EXPECT_EQ(failure([&] { attach::save(dir, "big.log", base64(std::string(409'601, 'x'))); }), big);

  const std::string other = "«{}»: принимаются картинки PNG, JPEG, GIF, WebP и текстовые файлы. "
                            "Остальное положите в папку проекта";
  // "a\0b" is well-formed UTF-8 and is refused for its NUL; the others are not UTF-8 at all. The
  // byte 0x89, for one, can only continue a character, never begin it.
  for (std::string bytes : {"a\0b"s, "\x89PN"s, "\xC0\xAF"s /* overlong "/" */,
                            "\xED\xA0\x80"s /* surrogate */, "caf\xC3"s /* cut short */}) {
    // The pattern is a string made at run time, which fmt accepts only through fmt::runtime.
    EXPECT_EQ(failure([&] { attach::save(dir, "x.bin", base64(bytes)); }),
              fmt::format(fmt::runtime(other), "x.bin"));
  }
  // Nothing refused reached the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "attachments"), {}), 1);
}

TEST_F(AttachTest, DisplayNames) {
  struct Case {
    std::string given;
    std::string shown;
  };
  const std::string cyr200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "я";
    return s;
  }();
  std::string cyr120;
  for (int i = 0; i < 120; ++i) cyr120 += "я";
  // What follows the last slash or backslash is kept, control characters are dropped, and a name
  // with nothing visible left becomes the default one. Spaces around a real name stay. The cut is
  // at 120 characters, not bytes: "я" takes two bytes, so the longest name here has 240.
  const Case cases[] = {
      {"C:\\Users\\me\\Desktop\\plan.txt", "plan.txt"},
      {"/home/me/notes.md", "notes.md"},
      {"dir/", "файл"},
      {"\x01\x02\t\n", "файл"},
      {"   ", "файл"},
      {"\u00a0\u3000", "файл"},
      {"", "файл"},
      {"a\x7f\u0085b\tc", "abc"},
      {"  spaced  ", "  spaced  "},
      {cyr200, cyr120},
  };
  for (const auto& c : cases) EXPECT_EQ(attach::save(dir, c.given, base64("x")).name, c.shown) << c.given;
}

TEST_F(AttachTest, OnlyCanonicalBase64IsRead) {
  // In "aGVsbG9=" the last symbol, 9, stands for 61, binary 111101, whose two low bits belong to
  // no byte and must be zero. The canonical symbol is 8, for 60, binary 111100.
  const std::string cases[] = {
      base64("hello") + "\n",
      "aGVsbG8",     // "hello" without its padding
      "aGVs\nbG8=",  // a line break inside
      "data:text/plain;base64," + base64("hello"),
      "aGVsbG9=",  // stray bits in the last symbol
      "aG=sbG8=",  // padding inside
      "a===",
  };
  for (const auto& data : cases) {
    auto text = failure([&] { attach::save(dir, "h.txt", data); });
    EXPECT_TRUE(text.starts_with("Файл не прочитан: ")) << text;
    // Some detail must follow the prefix, but its wording is left open.
    EXPECT_GT(text.size(), std::string("Файл не прочитан: ").size());
  }
  // The length of the encoded text is checked before decoding, or this malformed text would get
  // the other message. 10 MiB encode to 13'981'016 symbols, so the limit of 13'981'113 leaves 97
  // to spare.
  EXPECT_EQ(failure([&] { attach::save(dir, "h.txt", std::string(13'981'114, 'A')); }),
            "Файл больше 10 МБ");
  // At the limit the text is decoded (and fails here only for its length).
  EXPECT_TRUE(failure([&] { attach::save(dir, "h.txt", std::string(13'981'113, 'A')); })
                  .starts_with("Файл не прочитан: "));
  // Decoding comes before the folder is made, so a refused upload leaves nothing on disk.
  EXPECT_FALSE(fs::exists(dir / "attachments"));
}

TEST_F(AttachTest, PathGuard) {
  const char* refused[] = {"",        "../x",       "..",          "a..b",  "a/b",
                           "a\\b",    "/etc/passwd", "x y.txt",     "файл.txt",
                           "id.png\n", "..png"};
  for (const char* id : refused)
    EXPECT_EQ(failure([&] { attach::path(dir, id); }), "Неверный номер вложения") << id;
  // Kept out of the array above, where a char pointer would end at the NUL and pass a plain "a".
  EXPECT_EQ(failure([&] { attach::path(dir, "a\0b"s); }), "Неверный номер вложения");

  // Nothing has been saved yet: the guard judges the form of an id and does not need the file to
  // exist. It also takes capitals, which generated ids do not have.
  EXPECT_EQ(attach::path(dir, "Ab09.txt"), dir / "attachments" / "Ab09.txt");
  for (int i = 0; i < 5; ++i) {
    auto a = attach::save(dir, "p.png", base64(png));
    EXPECT_EQ(attach::path(dir, a.id).parent_path(), dir / "attachments");
  }
}

TEST_F(AttachTest, FolderIsPrivateAndAnExistingOneIsLeftAlone) {
  // Under this umask default modes would come out as 0755 and 0644, so the 0700 and 0600 below
  // must be asked for by the code. The umask belongs to the whole process and is put back
  // afterwards.
  auto old = ::umask(022);
  auto a = attach::save(dir / "deeper", "n.txt", base64("x"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "deeper" / "attachments").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(attach::path(dir / "deeper", a.id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::create_directories(dir / "shared" / "attachments");
  ::chmod((dir / "shared" / "attachments").c_str(), 0755);
  attach::save(dir / "shared", "n.txt", base64("x"));
  ASSERT_EQ(::stat((dir / "shared" / "attachments").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ::umask(old);

  // A file where the folder should be: the system's message, without context.
  fs::create_directories(dir / "blocked");
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // save.
  std::ofstream(dir / "blocked" / "attachments") << "x";
  EXPECT_EQ(failure([&] { attach::save(dir / "blocked", "n.txt", base64("x")); }), "File exists");
}

TEST_F(AttachTest, DataUrls) {
  auto text = attach::save(dir, "t.txt", base64("hello"));
  EXPECT_EQ(attach::data_url(dir, text.id), "data:text/plain;base64,aGVsbG8=");
  auto pic = attach::save(dir, "p.png", base64(png));
  EXPECT_EQ(attach::data_url(dir, pic.id), "data:image/png;base64," + base64(png));

  // The pattern below runs through all 256 byte values, since 7 and 256 share no factor, so a lost
  // or shifted piece would show. The PNG head then makes it an image, which the 400 KB text limit
  // does not hold back.
  std::string large(5 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + 3);
  large.replace(0, png.size(), png);
  auto big = attach::save(dir, "big.png", base64(large));
  EXPECT_EQ(attach::data_url(dir, big.id), "data:image/png;base64," + base64(large));

  // The id stays valid in form, so the guard lets it through and the error comes from opening the
  // file.
  fs::remove(attach::path(dir, text.id));
  EXPECT_EQ(failure([&] { attach::data_url(dir, text.id); }),
            "Вложение не найдено: No such file or directory");
  EXPECT_EQ(failure([&] { attach::data_url(dir, "../tovo-code.db"); }), "Неверный номер вложения");
}

// The sweep against a real store: messages and queued messages that list files.
class SweepTest : public AttachTest {
 protected:
  // The base sets `dir` and so goes first. The folder is made here because file() writes into it
  // directly, without attach::save.
  void SetUp() override {
    AttachTest::SetUp();
    fs::create_directories(dir / "attachments");
    store.emplace(Store::open(dir / "tovo-code.db"));
    auto project = store->add_project("p", "/p");
    chat = store->add_chat(project.id, std::nullopt, "", "t", "", std::nullopt, "hux").id;
  }
  void TearDown() override {
    store.reset();
    AttachTest::TearDown();
  }

  // A file in the folder whose last change lies `age` seconds back (negative: ahead).
  std::string file(int64_t age) {
    auto name = new_id() + ".txt";
    auto p = dir / "attachments" / name;
    std::ofstream(p) << "x";
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec times[2] = {now, now};
    // Only the modification time moves; the access time stays at now. An age of -3600 puts the
    // file an hour ahead.
    times[1].tv_sec -= age;
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return name;
  }
  static Attached listed(const std::string& id) { return Attached{id, "f", "text", 1}; }
  bool kept(const std::string& name) { return fs::exists(dir / "attachments" / name); }

  std::optional<Store> store;
  std::string chat;
};

constexpr int64_t hour = 3600, day = 86'400;

TEST_F(SweepTest, RemovesOldOrphansOnly) {
  // Ages straddle the one-day limit: `just_kept` is 86'340 seconds old and stays unlisted, while
  // `by_queue`, at 90'000, is past the day and is saved by its queue entry.
  auto orphan = file(2 * day), recent = file(hour), by_message = file(2 * day),
       by_queue = file(day + hour), ahead = file(-hour), just_kept = file(day - 60);
  auto msg = store->add_message(chat, "user", "hi", {}, "done", std::nullopt);
  // The file that exists is second in the list, so a sweep reading only the first entry would
  // delete it.
  store->set_message_files(msg, {listed("unrelated.txt"), listed(by_message)});
  store->push_queue(chat, "later", {listed(by_queue)});
  // A list that does not read names nothing.
  auto broken = store->add_message(chat, "user", "hi", {}, "done", std::nullopt);
  // The JSON is cut before its closing brackets but does contain the orphan's name: a search of
  // the raw text would wrongly keep that file.
  store->run("UPDATE messages SET files=?2 WHERE id=?1", {broken, "[{\"id\":\"" + orphan + "\""});
  fs::create_directories(dir / "attachments" / "old-folder");
  ::utimensat(AT_FDCWD, (dir / "attachments" / "old-folder").c_str(), nullptr, 0);

  attach::clean(dir, *store);
  EXPECT_FALSE(kept(orphan));
  EXPECT_TRUE(kept(recent));
  EXPECT_TRUE(kept(by_message));
  EXPECT_TRUE(kept(by_queue));
  EXPECT_TRUE(kept(ahead));
  EXPECT_TRUE(kept(just_kept));
  EXPECT_TRUE(fs::exists(dir / "attachments" / "old-folder"));
}

TEST_F(SweepTest, UnknownReferencesOrNoFolderDeleteNothing) {
  // Three days old, so its age does not protect it. Its message still lists it, but with the queue
  // table gone the full set of names cannot be known.
  auto listed_old = file(3 * day);
  auto msg = store->add_message(chat, "user", "hi", {}, "done", std::nullopt);
  store->set_message_files(msg, {listed(listed_old)});
  // The query of listed names fails: the sweep must not take it for "nothing is listed".
  store->run("DROP TABLE queue");
  attach::clean(dir, *store);
  EXPECT_TRUE(kept(listed_old));

  fs::remove_all(dir / "attachments");
  attach::clean(dir, *store);  // nothing to sweep, nothing thrown
  EXPECT_FALSE(fs::exists(dir / "attachments"));
}

}  // namespace
}  // namespace tovo
