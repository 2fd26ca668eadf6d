/*
 * Exercises the small helpers the rest of the program builds on: ids, the clock, text cutting and
 * UTF-8 repair, path tests, whole-file reads and writes, descriptor ownership and error chains.
 * Most tests walk a table of cases and name the failing row with SCOPED_TRACE. File tests share
 * the ReadFile fixture, which gives each test its own folder, and they check results by errno
 * value. The pipe tests depend on the order in which ends are opened, drained and closed.
 */
#include "base/lib.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.h"

namespace tovo {
namespace {

TEST(Lib, NewIdIsVersionFourSimpleForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = new_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // Without hyphens the groups of 8, 4, 4, 4 and 12 digits run together, so the version digit is
    // at 8 + 4 = 12 and the variant digit at 16. The variant's top two bits are 10, which leaves
    // 8, 9, a or b.
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Lib, NewIdFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> ids(8 * 200);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread fills its own 200 slots, thread 7 ending at 7 * 200 + 199 = 1599. The vector
      // is sized beforehand and does not grow, so no lock is needed.
      for (int i = 0; i < 200; ++i) ids[t * 200 + i] = new_id();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(Lib, NowMsIsWallClockMilliseconds) {
  auto a = now_ms();
  EXPECT_GT(a, 1'700'000'000'000);  // after 2023
  // Both readings may fall in the same millisecond, hence not strictly less.
  EXPECT_LE(a, now_ms());
}

TEST(Lib, ClipCountsCharacters) {
  std::string cyr400, cyr401;
  // This letter takes two bytes in UTF-8, so 400 of them are 800 bytes; counting bytes would cut
  // text that must pass whole.
  for (int i = 0; i < 400; ++i) cyr400 += "ж";
  cyr401 = cyr400 + "ж";
  struct Case {
    const char* name;
    std::string text;
    size_t n;
    std::string want;
  } cases[] = {
      {"empty, n=0", "", 0, ""},
      {"empty, n=5", "", 5, ""},
      {"exactly n", "abc", 3, "abc"},
      {"shorter", "ab", 3, "ab"},
      {"n=0 of a text", "abc", 0, "\n[обрезано: показано 0 символов]"},
      {"one over", "abcd", 3, "abc\n[обрезано: показано 3 символов]"},
      {"400 Cyrillic pass", cyr400, 400, cyr400},
      {"401 Cyrillic cut", cyr401, 400, cyr400 + "\n[обрезано: показано 400 символов]"},
      {"emoji kept whole", "a😀b", 2, "a😀\n[обрезано: показано 2 символов]"},
      {"cut before multibyte", "aж", 1, "a\n[обрезано: показано 1 символов]"},
      {"stray byte counts one", "\xff\xffz", 2, "\xff\xff\n[обрезано: показано 2 символов]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The notice appears only when something was dropped, and it comes on top of the n characters.
    // With n = 2, "a😀b" keeps five bytes: one for the letter and four for the emoji.
    EXPECT_EQ(clip(c.text, c.n), c.want);
  }
}

TEST(Lib, WithinComparesWholeComponents) {
  // "/a/bc" starts with the text "/a/b" but is a sibling, so a plain prefix test would be wrong. A
  // folder counts as within itself, and a slash at its end changes nothing.
  struct Row {
    const char* path;
    const char* folder;
    bool in;
  } rows[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},    {"/a/b/c", "/", true},    {"/a/b/c", "/a/b/", true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(std::string(r.path) + " in " + r.folder);
    EXPECT_EQ(within(r.path, r.folder), r.in);
  }
}

TEST(Lib, LossyReplacesOnlyDamagedBytes) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"valid text kept", "ok ü ж 😀", "ok ü ж 😀"},
      {"stray byte", "a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"cut character", "\xC3", "\xEF\xBF\xBD"},
      {"overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"real replacement character kept", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The number of marks depends on how far a sequence was valid. A lone lead byte C3 gives one;
    // C0 can begin nothing, so C0 AF gives two; ED A0 80 spells a surrogate and gives three.
    EXPECT_EQ(lossy(c.in), c.want);
  }
}

TEST(Lib, TrimTakesUnicodeWhiteSpaceFromBothEnds) {
  EXPECT_EQ(trim(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(trim("\u00a0\u3000текст\u2028"), "текст");
  EXPECT_EQ(trim("\u200b x"), "\u200b x");  // a zero-width space is not white space
  EXPECT_EQ(trim("   "), "");
  // The same set, one code point at a time.
  for (char32_t c : {U'\t', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000', U'\u200a',
                     U'\u2028', U'\u202f', U'\u205f', U'\u3000'})
    EXPECT_TRUE(is_white(c)) << static_cast<uint32_t>(c);
  // Several of these are near misses: U+0008 and U+000E lie just outside the run from tab to
  // carriage return, and U+200B follows U+200A, which is white.
  for (char32_t c : {U'\b', U'\u000e', U'x', U'\u180e', U'\u200b', U'\u2060', U'\ufeff', U'\ufffd'})
    EXPECT_FALSE(is_white(c)) << static_cast<uint32_t>(c);
  // Counts characters as clip does, but adds no notice.
  EXPECT_EQ(first_chars("жук", 2), "жу");
  EXPECT_EQ(first_chars("ab", 5), "ab");
}

TEST(Lib, Utf8EncodesAndChecksEveryLength) {
  // The values sit on both sides of each change of length: 7F is the last one-byte code, 7FF the
  // last of two bytes, FFFF the last of three and 10FFFF the last of four.
  struct Case {
    char32_t c;
    std::string want;
  } cases[] = {
      {0x00, std::string(1, '\0')},  {0x7f, "\x7f"},          {0x80, "\xC2\x80"},
      {0x7ff, "\xDF\xBF"},         {0x800, "\xE0\xA0\x80"}, {0xffff, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x10ffff, "\xF4\x8F\xBF\xBF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.c));
    // The leading letter shows that appending keeps earlier text, and it puts the new character at
    // byte 1, where utf8_at is asked to read.
    std::string out = "a";
    append_utf8(out, c.c);
    EXPECT_EQ(out, "a" + c.want);
    EXPECT_TRUE(valid_utf8(out));
    EXPECT_EQ(utf8_at(out, 1).c, c.c);
  }
  struct Bad {
    const char* name;
    std::string text;
  } bad[] = {
      {"stray byte", "a\xff"},         {"cut character", "\xE0\xA0"},
      {"overlong form", "\xC0\xAF"},  {"surrogate", "\xED\xA0\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80"}, {"lead byte F5", "\xF5\x80\x80\x80"},
  };
  for (auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(valid_utf8(b.text));
  }
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8("\xEF\xBF\xBD"));  // a real U+FFFD is text like any other
}

// ---- Whole-file reads ----

class ReadFile : public ::testing::Test {
 protected:
  test::TempDir dir{"tovo-lib"};
  // The temporary stream is flushed and closed at the end of its statement, so the bytes are in
  // the file before the path is returned. A second call with the same name replaces the content.
  std::filesystem::path put(const std::string& name, const std::string& bytes) {
    auto p = dir.path / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

TEST_F(ReadFile, LimitAllowsExactlyItsSizeAndRefusesOneByteMore) {
  struct Case {
    const char* name;
    size_t size;
    size_t limit;
    int error;
  } cases[] = {
      {"empty at limit 0", 0, 0, 0},
      {"one byte at limit 0", 1, 0, EFBIG},
      {"exactly the limit", 10, 10, 0},
      {"one past the limit", 11, 10, EFBIG},
      {"far past the limit", 200'000, 10, EFBIG},
      {"exactly, over many reads", 200'000, 200'000, 0},
      {"one past, over many reads", 200'001, 200'000, EFBIG},
      {"no limit", 200'001, SIZE_MAX, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes(c.size, 'x');
    // Marks spread through the text make a lost, repeated or swapped piece visible: position 0
    // gets 'a', 997 gets 'j' and 1994 gets 's'. A run of one letter would hide a swap.
    for (size_t i = 0; i < bytes.size(); i += 997) bytes[i] = static_cast<char>('a' + i % 26);
    auto read = read_file(put("f", bytes), c.limit);
    EXPECT_EQ(read.error, c.error);
    // On an error the text is empty, so a caller does not get the part read before the limit was
    // passed.
    EXPECT_EQ(read.text, c.error ? "" : bytes);
  }
  // A device without an end is held to the limit as well.
  EXPECT_EQ(read_file("/dev/zero", 1000).error, EFBIG);
}

TEST_F(ReadFile, FailuresGiveTheErrorNumber) {
  EXPECT_EQ(read_file(dir.path / "missing").error, ENOENT);
  EXPECT_EQ(read_file(dir.path).error, EISDIR);
  // This form carries no error number: a missing file is simply no value.
  EXPECT_EQ(read_small_file((dir.path / "missing").string()), std::nullopt);
  EXPECT_EQ(read_small_file(put("small", "text").string()), "text");
}

TEST_F(ReadFile, OpenRegularTakesOnlyRegularFilesAndFollowsLinksOnlyWhenAsked) {
  auto file = put("file", "text");
  std::filesystem::create_symlink(file, dir.path / "link");
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool follow;
    int error;  // 0: opens
  } cases[] = {
      {"file", false, 0},      {"link", false, ELOOP},  {"link", true, 0},    {"fifo", false, EINVAL},
      {"fifo", true, EINVAL},  {"missing", true, ENOENT}, {".", true, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow ? " followed" : ""));
    // Clears what the previous row left, so a refusal that sets no errno shows up as 0 and fails
    // the comparison.
    errno = 0;
    auto fd = open_regular(dir.path / c.name, c.follow);
    // A folder and a pipe both give EINVAL whether or not links are followed, while a link met
    // with follow off gives ELOOP.
    EXPECT_EQ(fd ? 0 : errno, c.error);
    if (fd) {
      EXPECT_EQ(read_fd(fd.get()).text, "text");
    }
  }
}

TEST_F(ReadFile, NamedPipeNeverBlocks) {
  auto pipe = dir.path / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Without a writer the pipe reads as empty.
  auto alone = read_file(pipe);
  EXPECT_EQ(alone.error, 0);
  EXPECT_EQ(alone.text, "");
  // With a writer that stays and sends nothing, the read gives up at once.
  UniqueFd writer(::open(pipe.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writer);
  // Opening a pipe for both reading and writing does not wait on Linux, and the descriptor counts
  // as a writer. The empty pipe therefore has no end of file to report, and a read that must not
  // wait gets EAGAIN.
  EXPECT_EQ(read_file(pipe).error, EAGAIN);
}

TEST_F(ReadFile, ReadFdStartsAtTheOffsetAndLeavesTheDescriptorOpen) {
  UniqueFd fd(::open(put("f", "0123456789").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(fd.get(), 4, SEEK_SET), 4);
  // The limit applies to what is read, not to the file's size: from offset 4 exactly six of the
  // ten bytes remain, so a limit of 6 is enough.
  auto read = read_fd(fd.get(), 6);
  EXPECT_EQ(read.error, 0);
  EXPECT_EQ(read.text, "456789");
  EXPECT_NE(::fcntl(fd.get(), F_GETFD), -1);
}

// ---- Whole writes ----

void no_op(int) {}

// A writer blocked on a full pipe is interrupted again and again by a signal whose handler
// does not restart calls: each interruption ends a write early (a short count) or before
// it moved anything (EINTR), and every byte must still arrive once, in order.
TEST(WriteAll, DeliversEveryByteThroughInterruptedWrites) {
  struct sigaction quiet {}, old {};
  quiet.sa_handler = no_op;  // no SA_RESTART
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd in(ends[0]), out(ends[1]);
  std::string bytes(8 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide a power of two. Losing a block of
  // 4096 bytes would shift it by 80 places, so the final comparison would notice.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);

  std::atomic<bool> done = false;
  int result = -1;
  // Resetting the write end gives the reader its end of file; without that the loop below would
  // wait for more bytes after the last one.
  std::thread writer([&] {
    result = write_all(out.get(), bytes);
    done = true;
    out.reset();
  });
  std::string got;
  char buf[64 * 1024];
  for (ssize_t n; (n = ::read(in.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    got.append(buf, static_cast<size_t>(n));
    // The writer is not joined until the loop is over, so its handle stays valid even if it
    // finishes between the check of done and the signal.
    if (!done) ::pthread_kill(writer.native_handle(), SIGUSR1);
  }
  // The join makes the plain int result readable here. It also comes before the old signal action
  // returns, since a late SIGUSR1 under the default action would end the process.
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(got.size(), bytes.size());
  // Compared as a bool so that a failure does not print two strings of 8 MiB.
  EXPECT_TRUE(got == bytes) << "the bytes arrived damaged or out of order";
}

TEST(WriteAll, FailureGivesTheErrorNumberAndKeepsWhatWasWritten) {
  int ends[2];
  // Nobody drains this pipe while the write runs, so a blocking one would hang; non-blocking, it
  // reports EAGAIN once full.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd in(ends[0]), out(ends[1]);
  std::string bytes(4 << 20, 'x');  // more than any pipe holds
  EXPECT_EQ(write_all(out.get(), bytes), EAGAIN);
  char kept[16];  // what fitted before the pipe was full stays written
  ASSERT_EQ(::read(in.get(), kept, sizeof kept), ssize_t{sizeof kept});
  EXPECT_EQ(std::string(kept, sizeof kept), bytes.substr(0, sizeof kept));

  EXPECT_EQ(write_all(in.get(), "x"), EBADF);  // the read end
  // Nothing to write counts as success, although the pipe has had only 16 bytes taken out.
  EXPECT_EQ(write_all(out.get(), ""), 0);
}

// ---- UniqueFd ----

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST_F(ReadFile, WritePrivateReplacesTheFileOrLinkAndLetsOnlyTheOwnerIn) {
  auto target = put("target", "keep");
  // Each plant leaves a different obstacle at the path before write_private is called.
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> plant;
  };
  const Case cases[] = {
      {"nothing there", [](const auto&) {}},
      {"an older file open to all",
       [](const auto& p) {
         std::ofstream(p) << "older and longer";
         ::chmod(p.c_str(), 0666);
       }},
      {"a link to another file", [&](const auto& p) { std::filesystem::create_symlink(target, p); }},
      {"a dangling link", [&](const auto& p) { std::filesystem::create_symlink(dir.path / "nowhere", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = dir.path / "private";
    // Removes a link itself and not what it points to, so the target survives for the check after
    // the loop.
    std::filesystem::remove(p);
    c.plant(p);
    write_private(p, "secret");
    struct stat st {};
    // lstat does not follow links, so a link left in place would fail the regular-file check
    // instead of passing through its target.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The older file held 16 bytes and the new text 6; overwriting without truncation would leave
    // a tail.
    EXPECT_EQ(read_file(p).text, "secret");
  }
  EXPECT_EQ(read_file(target).text, "keep");
  // Writing through the dangling link would have created this file.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "nowhere"));
  EXPECT_THROW(write_private(dir.path / "no-folder" / "file", "x"), Error);
}

TEST(UniqueFd, ClosesOnceWhenItsLastOwnerGoes) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  int reused = -1;
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_EQ(first.get(), -1);
    EXPECT_FALSE(first);
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(is_open(raw));
    third.reset();
    EXPECT_FALSE(is_open(raw));
    // The number comes back for the next descriptor; the emptied owners must leave it alone.
    reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(reused, raw);
  }
  // All three owners are gone by now. Had a moved-from one kept the number, its destructor would
  // have closed this unrelated descriptor.
  EXPECT_TRUE(is_open(reused));
  ::close(reused);
}

TEST(UniqueFd, ResetAndAssignCloseTheOldDescriptorReleaseKeepsIt) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int c = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(a >= 0 && b >= 0 && c >= 0);
  UniqueFd fd(a);
  fd.reset(b);
  EXPECT_FALSE(is_open(a));
  EXPECT_EQ(fd.get(), b);
  fd = UniqueFd(c);
  EXPECT_FALSE(is_open(b));
  // release hands the number back and empties the owner, so the reset after it has nothing to
  // close and the test must close c itself.
  EXPECT_EQ(fd.release(), c);
  EXPECT_FALSE(fd);
  fd.reset();
  EXPECT_TRUE(is_open(c));
  ::close(c);
}

TEST(Lib, ErrorTextJoinsCauses) {
  Error inner("Нет связи");
  Error outer("Модель не ответила", Error("Запрос не ушёл", inner));
  // Causes are joined from the outermost inwards with a colon and a blank. A cause may be a plain
  // std exception, as the next check shows.
  EXPECT_EQ(error_text(outer), "Модель не ответила: Запрос не ушёл: Нет связи");
  EXPECT_EQ(error_text(Error("А", std::runtime_error("b"))), "А: b");
  EXPECT_EQ(error_text(std::make_exception_ptr(std::runtime_error("x"))), "x");
  EXPECT_EQ(Error("s", ErrorKind::stopped).kind(), ErrorKind::stopped);
}

}  // namespace
}  // namespace tovo
