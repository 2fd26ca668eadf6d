/*
 * Runs Claude Code or Codex as a child process and turns its JSON messages into one common stream
 * of driver events. Starting builds the command line, opens the pipe, performs the handshake and
 * sends the prompt; after that the caller pulls events one at a time and answers each tool call
 * with the reply_to value the event carried. Claude Code asks for tools through MCP messages
 * wrapped in control requests, Codex through requests of its own. Codex messages that arrive while
 * a request awaits its answer are parked and handed out later in order. The either-program wrapper
 * only picks the implementation and forwards to it.
 */
#include "provider/driver.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/app.h"
#include "base/record.h"
#include "usage/account.h"

namespace tovo::agent {

using nlohmann::json;
using record::text_or;
namespace fs = std::filesystem;

namespace {

// Lives for the whole run because lookups return references to it.
const json null_value = nullptr;

// The member at the path, or null when any step is missing or not an object.
const json& at(const json& v, std::initializer_list<std::string_view> path) {
  // Walks by pointer and copies nothing, so the result is valid only as long as v is. In
  // {"a":{"b":1}} the path a, b gives 1, while a, b, c gives null because 1 is not an object.
  const json* cur = &v;
  for (auto key : path) {
    if (!cur->is_object()) return null_value;
    auto it = cur->find(key);
    if (it == cur->end()) return null_value;
    cur = &*it;
  }
  return *cur;
}

// A JSON integer that fits a signed 64-bit value.
std::optional<int64_t> i64(const json& v) {
  // Unsigned values are tested first, since is_number_integer is true for them as well:
  // 9223372036854775808 would otherwise be converted to a negative number.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// The error kind matters more than the text: callers compare it to tell a stop from a failure.
Error stopped() { return Error("Остановлено", ErrorKind::stopped); }

// What a message read from the program holds in memory, near enough: its texts and keys,
// and for every value (a number, a member, an element) the room a value takes. Counted
// without writing the message out again. Messages from outside are depth-bounded.
size_t message_bytes(const json& v) {
  // With a 16-byte json and 8-byte pointers, {"a":"bc"} counts 16 for the object, 1 for the key,
  // 16 for the two pointers and 18 for the text, 51 in all.
  size_t n = sizeof(json);
  if (v.is_string()) {
    n += v.get_ref<const std::string&>().size();
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      n += it.key().size() + 2 * sizeof(void*) + message_bytes(it.value());
  } else if (v.is_array()) {
    for (const auto& e : v) n += message_bytes(e);
  }
  return n;
}

// Sets the child's variable, dropping every inherited entry of it first: a program that
// reads the first of two entries would take the inherited value over ours.
void set_variable(proc::Options& command, std::string_view name, std::string_view value) {
  // Without a full environment list the command carries changes to the inherited one, so the
  // variable is set there; otherwise the list itself is edited.
  if (!command.env) {
    std::erase_if(command.env_changes, [&](const auto& change) { return change.first == name; });
    command.env_changes.emplace_back(std::string(name), std::string(value));
    return;
  }
  std::erase_if(*command.env, [&](const std::string& e) {
    // Only the part before the first "=" is compared, so a longer name that merely begins with
    // this one stays.
    return std::string_view(e).substr(0, e.find('=')) == name;
  });
  command.env->push_back(fmt::format("{}={}", name, value));
}

// Writes one message; a stop that comes while the program does not read ends the wait.
void put(Pipe& pipe, const json& value, std::stop_token stop) {
  // No deadline is given here, so a refused send is reported as a stop.
  if (!pipe.send(value, stop)) throw stopped();
}

}  // namespace

// ---- Claude Code ----

proc::Options claude_args(proc::Options command) {
  // Each value directly follows its flag, so the order matters. The server name "tovo" must agree
  // in three places: this configuration, the allowed-tools pattern, and the server list of the
  // initialize request.
  for (const char* a :
       {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
        "--include-partial-messages", "--tools", "", "--strict-mcp-config", "--setting-sources",
        "", "--disable-slash-commands", "--no-session-persistence", "--mcp-config",
        R"({"mcpServers":{"tovo":{"type":"sdk","name":"tovo"}}})", "--allowedTools",
        "mcp__tovo__*"})
    command.argv.emplace_back(a);
  set_variable(command, "MCP_TOOL_TIMEOUT", "86400000");
  return command;
}

// A window without a numeric utilization is left out, so the result may be empty.
std::vector<usage::Quota> claude_quotas(const json& info) {
  struct Row {
    const char* key;
    const char* window;
    const char* label;
    int64_t seconds;
  };
  static constexpr Row rows[] = {{"five_hour", "5h", "5 часов", 18000},
                                 {"seven_day", "7d", "7 дней", 604800}};
  std::vector<usage::Quota> out;
  for (const auto& row : rows) {
    const auto& w = at(info, {"unifiedWindows", row.key});
    const auto& u = at(w, {"utilization"});
    if (!u.is_number()) continue;
    // The utilization is a fraction, brought to percent and held within 0 to 100: 0.42 gives 42
    // and 1.3 gives 100.
    usage::Quota q{row.window, row.label, row.seconds,
                   std::clamp(u.get<double>() * 100, 0.0, 100.0), std::nullopt};
    // The reset time is optional; a window without it is still reported.
    if (auto r = i64(at(w, {"resetsAt"}))) q.resets_at = provider::saturated_product(*r, 1000);
    out.push_back(std::move(q));
  }
  return out;
}

// The file path and the pending reply are exchanged, not just moved: a moved-from optional still
// holds a value, and a path left behind would make the other object's destructor delete the file
// this one now owns.
Claude::Claude(Claude&& other) noexcept
    : pipe_(std::move(other.pipe_)),
      tools_(std::move(other.tools_)),
      reply_(std::exchange(other.reply_, std::nullopt)),
      prompt_file_(std::exchange(other.prompt_file_, {})) {}

// The file owned so far is removed before its path is overwritten, or nothing would remember it.
// The self-test keeps an object from deleting its own file.
Claude& Claude::operator=(Claude&& other) noexcept {
  if (this != &other) {
    std::error_code ec;
    if (!prompt_file_.empty()) fs::remove(prompt_file_, ec);
    pipe_ = std::move(other.pipe_);
    tools_ = std::move(other.tools_);
    reply_ = std::exchange(other.reply_, std::nullopt);
    prompt_file_ = std::exchange(other.prompt_file_, {});
  }
  return *this;
}

Claude::~Claude() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!prompt_file_.empty()) fs::remove(prompt_file_, ec);
}

