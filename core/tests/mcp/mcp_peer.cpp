// A scripted MCP server on standard input and output, for the protocol edges real servers do
// not show. One JSON-RPC message per line. The first argument picks the behaviour of the
// handshake:
//   normal     serverInfo "peer"; two pages of tools (cursor "p2"); log lines on stdout, a
//              megabyte on stderr, a "ping" request and a notification between answers
//   noinfo     "initialize" answered without serverInfo
//   listerror  "tools/list" answered with a JSON-RPC error
//   silent     reads and never answers
//   exit       exits at once
//   deaf       stops reading its input once the tools are listed, so the pipe fills up
//   deep       "tools/list" answered with one tool whose inputSchema nests 100,000 arrays
// Tools of "tools/call" (by name):
//   echo       {"text": arguments.text}
//   lines      every line received so far, joined by line feeds
//   slow       never answered; with arguments.mark, first creates that file (so a test
//              knows the call has arrived)
//   die        the server exits without answering
//   string_id  answered with the id written as a JSON text
//   error      {"error": {"code": -32000, "message": "boom"}}; error_null: "error": null;
//              error_text: "error": "bad"; empty: neither "result" nor "error"
//   pair       held until a second "pair" arrives; then both are answered, newest first
//   flood      writes arguments.mib MiB of "x" as one line without its end; with
//              arguments.then "answer" it ends that line and answers "after", else it exits
//   deep       structuredContent nesting 100,000 arrays (and no content)
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

void put(const json& message) { std::cout << message.dump() << std::endl; }

// An answer whose `key` holds arrays nested 100,000 deep, written as text: no JSON library
// could build the value without running out of stack.
void put_deep(const json& id, const std::string& before, const std::string& after) {
  constexpr size_t levels = 100000;
  std::cout << R"({"jsonrpc":"2.0","id":)" << id.dump() << R"(,"result":)" << before
            << std::string(levels, '[') << std::string(levels, ']') << after << "}" << std::endl;
}

json text_result(const std::string& text) {
  return {{"content", json::array({{{"type", "text"}, {"text", text}}})}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "normal";
  if (mode == "exit") return 3;
  if (mode == "normal") {
    std::string noise(1 << 20, 'x');
    std::fwrite(noise.data(), 1, noise.size(), stderr);
  }
  std::vector<std::string> lines;
  std::optional<json> held;  // the id of a "pair" call waiting for its partner
  for (std::string line; std::getline(std::cin, line);) {
    lines.push_back(line);
    auto message = json::parse(line, nullptr, false);
    if (mode == "silent" || message.is_discarded() || !message.contains("id")) continue;
    json id = message["id"];
    std::string method = message.value("method", "");
    auto answer = [&](json result) { put({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}); };
    if (method == "initialize") {
      if (mode == "normal") std::cout << "peer starting up" << std::endl;
      json result = {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}};
      if (mode != "noinfo") result["serverInfo"] = {{"name", "peer"}, {"version", "1"}};
      answer(result);
      if (mode == "normal") {
        put({{"jsonrpc", "2.0"}, {"id", 900}, {"method", "ping"}});
        put({{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
      }
    } else if (method == "tools/list") {
      if (mode == "deep") {
        put_deep(id, R"({"tools":[{"name":"deep","inputSchema":)", "}]}");
        continue;
      }
      if (mode == "listerror") {
        put({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "no tools"}}}});
        continue;
      }
      auto params = message.value("params", json::object());
      if (mode == "deaf") {
        answer({{"tools", {{{"name", "echo"}}}}});
        for (;;) pause();
      }
      if (!params.contains("cursor")) {
        answer({{"tools",
                 {{{"name", "echo"},
                   {"description", "Echoes"},
                   {"inputSchema", {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}},
                   {"annotations", {{"readOnlyHint", true}, {"openWorldHint", false}}}},
                  {{"name", "lines"}, {"annotations", {{"readOnlyHint", "true"}, {"openWorldHint", true}}}}}},
                {"nextCursor", "p2"}});
      } else {
        answer({{"tools", {{{"name", "slow"}, {"inputSchema", nullptr}}}}});
      }
    } else if (method == "tools/call") {
      auto params = message.value("params", json::object());
      std::string name = params.value("name", "");
      if (name == "echo") {
        answer(text_result(params["arguments"].value("text", "")));
      } else if (name == "lines") {
        std::string all;
        for (auto& l : lines) all += l + "\n";
        answer(text_result(all));
      } else if (name == "slow") {
        auto args = params.value("arguments", json::object());
        if (args.is_object() && args.contains("mark") && args["mark"].is_string())
          if (FILE* f = std::fopen(args["mark"].get<std::string>().c_str(), "w")) std::fclose(f);
        continue;
      } else if (name == "die") {
        return 0;
      } else if (name == "string_id") {
        put({{"jsonrpc", "2.0"}, {"id", id.dump()}, {"result", text_result("x")}});
      } else if (name == "error") {
        put({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", "boom"}}}, {"result", text_result("no")}});
      } else if (name == "error_null") {
        put({{"jsonrpc", "2.0"}, {"id", id}, {"error", nullptr}});
      } else if (name == "error_text") {
        put({{"jsonrpc", "2.0"}, {"id", id}, {"error", "bad"}});
      } else if (name == "deep") {
        put_deep(id, R"({"structuredContent":)", "}");
      } else if (name == "empty") {
        put({{"jsonrpc", "2.0"}, {"id", id}});
      } else if (name == "flood") {
        auto args = params.value("arguments", json::object());
        std::string mib(1 << 20, 'x');
        for (int i = 0; i < args.value("mib", 0); ++i) std::fwrite(mib.data(), 1, mib.size(), stdout);
        if (args.value("then", "") != "answer") return 0;
        std::cout << std::endl;
        answer(text_result("after"));
      } else if (name == "pair") {
        if (!held) {
          held = id;
          continue;
        }
        answer(text_result(id.dump()));
        put({{"jsonrpc", "2.0"}, {"id", *held}, {"result", text_result(held->dump())}});
        held.reset();
      }
    }
  }
  return 0;
}
