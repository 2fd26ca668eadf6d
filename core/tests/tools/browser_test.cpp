/*
 * Checks how typed text becomes an address or a search, how values are put into script text, and
 * how a script's JSON answer becomes a result or an error. Expected errors pass through one helper
 * that turns them into text, so they compare like plain results. The table rows carry their input
 * in the failure message, and a failing row does not stop the next.
 */
#include "tools/browser.h"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/lib.h"

namespace tovo {
namespace {

using nlohmann::json;

// Catches Error alone: an exception of another type escapes and fails the test.
std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// Takes q already percent-encoded, so the rows spell out the encoding they expect.
std::string search(std::string_view q) { return fmt::format("https://www.google.com/search?q={}", q); }

TEST(BrowserAddress, TypedTextBecomesAnAddressOrASearch) {
  struct Case {
    const char* typed;
    std::string want;
  };
  // Without a scheme, localhost, the IP address and the .local name get http, while example.com
  // gets https. An explicit lower-case scheme keeps the host's capitals and needs no dot.
  const Case cases[] = {
      {"  example.com  ", "https://example.com/"},
      {"localhost:5173/app", "http://localhost:5173/app"},
      {"192.168.1.10:8080", "http://192.168.1.10:8080/"},
      {"printer.local/status", "http://printer.local/status"},
      {"https://Docs.Example.com/a?b=1#c", "https://Docs.Example.com/a?b=1#c"},
      {"https://intranet", "https://intranet/"},
      // Searches: blanks, no dot, a leading or trailing dot, credentials, a capital scheme,
      // and the case-sensitive localhost test.
      {"как сварить борщ", search("%D0%BA%D0%B0%D0%BA+%D1%81%D0%B2%D0%B0%D1%80%D0%B8%D1%82%D1%8C+%D0%B1%D0%BE%D1%80%D1%89")},
      {"example.com is down", search("example.com+is+down")},
      {"word", search("word")},
      {".com", search(".com")},
      {"example.", search("example.")},
      {"user@example.com", search("user%40example.com")},
      {"HTTPS://example.com", search("HTTPS%3A%2F%2Fexample.com")},
      {"LOCALHOST:3000", search("LOCALHOST%3A3000")},
      {"a\u00a0b.com", search("a%C2%A0b.com")},  // a no-break space is white space too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(browser::address(c.typed), c.want);
  }
}

TEST(BrowserAddress, BlankAndBadExplicitAddressesFail) {
  EXPECT_EQ(failure([] { browser::address(" \t "); }), "Введите адрес или запрос");
  EXPECT_NE(failure([] { browser::address("https://"); }), "(no error)");
  EXPECT_NE(failure([] { browser::address("http://exa mple.com"); }), "(no error)");
}

TEST(BrowserScripts, OnlyTheValuesAreSplicedAndAsLiterals) {
  // A site or text that tries to close the literal stays inside it.
  auto s = browser::script("a\"b\\c\n", "return 1;");
  EXPECT_TRUE(s.starts_with(R"JS((()=>{try{const site="a\"b\\c\n";)JS")) << s;
  // The catch hands a script's exception back as an object with "error", the key that acted turns
  // into a failure.
  EXPECT_TRUE(s.ends_with("return 1;}catch(x){return{error:String(x)}}})()"));
  auto t = browser::type_body("7", "\");alert(1);(\"", true);
  EXPECT_TRUE(t.starts_with(R"JS(const TEXT="\");alert(1);(\"",SUBMIT=true;const e=pick(7);)JS")) << t;
  EXPECT_TRUE(browser::type_body("0", "x", false).starts_with(R"(const TEXT="x",SUBMIT=false;const e=pick(0);)"));
  // The number stands unquoted in the script, so it must be nothing but digits, which the next
  // test checks of element.
  EXPECT_TRUE(browser::click_body("12").starts_with("const e=pick(12);"));
}

TEST(BrowserScripts, ElementNumberIsANonNegativeIntegerOrZero) {
  struct Case {
    json args;
    const char* want;
  };
  // Wrong values are not converted: 3.7 is not cut to 3, nor the string "3" parsed. The last row
  // is the largest unsigned 64-bit number, which a signed type or a double could not hold exactly.
  const Case cases[] = {
      {{{"n", 3}}, "3"}, {{{"n", 0}}, "0"},   {{{"n", 3.7}}, "0"},   {{{"n", -1}}, "0"},
      {{{"n", "3"}}, "0"}, {json::object(), "0"}, {json("n"), "0"},
      {{{"n", 18446744073709551615ull}}, "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(browser::element(c.args), c.want) << c.args.dump();
}

TEST(BrowserScripts, ActionAnswers) {
  // With both keys present, the move to another site wins over the error.
  EXPECT_EQ(failure([] { browser::acted({{"moved", "Other.org"}, {"error", "x"}}); }),
            "Страница сменилась на Other.org, действие не выполнено");
  EXPECT_EQ(failure([] { browser::acted({{"error", "В этот элемент текст не вписать"}}); }),
            "В этот элемент текст не вписать");
  EXPECT_EQ(browser::acted({{"done", "Город"}}), "Город");
  // An empty name is kept; only a "done" that is not a string, or no object at all, gives the
  // general word.
  EXPECT_EQ(browser::acted({{"done", ""}}), "");
  EXPECT_EQ(browser::acted({{"done", 5}}), "элемент");
  EXPECT_EQ(browser::acted(nullptr), "элемент");
  // A "moved" that is not a string does not count as a move.
  EXPECT_EQ(browser::acted({{"moved", 1}, {"done", "ok"}}), "ok");
}

}  // namespace
}  // namespace tovo