// Launches the program with the system text in a private file, then writes the initialize request
// and the user message one after the other. It does not wait for the answer to the first: that
// control_response arrives later and is skipped by next().
Claude Claude::start(App& app, const Model& model, std::string_view system,
                     std::string_view prompt, const std::vector<Image>& images,
                     std::vector<ToolDef> tools, std::stop_token stop) {
  auto command = account::command(app, "claude");
  auto file = app.dir / "agent" / (new_id() + ".txt");
  write_private(file, system);
  command = claude_args(std::move(command));
  for (const auto& a : {std::string("--model"), model.model, std::string("--system-prompt-file"),
                        file.string()})
    command.argv.push_back(a);
  // Without a chosen effort the flag is left out and the program decides.
  if (!model.effort.empty()) {
    command.argv.emplace_back("--effort");
    command.argv.push_back(model.effort);
  }
  Claude claude;
  claude.prompt_file_ = file;  // from here the file goes with the value, started or not
  claude.pipe_ = Pipe::open(std::move(command));
  claude.tools_ = std::move(tools);

  // Announces the in-process tool server; the program then asks for its tools in control requests,
  // which control() answers.
  put(claude.pipe_,
      {{"type", "control_request"},
       {"request_id", "start"},
       {"request", {{"subtype", "initialize"}, {"sdkMcpServers", {"tovo"}}}}},
      stop);
  // Plain text when there are no images, otherwise an array of parts with the text first. An image
  // that yields no parts is left out without an error.
  json content;
  if (images.empty()) {
    content = std::string(prompt);
  } else {
    content = json::array({{{"type", "text"}, {"text", prompt}}});
    for (const auto& image : images)
      if (auto parts = image.parts())
        content.push_back({{"type", "image"},
                           {"source",
                            {{"type", "base64"},
                             {"media_type", parts->first},
                             {"data", parts->second}}}});
  }
  put(claude.pipe_,
      {{"type", "user"},
       {"session_id", ""},
       {"parent_tool_use_id", nullptr},
       {"message", {{"role", "user"}, {"content", std::move(content)}}}},
      stop);
  return claude;
}

