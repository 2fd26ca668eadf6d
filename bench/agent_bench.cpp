// Claude Code's text stream through the driver: a fake program prints 100,000 text deltas
// as stream-json lines; the time until the driver has given every Text event is set against
// the time to read the same bytes as bare lines from the same kind of child. One run each;
// the ratio is the driver's cost per line (JSON reading, event dispatch) over the pipe's.
#include <chrono>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/proc.h"
#include "provider/driver.h"
#include "support/app.h"
#include "support/support.h"

using namespace tovo;
using nlohmann::json;

int main() {
  constexpr int deltas = 100'000;
  test::AppFixture fx("tovo-agent-bench");
  fx.open();
  auto lines = fx.tmp.path / "lines";
  {
    std::ofstream out(lines);
    for (int i = 0; i < deltas; ++i)
      out << json({{"type", "stream_event"},
                   {"event", {{"type", "content_block_delta"}, {"index", 0},
                              {"delta", {{"type", "text_delta"}, {"text", fmt::format("слово {} ", i)}}}}}})
                 .dump()
          << '\n';
    out << json({{"type", "result"}, {"subtype", "success"}}).dump() << '\n';
  }
  auto fake = fx.tmp.path / "claude";
  test::write(fake, fmt::format("#!/bin/sh\nexec cat '{}'\n", lines.string()));
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  fx.app->store.set_setting("claude_path", fake.string());

  Model model;
  model.kind = "account";
  model.protocol = "claude";
  model.model = "m";

  auto t0 = std::chrono::steady_clock::now();
  int texts = 0;
  {
    auto driver = agent::Driver::start(*fx.app, model, "s", "p", {}, {});
    for (;;) {
      auto e = driver.next({});
      if (!e || std::holds_alternative<agent::event::Done>(*e)) break;
      if (std::holds_alternative<agent::event::Text>(*e)) ++texts;
    }
  }
  auto driven = std::chrono::steady_clock::now() - t0;

  auto t1 = std::chrono::steady_clock::now();
  int bare = 0;
  {
    proc::Options o;
    o.argv = {"/bin/cat", lines.string()};
    auto child = proc::spawn(o);
    for (;;) {
      auto l = child.read_line();
      if (l.status != WaitStatus::ready) break;
      ++bare;
    }
  }
  auto raw = std::chrono::steady_clock::now() - t1;
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("agent stream: %d Text events in %.1f ms; %d bare lines in %.1f ms; ratio %.2f\n",
              texts, ms(driven), bare, ms(raw), ms(driven) / ms(raw));
  return texts == deltas ? 0 : 1;
}
