#include "base/lib.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovo {
namespace {

TEST(Lib, NewIdIsVersionFourSimpleForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = new_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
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
      for (int i = 0; i < 200; ++i) ids[t * 200 + i] = new_id();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(Lib, NowMsIsWallClockMilliseconds) {
  auto a = now_ms();
  EXPECT_GT(a, 1'700'000'000'000);  // after 2023
  EXPECT_LE(a, now_ms());
}

TEST(Lib, ClipCountsCharacters) {
  std::string cyr400, cyr401;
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
    EXPECT_EQ(clip(c.text, c.n), c.want);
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
    EXPECT_EQ(lossy(c.in), c.want);
  }
}

TEST(Lib, TrimTakesUnicodeWhiteSpaceFromBothEnds) {
  EXPECT_EQ(trim(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(trim("\u00a0\u3000текст\u2028"), "текст");
  EXPECT_EQ(trim("\u200b x"), "\u200b x");  // a zero-width space is not white space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(first_chars("жук", 2), "жу");
  EXPECT_EQ(first_chars("ab", 5), "ab");
}

TEST(Lib, ErrorTextJoinsCauses) {
  Error inner("Нет связи");
  Error outer("Модель не ответила", Error("Запрос не ушёл", inner));
  EXPECT_EQ(error_text(outer), "Модель не ответила: Запрос не ушёл: Нет связи");
  EXPECT_EQ(error_text(Error("А", std::runtime_error("b"))), "А: b");
  EXPECT_EQ(error_text(std::make_exception_ptr(std::runtime_error("x"))), "x");
  EXPECT_EQ(Error("s", ErrorKind::stopped).kind(), ErrorKind::stopped);
}

}  // namespace
}  // namespace tovo