// Wraps a JSON-RPC message in the control_response the program expects. Two ids are involved:
// request_id belongs to the wrapper, the id inside the message to the tool protocol.
void Claude::reply(const json& request_id, const json& message, std::stop_token stop) {
  put(pipe_,
      {{"type", "control_response"},
       {"response",
        {{"subtype", "success"},
         {"request_id", request_id},
         {"response", {{"mcp_response", message}}}}}},
      stop);
}

void Claude::answer(const json& reply_to, std::string_view text, bool ok, std::stop_token stop) {
  // Expects the pair [request_id, id] that control() put into the call event; a missing part
  // becomes null.
  bool pair = reply_to.is_array() && reply_to.size() >= 2;
  json request = reply_to.is_array() && !reply_to.empty() ? reply_to[0] : json(nullptr);
  json message = {{"jsonrpc", "2.0"},
                  {"id", pair ? reply_to[1] : json(nullptr)},
                  {"result",
                   {{"content", json::array({{{"type", "text"}, {"text", text}}})},
                    {"isError", !ok}}}};
  // A failed tool still goes out as a successful control response; the failure shows only in
  // isError.
  reply(request, message, stop);
}

// Answers the protocol's housekeeping itself and gives an event only for a tool call, whose answer
// is then owed by the caller through answer().
std::optional<DriverEvent> Claude::control(const json& line, std::stop_token stop) {
  const auto& request_id = at(line, {"request_id"});
  const auto& message = at(line, {"request", "message"});
  const auto& method = at(message, {"method"});
  // A control request that carries no tool-protocol message is refused, so that the program gets a
  // reply to it as well.
  if (!method.is_string()) {
    put(pipe_,
        {{"type", "control_response"},
         {"response",
          {{"subtype", "error"}, {"request_id", request_id}, {"error", "Не поддерживается"}}}},
        stop);
    return std::nullopt;
  }
  const auto& id = at(message, {"id"});
  auto name = method.get<std::string>();
  // Methods not handled below are answered with this empty object.
  json result = json::object();
  if (name == "initialize") {
    // The program's own protocol version is echoed back.
    result = {{"protocolVersion", at(message, {"params", "protocolVersion"})},
              {"capabilities", {{"tools", json::object()}}},
              {"serverInfo", {{"name", "tovo"}, {"version", "0.2.0"}}}};
  } else if (name == "tools/list") {
    auto list = json::array();
    for (const auto& t : tools_)
      list.push_back({{"name", t.name}, {"description", t.description}, {"inputSchema", t.schema}});
    result = {{"tools", std::move(list)}};
  } else if (name == "tools/call") {
    const auto& params = at(message, {"params"});
    const auto& use = at(params, {"_meta", "claudecode/toolUseId"});
    event::Call call;
    // The id the program gave the tool use is preferred; a fresh one is made when it is absent.
    call.call.id = text_or(use, "call_" + new_id());
    call.call.name = text_or(at(params, {"name"}));
    call.call.args = at(params, {"arguments"});
    // Both ids are needed to answer later, when the request line itself is gone.
    call.reply_to = json::array({request_id, id});
    return call;
  }
  reply(request_id, {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}, stop);
  return std::nullopt;
}

