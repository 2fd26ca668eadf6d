// The shell's rules that need no window: which window may call which core method, when an
// attention event raises a notification, how events and errors are read.
#include <gtest/gtest.h>

#include "base/lib.h"
#include "bridge.h"
#include "core_link.h"
#include "events.h"

namespace tovo::desktop {
namespace {

// `main` passes even with `no_such`, so this rule does not check that a method exists. The notch
// gets `notch` and `usage` but not `state` or `setting`, and case counts. An unknown or empty
// label is refused even for methods the notch may call.
TEST(Bridge, PerWindowRuleOfCall) {
  struct Case {
    const char* label;
    const char* method;
    bool allowed;
  } cases[] = {
      {"main", "state", true},      {"main", "update_install", true}, {"main", "no_such", true},
      {"notch", "notch", true},     {"notch", "usage", true},         {"notch", "state", false},
      {"notch", "setting", false},  {"notch", "Notch", false},        {"browser-1", "notch", false},
      {"", "usage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.method);
    EXPECT_EQ(call_allowed(c.label, c.method), c.allowed);
  }
}

// Of the values tried, only the exact text "0" turns notifications off; an unset or empty setting
// and "00" leave them on. A focused window suppresses them whatever the setting says.
TEST(Events, AttentionNotifiesUnlessOffOrFocused) {
  struct Case {
    std::optional<std::string> setting;
    bool focused;
    bool notify;
  } cases[] = {
      {std::nullopt, false, true}, {"1", false, true}, {"00", false, true}, {"", false, true},
      {"0", false, false},         {"1", true, false}, {std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("<none>") + (c.focused ? " focused" : ""));
    EXPECT_EQ(should_notify(c.setting, c.focused), c.notify);
  }
}

TEST(Events, CoreEventKeepsItsTextAndReadsAttention) {
  std::string text = R"({"type":"attention","chat":"c","title":"Нужно","text":"<b>x</b>"})";
  auto e = core_event(text);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->json, text);
  EXPECT_EQ(e->type, "attention");
  EXPECT_EQ(e->title, "Нужно");
  EXPECT_EQ(e->text, "<b>x</b>");
  // An object without a type, a value that is not an object and broken JSON each give no event
  // instead of an exception.
  EXPECT_FALSE(core_event(R"({"what":"chats"})"));
  EXPECT_FALSE(core_event("[1]"));
  EXPECT_FALSE(core_event("{"));
}

TEST(Core, ErrorsReachThePageAsOneTextOutermostFirst) {
  Error e("Модель не ответила", Error("Соединение прервано", std::string("connection reset")));
  EXPECT_EQ(error_text(e), "Модель не ответила: Соединение прервано: connection reset");
}

}  // namespace
}  // namespace tovo::desktop
