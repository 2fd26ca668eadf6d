// Model services whose streamed answer never ends: one endless line, one event whose data
// lines never stop, or ordinary events without end. The chat ends as a broken-off answer,
// its memory bounded.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/lib.h"
#include "base/net.h"
#include "provider/provider.h"
#include "store/config.h"
#include "support/loopback.h"
#include "support/support.h"

namespace tovo {
namespace {

// What a hostile service sends before it gives up on its own: far more than any bound of
// the client, so a client without one would hold it all.
constexpr size_t endless = size_t{1} << 30;
// The peak memory one endless answer may add: generous for the bounded reads (and a
// sanitizer's bookkeeping), far below what reading the endless answer whole would take.
constexpr size_t peak_bound = size_t{384} << 20;

TEST(HostileStream, EndlessLinesAndEventsBreakTheAnswerOff) {
  const std::string x(1 << 20, 'x');
  const std::string data_line = "data: " + std::string((1 << 20) - 7, 'x') + "\n";
  const std::string openai_event =
      R"(data: {"choices":[{"delta":{"content":")" + x + "\"}}]}\n\n";
  const std::string anthropic_event =
      "event: content_block_delta\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
      x + "\"}}\n\n";
  struct Case {
    const char* what;
    const char* protocol;
    std::string head;
    const std::string& filler;
  } cases[] = {
      {"OpenAI endless line", "openai", R"(data: {"choices":[{"delta":{"content":")", x},
      {"Anthropic endless line", "anthropic",
       "event: content_block_delta\n"
       R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")",
       x},
      {"OpenAI endless event", "openai", "", data_line},
      {"Anthropic endless event", "anthropic", "event: content_block_delta\n", data_line},
      {"OpenAI endless answer", "openai", "", openai_event},
      {"Anthropic endless answer", "anthropic", "", anthropic_event},
  };
  for (auto& c : cases) {
    test::Loopback service([&](httplib::Server& s) {
      s.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
        test::endless_body(res, "text/event-stream", c.head, c.filler, endless);
      });
    });
    Net net;
    Model model;
    model.protocol = c.protocol;
    model.auth = "bearer";
    model.model = "test-model";
    std::vector<Turn> turns{Turn::user("Привет")};
    std::vector<ToolDef> tools;
    std::string base = service.base();
    Query q{net, model, base, "", turns, tools, {}, "sk-test"};
    Reply reply;
    size_t before = test::reset_peak_memory();
    EXPECT_EQ(test::outcome([&] { provider::chat(q, reply, {}); }),
              "Ответ оборвался: связь прервалась")
        << c.what;
    auto growth = test::peak_growth(before);
    EXPECT_LT(growth, peak_bound) << c.what;
    EXPECT_LE(reply.text.size(), answer_limit) << c.what;
    std::printf("%s: peak growth %zu MiB, answer kept %zu MiB\n", c.what, growth >> 20,
                reply.text.size() >> 20);
  }
}

}  // namespace
}  // namespace tovo