// Reads lines until one makes an event; lines of other types, and stream events without meaning
// here, are skipped. Nothing is returned when the pipe gives nothing.
std::optional<DriverEvent> Claude::next(std::stop_token stop) {
  for (;;) {
    auto got = pipe_.next(stop);
    if (!got) return std::nullopt;
    const json& line = *got;
    auto type = text_or(at(line, {"type"}));
    if (type == "result") {
      const auto& is_error = at(line, {"is_error"});
      const auto& subtype = at(line, {"subtype"});
      // Either sign is enough for a failure: the error flag, or a subtype other than "success",
      // which includes a missing one.
      if ((is_error.is_boolean() && is_error.get<bool>()) || subtype != "success") {
        const auto& result = at(line, {"result"});
        const auto& errors = at(line, {"errors"});
        // The most telling text is taken: the result, then the first listed error, then the
        // subtype as JSON. Replacing invalid UTF-8 keeps dump from throwing while an error is
        // being reported.
        std::string text;
        if (result.is_string())
          text = result.get<std::string>();
        else if (errors.is_array() && !errors.empty() && errors[0].is_string())
          text = errors[0].get<std::string>();
        else
          text = subtype.dump(-1, ' ', false, json::error_handler_t::replace);
        throw explain("Claude", text);
      }
      return event::Done{};
    }
    if (type == "stream_event") {
      // Events with a parent tool use belong to a nested run and must not mix into the text or
      // usage of this one. A missing member reads as null and is let through.
      if (!at(line, {"parent_tool_use_id"}).is_null()) continue;
      const auto& ev = at(line, {"event"});
      auto kind = text_or(at(ev, {"type"}));
      if (kind == "content_block_delta" && at(ev, {"delta", "type"}) == "text_delta")
        return event::Text{text_or(at(ev, {"delta", "text"}))};
      if (kind == "message_start") {
        const auto& usage = at(ev, {"message", "usage"});
        int64_t input = 0;
        // The three counts are parts of one input: 10 fresh, 200 written to the cache and 3000
        // read from it give 3210. A missing count adds 0.
        for (auto key : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"})
          input = provider::saturated_sum(input, i64(at(usage, {key})).value_or(0));
        tovo::Reply r;
        r.input = input;
        if (const auto& id = at(ev, {"message", "id"}); id.is_string()) r.id = id.get<std::string>();
        r.accepted = true;
        // Usage arrives in pieces, so the reply is held here from message_start until
        // message_stop; message_delta fills in the output count in between.
        reply_ = std::move(r);
        // Separates the text of this message from that of the message before it.
        return event::Break{};
      }
      if (kind == "message_delta" && reply_) {
        // Assigned, not added: the last delta's count stands.
        reply_->output = i64(at(ev, {"usage", "output_tokens"}));
        continue;
      }
      // Taking the reply out also clears it, so a stray second stop books nothing.
      if (kind == "message_stop" && reply_) return event::Reply{*std::exchange(reply_, std::nullopt)};
      continue;
    }
    if (type == "control_request") {
      // Nothing returned means the request has been answered already, and reading goes on.
      if (auto e = control(line, stop)) return e;
      continue;
    }
    if (type == "rate_limit_event") {
      auto quotas = claude_quotas(at(line, {"rate_limit_info"}));
      if (!quotas.empty()) return event::Quotas{std::move(quotas)};
    }
  }
}

// Starts the program only for its initialize answer, which lists the models; no prompt is sent.
// One deadline covers both the write and all the reads, so lines arriving in between do not extend
// it.
json claude_models(App& app, std::chrono::milliseconds limit) {
  auto pipe = Pipe::open(claude_args(account::command(app, "claude")));
  auto deadline = Clock::now() + limit;
  if (!pipe.send({{"type", "control_request"},
                  {"request_id", "start"},
                  {"request", {{"subtype", "initialize"}}}},
                 {}, deadline))
    throw Error("Claude Code не ответил");
  for (;;) {
    auto line = pipe.next({}, deadline);
    if (!line) throw Error("Claude Code не ответил");
    // Returned by value, so the list outlives the line and the pipe. It is null when the answer
    // names no models, which callers have to expect.
    if (at(*line, {"type"}) == "control_response") return at(*line, {"response", "response", "models"});
  }
}

// ---- Codex ----

std::vector<usage::Quota> codex_quotas(const json& limits) {
  // The window is known by its length, not by whether it is the primary or secondary one.
  std::vector<usage::Quota> out;
  if (!limits.is_object()) return out;
  for (auto name : {"primary", "secondary"}) {
    const auto& w = at(limits, {name});
    auto minutes = i64(at(w, {"windowDurationMins"}));
    if (!minutes) continue;
    auto m = *minutes;
    usage::Quota q;
    if (m == 300) {
      q.window = "5h";
      q.label = "5 часов";
    } else if (m == 10080) {
      q.window = "7d";
      q.label = "7 дней";
    } else {
      // The label uses the largest unit that divides evenly: 2880 minutes give "2 дн.", 120 give
      // "2 ч", and 90 give "90 мин" with the window "90m".
      q.window = fmt::format("{}m", m);
      q.label = m % 1440 == 0 ? fmt::format("{} дн.", m / 1440)
                : m % 60 == 0 ? fmt::format("{} ч", m / 60)
                              : fmt::format("{} мин", m);
    }
    q.seconds = provider::saturated_product(m, 60);
    const auto& used = at(w, {"usedPercent"});
    if (!used.is_number()) continue;
    // This value is already a percentage, unlike Claude's fraction, so it is only clamped.
    q.used = std::clamp(used.get<double>(), 0.0, 100.0);
    if (auto r = i64(at(w, {"resetsAt"}))) q.resets_at = provider::saturated_product(*r, 1000);
    out.push_back(std::move(q));
  }
  return out;
}

proc::Options codex_args(proc::Options command) {
  command.argv.emplace_back("app-server");
  // The program's own abilities are switched off one by one; next() still stops a turn that uses
  // certain of them.
  for (const char* feature :
       {"shell_tool", "unified_exec", "shell_snapshot", "view_image", "apps", "plugins", "hooks",
        "goals", "multi_agent", "image_generation", "browser_use", "browser_use_external",
        "in_app_browser", "computer_use", "skill_search", "tool_suggest", "worktrees"}) {
    command.argv.emplace_back("--disable");
    command.argv.emplace_back(feature);
  }
  for (const char* a : {"-c", R"(web_search="disabled")", "-c", "project_doc_max_bytes=0"})
    command.argv.emplace_back(a);
  return command;
}

Codex Codex::open(App& app, std::stop_token stop, std::chrono::milliseconds limit) {
  Codex codex;
  // Both limits must be set before the first call below, which takes its deadline and its backlog
  // bound from them.
  codex.limit = limit;
  codex.parked_limit = app.hooks.limits.answer;
  codex.pipe_ = Pipe::open(codex_args(account::command(app, "codex")));
  codex.call("initialize",
             {{"clientInfo", {{"name", "tovo-code"}, {"title", "Tovo Code"}, {"version", "0.2.0"}}},
              {"capabilities", {{"experimentalApi", true}}}},
             stop);
  // Sent only after initialize has been answered. It is a notification without an id, so no reply
  // is awaited.
  put(codex.pipe_, {{"method", "initialized"}}, stop);
  return codex;
}

// Sends a request and reads until its own answer comes, parking everything else for event(). The
// answer is matched by id, so earlier requests need not be considered.
json Codex::call(std::string_view method, const json& params, std::stop_token stop) {
  auto n = ++next_id_;
  // Fixed once for the write and all reads, so a program that keeps sending other messages cannot
  // stretch the wait.
  auto deadline = Clock::now() + limit;
  // A failed send or read may be a stop or a timeout; the token tells which.
  auto silent = [&] {
    if (stop.stop_requested()) return stopped();
    return Error("Codex не ответил за минуту");
  };
  if (!pipe_.send({{"id", n}, {"method", method}, {"params", params}}, stop, deadline))
    throw silent();
  for (;;) {
    auto got = pipe_.next(stop, deadline);
    if (!got) throw silent();
    const auto& id = at(*got, {"id"});
    auto number = i64(id);
    // The program numbers its own requests too, and one may carry the same id; only a message
    // without "method" is an answer.
    bool mine = number && *number >= 0 && static_cast<uint64_t>(*number) == n &&
                !got->contains("method");
    if (!mine) {
      // The program may stream a whole turn while it keeps the request waiting: what it
      // sends meanwhile is held to the bound of an answer.
      auto bytes = message_bytes(*got);
      // The first test comes before the subtraction, because park_front() adds without a check and
      // can take the count past the limit. With a limit of 100 and 90 parked, a message of 10
      // still fits and one of 11 ends the call.
      if (parked_ > parked_limit || bytes > parked_limit - parked_)
        throw Error("Ответ оборвался: связь прервалась");
      parked_ += bytes;
      backlog_.push_back({std::move(*got), bytes});
      continue;
    }
    if (got->contains("error"))
      throw explain("ChatGPT", text_or(at(*got, {"error", "message"}), "запрос отклонён"));
    // A copy is returned, since the message it sits in ends with this scope.
    return at(*got, {"result"});
  }
}

// Parked messages come first, oldest first, so the program's order is kept. They are handed out
// without looking at the stop or the deadline, which concern only reading the pipe.
std::optional<json> Codex::event(std::stop_token stop, Clock::time_point deadline) {
  if (!backlog_.empty()) {
    auto m = std::move(backlog_.front());
    backlog_.pop_front();
    // Gives back exactly what was added on parking; the size is stored with the message for this.
    parked_ -= m.bytes;
    return std::move(m.message);
  }
  return pipe_.next(stop, deadline);
}

// Puts back a message just taken, so that the next event() returns it before all others.
void Codex::park_front(json message) {
  // Measured before the move, which empties the message.
  auto bytes = message_bytes(message);
  parked_ += bytes;
  backlog_.push_front({std::move(message), bytes});
}

// Messages with another method are dropped for good, parked ones included, so this suits only a
// caller that does not need them.
std::optional<json> Codex::wait(std::string_view method, std::stop_token stop,
                                Clock::time_point deadline) {
  for (;;) {
    auto m = event(stop, deadline);
    if (!m) return std::nullopt;
    if (at(*m, {"method"}) == method) return at(*m, {"params"});
  }
}

// Opens the program, creates a thread and starts one turn in it; each step needs the answer to the
// one before. What the turn sends before turn/start is answered waits in the backlog, and next()
// begins with it.
Codex Codex::start(App& app, const Model& model, std::string_view system,
                   std::string_view prompt, const std::vector<Image>& images,
                   const std::vector<ToolDef>& tools, std::stop_token stop) {
  auto codex = open(app, stop);
  auto dynamic = json::array();
  for (const auto& t : tools)
    dynamic.push_back({{"type", "function"},
                       {"name", t.name},
                       {"description", t.description},
                       {"inputSchema", t.schema}});
  auto thread = codex.call("thread/start",
                           {{"model", model.model},
                            {"cwd", (app.dir / "agent").string()},
                            {"ephemeral", true},
                            {"approvalPolicy", "never"},
                            {"sandbox", "read-only"},
                            {"environments", json::array()},
                            {"baseInstructions", system},
                            {"dynamicTools", std::move(dynamic)}},
                           stop);
  auto input = json::array({{{"type", "text"}, {"text", prompt}, {"text_elements", json::array()}}});
  // Images are passed by path, so one without a path is left out.
  for (const auto& image : images)
    if (image.path) input.push_back({{"type", "localImage"}, {"path", *image.path}});
  json params = {{"threadId", at(thread, {"thread", "id"})}, {"input", std::move(input)}};
  if (!model.effort.empty()) params["effort"] = model.effort;
  auto turn = codex.call("turn/start", params, stop);
  // Kept to build the ids of the usage records.
  codex.turn_id_ = text_or(at(turn, {"turn", "id"}));
  return codex;
}

// The reply_to value is the id of the program's own request, sent back unchanged so that the
// program can match the result.
void Codex::answer(const json& reply_to, std::string_view text, bool ok, std::stop_token stop) {
  put(pipe_,
      {{"id", reply_to},
       {"result",
        {{"contentItems", json::array({{{"type", "inputText"}, {"text", text}}})},
         {"success", ok}}}},
      stop);
}

// Turns messages into events until one is worth returning. A branch that neither returns nor
// continues falls through to the check at the end, which refuses requests this side does not
// handle.
std::optional<DriverEvent> Codex::next(std::stop_token stop) {
  for (;;) {
    auto got = event(stop);
    if (!got) return std::nullopt;
    auto method = text_or(at(*got, {"method"}));
    const auto& params = at(*got, {"params"});
    if (method == "item/started") {
      auto type = text_or(at(params, {"item", "type"}));
      // These items mean that the program acts with tools of its own rather than the ones offered,
      // so the turn is ended by throwing.
      if (type == "webSearch" || type == "fileChange" || type == "mcpToolCall" ||
          type == "commandExecution")
        throw Error("Codex попытался действовать в обход Tovo Code и остановлен. Обновите Tovo Code");
    } else if (method == "item/tool/call") {
      event::Call call;
      call.call.id = text_or(at(params, {"callId"}));
      call.call.name = text_or(at(params, {"tool"}));
      call.call.args = at(params, {"arguments"});
      // Copied into the event, since the caller answers after this message is gone.
      call.reply_to = at(*got, {"id"});
      return call;
    } else if (method == "turn/completed") {
      if (at(params, {"turn", "status"}) == "completed") return event::Done{};
      // A status other than "completed" is a failure; message and error code are joined into one
      // text so that explain() sees both.
      throw explain("ChatGPT",
                    fmt::format("{} {}", text_or(at(params, {"turn", "error", "message"}), "ответ прерван"),
                                text_or(at(params, {"turn", "error", "codexErrorInfo"}))));
    } else if (method == "item/agentMessage/delta") {
      auto item = text_or(at(params, {"itemId"}));
      // A new item id means a new message begins. The Break goes out first and the same delta is
      // put back; the next call finds the id unchanged and returns its text, so no text is lost.
      if (item != item_id_) {
        item_id_ = item;
        park_front(std::move(*got));
        return event::Break{};
      }
      return event::Text{text_or(at(params, {"delta"}))};
    } else if (method == "thread/tokenUsage/updated") {
      // Several updates may come in one turn, so a running number keeps their ids apart: the turn
      // "t" gives "t-1", then "t-2".
      ++usage_count_;
      tovo::Reply r;
      // The figures of the last step are read, not a running total, so each update can be booked
      // by itself.
      r.input = i64(at(params, {"tokenUsage", "last", "inputTokens"}));
      r.output = i64(at(params, {"tokenUsage", "last", "outputTokens"}));
      r.id = fmt::format("{}-{}", turn_id_, usage_count_);
      r.accepted = true;
      return event::Reply{std::move(r)};
    } else if (method == "account/rateLimits/updated") {
      auto quotas = codex_quotas(at(params, {"rateLimits"}));
      if (!quotas.empty()) return event::Quotas{std::move(quotas)};
      continue;
    }
    // A message with both id and method is a request, and the program may wait for its answer. It
    // gets the JSON-RPC error for an unknown method; notifications, having no id, are passed over.
    if (got->contains("id") && got->contains("method"))
      put(pipe_,
          {{"id", at(*got, {"id"})}, {"error", {{"code", -32601}, {"message", "Не поддерживается"}}}},
          stop);
  }
}

// ---- Either program ----

Driver Driver::start(App& app, const Model& model, std::string_view system,
                     std::string_view prompt, const std::vector<Image>& images,
                     const std::vector<ToolDef>& tools, std::stop_token stop) {
  // Tested before the protocol, so that in local-only mode neither program is launched.
  if (app.net->local_only())
    throw Error("Включён режим «Только на этом ПК»: модели подписки недоступны");
  if (model.protocol == "claude")
    return Driver(Claude::start(app, model, system, prompt, images, tools, stop));
  if (model.protocol == "codex")
    return Driver(Codex::start(app, model, system, prompt, images, tools, stop));
  throw Error(fmt::format("Неизвестный вход: {}", model.protocol));
}

// Both alternatives offer the same next and answer, so one generic lambda serves either.
std::optional<DriverEvent> Driver::next(std::stop_token stop) {
  return std::visit([&](auto& d) { return d.next(stop); }, kind_);
}

// The reply_to value has a different shape for each program, so it must come from a call event of
// this same driver.
void Driver::answer(const json& reply_to, std::string_view text, bool ok, std::stop_token stop) {
  std::visit([&](auto& d) { d.answer(reply_to, text, ok, stop); }, kind_);
}

}  // namespace tovo::agent
