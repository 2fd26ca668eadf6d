/*
 * Looks up functions by library and name through lazy::symbol, then reads lazy::failure for the
 * reason when a lookup gives null. The reason is kept per library: empty after success, set by a
 * missing function or a missing library.
 */
#include "base/lazy.h"

#include <string>

#include <gtest/gtest.h>

namespace tovo {
namespace {

TEST(Lazy, LoadsOnFirstUseAndSaysWhyNot) {
  // A library every system here has, loaded by its name as the program's own are.
  auto* version = reinterpret_cast<const char* (*)()>(lazy::symbol("libz.so.1", "zlibVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version()).substr(0, 2), "1.");
  EXPECT_EQ(lazy::symbol("libz.so.1", "zlibVersion"), reinterpret_cast<void*>(version));
  EXPECT_STREQ(lazy::failure("libz.so.1"), "");

  EXPECT_EQ(lazy::symbol("libz.so.1", "no_such_function"), nullptr);
  // The library itself loaded, yet its failure text now names the missing function.
  EXPECT_NE(std::string(lazy::failure("libz.so.1")).find("no_such_function"), std::string::npos);

  const char* missing = "libtovo-no-such-library.so.7";
  EXPECT_EQ(lazy::symbol(missing, "f"), nullptr);
  std::string why = lazy::failure(missing);
  EXPECT_NE(why.find("Библиотека libtovo-no-such-library.so.7 не загрузилась"), std::string::npos) << why;
  EXPECT_EQ(lazy::symbol(missing, "g"), nullptr);
  EXPECT_EQ(lazy::failure(missing), why);
}

}  // namespace
}  // namespace tovo
