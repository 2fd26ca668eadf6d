/*
 * Sends a conversation to a language model over HTTP in one of two JSON styles, Anthropic or
 * OpenAI-compatible, and folds the streamed answer into a Reply. chat() builds the body, address
 * and headers, then passes each received piece through Sse to event(), which adds text and token
 * counts to the reply and gathers tool calls in Partials. finish_calls() may run only after the
 * stream has ended, because a call's arguments arrive in fragments. The same Held counter runs
 * through the event functions and bounds what one answer may hold. Rate-limit headers become
 * quotas, and refused answers become user sentences through explain(). list_models() shares the
 * header and refusal code but runs under its own overall time limit.
 */
#include "provider/provider.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/lib.h"
#include "base/record.h"

namespace tovo {

// Cuts "data:image/png;base64,AAAA" into "image/png" and "AAAA"; any other form, such as an https
// address, gives none. Both views point into url, so they must not outlive it, and the payload
// itself is not checked for valid Base64.
std::optional<std::pair<std::string_view, std::string_view>> Image::parts() const {
  std::string_view u = url;
  constexpr std::string_view prefix = "data:", marker = ";base64,";
  if (!u.starts_with(prefix)) return std::nullopt;
  auto rest = u.substr(prefix.size());
  auto at = rest.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{rest.substr(0, at), rest.substr(at + marker.size())};
}

Turn Turn::user(std::string text) { return Turn{"user", std::move(text), {}, {}, {}}; }

Turn Turn::of(const Message& message) {
  return Turn{message.role, message.content, message.calls, {}, {}};
}

namespace provider {

namespace {

using nlohmann::json;

// Compact JSON text that never fails, also on invalid UTF-8.
std::string compact(const json& value) {
  // An indent of -1 keeps everything on one line. The library's default error handler would throw
  // on invalid UTF-8, while replace writes U+FFFD instead.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Maps one turn to exactly one message. The order of the tests matters: a tool result has to carry
// the id of the call it answers, and an assistant turn with calls returns before images are looked
// at, so its images are not sent.
json openai_message(const Turn& t) {
  if (t.role == "tool") return {{"role", "tool"}, {"tool_call_id", t.call_id}, {"content", t.text}};
  if (t.role == "assistant" && !t.calls.empty()) {
    json calls = json::array();
    // This style carries arguments as JSON text inside a string, not as an object, hence the
    // compact() call: {"a":1} goes out as "{\"a\":1}".
    for (const auto& c : t.calls)
      calls.push_back({{"id", c.id},
                       {"type", "function"},
                       {"function", {{"name", c.name}, {"arguments", compact(c.args)}}}});
    return {{"role", "assistant"}, {"content", t.text}, {"tool_calls", std::move(calls)}};
  }
  // Without images the content stays a plain string; with them it has to be an array of parts, the
  // text first.
  if (t.images.empty()) return {{"role", t.role}, {"content", t.text}};
  json content = json::array({{{"type", "text"}, {"text", t.text}}});
  for (const auto& i : t.images)
    content.push_back({{"type", "image_url"}, {"image_url", {{"url", i.url}}}});
  return {{"role", t.role}, {"content", std::move(content)}};
}

// Gives the content blocks of one turn. The array is empty when the turn has no text, no calls and
// no image that can be sent, and anthropic_body() then drops the turn.
json anthropic_blocks(const Turn& t) {
  json blocks = json::array();
  if (t.role == "tool") {
    blocks.push_back({{"type", "tool_result"}, {"tool_use_id", t.call_id}, {"content", t.text}});
    return blocks;
  }
  // Anthropic's API refuses an empty text block, and a turn made of nothing but calls has empty
  // text.
  if (!t.text.empty()) blocks.push_back({{"type", "text"}, {"text", t.text}});
  for (const auto& i : t.images) {
    auto parts = i.parts();
    if (!parts) continue;  // only Base64 data URLs can be sent in this style
    blocks.push_back({{"type", "image"},
                      {"source",
                       {{"type", "base64"},
                        {"media_type", std::string(parts->first)},
                        {"data", std::string(parts->second)}}}});
  }
  for (const auto& c : t.calls) {
    // The input of a tool_use block must be an object, so other values are wrapped: arguments of 5
    // go out as {"value":5}.
    json input = c.args.is_object() ? c.args : json{{"value", c.args}};
    blocks.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", std::move(input)}});
  }
  return blocks;
}

}  // namespace

json openai_body(const Query& query) {
  json messages = json::array({{{"role", "system"}, {"content", query.system}}});
  for (const auto& t : query.turns) messages.push_back(openai_message(t));
  // Without include_usage an OpenAI stream carries no token counts, and openai_event() would find
  // no usage object to read.
  json body = {{"model", query.model.model},
               {"messages", std::move(messages)},
               {"stream", true},
               {"stream_options", {{"include_usage", true}}}};
  // The key is left out when there are no tools, rather than sent with an empty array.
  if (!query.tools.empty()) {
    json tools = json::array();
    for (const auto& d : query.tools)
      tools.push_back({{"type", "function"},
                       {"function",
                        {{"name", d.name}, {"description", d.description}, {"parameters", d.schema}}}});
    body["tools"] = std::move(tools);
  }
  return body;
}

// Builds the body with neighbouring turns of one role merged into one message. An assistant turn
// with two calls, two tool turns and a user turn become two messages: the assistant's, and one
// user message holding both tool_result blocks and the text.
json anthropic_body(const Query& query) {
  json messages = json::array();
  for (const auto& t : query.turns) {
    json blocks = anthropic_blocks(t);
    if (blocks.empty()) continue;
    // This style has no tool role, so tool results go out as the user's. Merging keeps the results
    // of parallel calls together in the message right after the calls, where the API requires
    // them.
    std::string role = t.role == "assistant" ? "assistant" : "user";
    if (!messages.empty() && messages.back()["role"] == role) {
      auto& content = messages.back()["content"];
      for (auto& b : blocks) content.push_back(std::move(b));
    } else {
      messages.push_back({{"role", role}, {"content", std::move(blocks)}});
    }
  }
  // This API requires max_tokens. An answer that reaches it ends with the stop reason
  // "max_tokens", which anthropic_event() turns into reply.truncated.
  json body = {{"model", query.model.model},
               {"system", query.system},
               {"messages", std::move(messages)},
               {"max_tokens", 8192},
               {"stream", true}};
  if (!query.tools.empty()) {
    json tools = json::array();
    for (const auto& d : query.tools)
      tools.push_back({{"name", d.name}, {"description", d.description}, {"input_schema", d.schema}});
    body["tools"] = std::move(tools);
  }
  return body;
}

// ---- request utilities ----

std::string endpoint(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}/{}", base, path);
}

// Adds the headers that depend on the protocol and the key. The version header is sent even when
// there is no key. A key given for a model whose auth is "none" is dropped unless its kind is
// "file".
void auth(Headers& headers, const Model& model, const std::optional<std::string>& key) {
  if (model.protocol == "anthropic") headers.emplace_back("anthropic-version", "2023-06-01");
  // The local engine always wants the key it was started with, whatever the record says.
  if (!key || (model.auth == "none" && model.kind != "file")) return;
  // For the kind "file" the key goes as a Bearer token even if the record says "x-api-key".
  if (model.auth == "x-api-key" && model.kind != "file")
    headers.emplace_back("x-api-key", *key);
  else
    headers.emplace_back("Authorization", fmt::format("Bearer {}", *key));
}

namespace {

// HTTP header names ignore case. Only ASCII letters are folded, so the result does not depend on
// the locale.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The value of a header when it is present and readable: visible ASCII and tabs only.
std::optional<std::string_view> header(const Headers& headers, std::string_view name) {
  // The first header of that name decides: if its value is unreadable the result is none, and a
  // later duplicate is not tried.
  for (const auto& [n, v] : headers) {
    if (!same_name(n, name)) continue;
    for (unsigned char c : v)
      if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
    return std::string_view(v);
  }
  return std::nullopt;
}

// A decimal floating-point text, the whole of it (an optional leading "+" allowed).
std::optional<double> number(std::string_view s) {
  // from_chars does not accept a leading plus, so one is removed here. "+-5" keeps its plus and
  // therefore fails instead of reading as -5.
  if (s.starts_with('+') && !s.starts_with("+-")) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text left over after the number ("12abc") or a value out of range ("1e999") gives none. "inf"
  // and "nan" do parse, so callers have to expect them.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> header_number(const Headers& headers, std::string_view name) {
  auto v = header(headers, name);
  return v ? number(*v) : std::nullopt;
}

// A whole number of milliseconds, saturating at the ends; none for NaN.
std::optional<int64_t> whole(double ms) {
  // Casting a double that does not fit int64_t is undefined behaviour. The bound 9.2e18 lies a
  // little below 2^63, about 9.223e18, so whatever passes these tests can be cast; the fraction is
  // cut off toward zero.
  if (std::isnan(ms)) return std::nullopt;
  if (ms >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (ms <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

// NaN must be ruled out before the call, as quotas() does in both places: clamp's comparisons are
// false for it and would let it through.
double percent(double v) { return std::clamp(v, 0.0, 100.0); }

// Digits of s[at, at+n) as a number; false when any is not a digit.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// An RFC 3339 date-time ("2025-01-02T03:04:05.5+03:00") in epoch milliseconds.
std::optional<int64_t> rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The shortest valid form has 19 characters of date and time plus a "Z", which makes 20. Testing
  // the size first keeps the fixed positions up to s[18] within the text.
  if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  // February has 29 here, and the leap-year test below then refuses the 29th in ordinary years:
  // 2000 and 2024 pass, 1900 and 2023 do not.
  static constexpr int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > month_days[mo - 1] || h > 23 || mi > 59 || sec > 60)
    return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  size_t at = 19;
  int64_t frac_ms = 0;
  if (at < s.size() && s[at] == '.') {
    size_t start = ++at, scale = 100;
    // The scale goes 100, 10, 1 and then 0, so digits past the third are read but add nothing:
    // ".5" gives 500 ms and ".1239" gives 123 ms.
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      frac_ms += (s[at] - '0') * int64_t(scale);
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  int64_t offset_min = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    // Here s[at] is the sign, the hours follow at at + 1, the colon at at + 3 and the minutes at
    // at + 4: six characters in all, which is what at advances by afterwards.
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset_min = (s[at] == '-' ? -1 : 1) * (oh * 60 + om);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole value invalid.
  if (at != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = std::min(sec, 59);  // a leap second reads as the second before it
  // timegm() reads the fields as UTC whatever the machine's own time zone, and the offset is then
  // taken off: 03:04:05 at +03:00 has an offset of 180 minutes and becomes 00:04:05 UTC.
  int64_t seconds = timegm(&tm) - offset_min * 60;
  return seconds * 1000 + frac_ms;
}

// A duration of number-unit pairs ("1h30m", "6m0s", "20ms") in milliseconds.
std::optional<double> duration(std::string_view s) {
  std::string num, unit;
  double total = 0;
  bool ok = true;
  // Closes one number-unit pair and adds it to the total. An unknown or missing unit has scale 0
  // and spoils the whole value, so a bare "5" and "1h 30m", whose first unit reads as "h ", both
  // give none.
  auto pair = [&] {
    double scale = unit == "d" ? 86'400'000 : unit == "h" ? 3'600'000 : unit == "m" ? 60'000
                 : unit == "s" ? 1'000 : unit == "ms" ? 1 : 0;
    auto n = num.empty() ? std::nullopt : number(num);
    if (scale == 0 || !n) ok = false;
    else total += *n * scale;
    num.clear();
    unit.clear();
  };
  for (char c : s) {
    bool digit = c >= '0' && c <= '9';
    // A digit after a unit starts the next pair. In "1h30m" the 3 closes "1h" with 3,600,000 ms,
    // and the call after the loop closes "30m" with 1,800,000, giving 5,400,000.
    if (digit && !unit.empty()) pair();
    if (digit || c == '.') num += c;
    else unit += c;
  }
  if (num.empty() && unit.empty()) return std::nullopt;
  pair();
  if (!ok) return std::nullopt;
  return total;
}

// Turns a reset header into epoch milliseconds by trying three forms in turn: a date-time is taken
// as it is, while a plain number of seconds and a duration are added to now. "30" gives now +
// 30,000 and "6m0s" gives now + 360,000.
std::optional<int64_t> reset_time(std::optional<std::string_view> v, int64_t now) {
  if (!v) return std::nullopt;
  if (auto t = rfc3339(*v)) return t;
  if (auto n = number(*v)) return whole(double(now) + *n * 1000);
  if (auto d = duration(*v)) return whole(double(now) + *d);
  return std::nullopt;
}

// One usage window: key is both part of the header names and the quota's own key, label is what
// the user sees, and seconds is the window's length.
struct Window {
  const char* key;
  const char* label;
  int64_t seconds;
};
// The lengths are 5 * 3600 = 18000 and 7 * 86400 = 604800 seconds.
constexpr Window windows[] = {{"5h", "5 часов", 18000}, {"7d", "7 дней", 604800}};

struct Family {
  const char* prefix;
  bool kind_first;  // "{prefix}-{kind}-tokens" rather than "{prefix}-tokens-{kind}"
};
constexpr Family families[] = {{"x-ratelimit", true}, {"anthropic-ratelimit", false}};

}  // namespace

// Collects the quotas that an answer's headers report. A window or family with missing or
// unreadable numbers is left out, so the result may be empty. now is in epoch milliseconds and
// matters only for resets given relative to it.
std::vector<usage::Quota> quotas(const Headers& headers, int64_t now) {
  std::vector<usage::Quota> out;
  for (const auto& w : windows) {
    auto share = header_number(headers, fmt::format("anthropic-ratelimit-unified-{}-utilization", w.key));
    if (!share || std::isnan(*share)) continue;
    // This reset is an absolute time in epoch seconds, so it is just scaled to milliseconds;
    // reset_time() would add it to now. A quota without a readable reset is still reported.
    std::optional<int64_t> resets;
    if (auto at = header_number(headers, fmt::format("anthropic-ratelimit-unified-{}-reset", w.key)))
      resets = whole(*at * 1000);
    // The header gives a share of one: 0.42 becomes 42 percent, and 1.3 is cut to 100.
    out.push_back({w.key, w.label, w.seconds, percent(*share * 100), resets});
  }
  for (const auto& f : families) {
    // For the kind "limit" the two families give "x-ratelimit-limit-tokens" and
    // "anthropic-ratelimit-tokens-limit".
    auto name = [&](const char* kind) {
      return f.kind_first ? fmt::format("{}-{}-tokens", f.prefix, kind)
                          : fmt::format("{}-tokens-{}", f.prefix, kind);
    };
    auto limit = header_number(headers, name("limit"));
    auto remaining = header_number(headers, name("remaining"));
    // Writing the test as !(limit > 0) refuses NaN as well as zero and negative limits, so the
    // division below is never by zero. A limit of 1000 with 250 remaining gives 75 percent used.
    if (!limit || !remaining || !(*limit > 0)) continue;
    double used = (*limit - *remaining) / *limit * 100;
    // Infinite header values can still end in NaN here, which percent() would not catch.
    if (std::isnan(used)) continue;
    out.push_back({"tokens", "Лимит токенов провайдера", std::nullopt, percent(used),
                   reset_time(header(headers, name("reset")), now)});
  }
  return out;
}

// ---- error sentences ----

namespace {

// The text decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The first byte gives the length of the sequence. Stray continuation bytes, 0xc0 and 0xc1
    // (which could begin only overlong forms) and bytes above 0xf4 get 0, meaning invalid.
    size_t n = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3
             : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      unsigned lo = 0x80, hi = 0xbf;
      // Four lead bytes narrow the range of the second byte: after 0xe0 and 0xf0 this shuts out
      // overlong forms, after 0xed surrogates, and after 0xf4 values above U+10FFFF.
      if (k == 1 && c == 0xe0) lo = 0xa0;
      if (k == 1 && c == 0xed) hi = 0x9f;
      if (k == 1 && c == 0xf0) lo = 0x90;
      if (k == 1 && c == 0xf4) hi = 0x8f;
      ok = b >= lo && b <= hi;
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Skip the longest run that could have begun a character, as decoders do.
      size_t k = 1;
      // For the bytes E2 82 41 the first two are skipped together as one U+FFFD and 41 is then
      // read as "A". An invalid lead byte is skipped alone, so the loop moves on at least one byte
      // each time.
      if (n > 1)
        while (k < n && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80) ++k;
      i += k;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\f\v";
  auto b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// The provider's own message in a refused answer's body.
std::string detail(std::string_view body) {
  // Looks in turn for {"error":{"message":"..."}}, {"error":"..."} and {"message":"..."}. A body
  // with none of these, such as an HTML page, is shown as its own text, trimmed and shortened in
  // the same way.
  std::string text = lossy_utf8(body);
  auto parsed = record::outside(text);
  if (!parsed.is_discarded() && parsed.is_object()) {
    const json* found = nullptr;
    if (auto e = parsed.find("error"); e != parsed.end()) {
      if (e->is_object())
        if (auto m = e->find("message"); m != e->end() && m->is_string()) found = &*m;
      if (!found && e->is_string()) found = &*e;
    }
    if (!found)
      if (auto m = parsed.find("message"); m != parsed.end() && m->is_string()) found = &*m;
    if (found) return clip(trim(found->get_ref<const std::string&>()), 400);
  }
  return clip(trim(text), 400);
}

// Chooses the sentence by status. Redirects count as refusals because accepted() takes only 200 to
// 299; a code with no sentence of its own, such as 400, gets the general one at the end.
std::string sentence(int status, const Headers& headers) {
  if (status >= 300 && status <= 399) return "Адрес перенаправляет запрос. Укажите конечный адрес API";
  switch (status) {
    case 401: return "Провайдер не принял ключ";
    case 402: return "Провайдер просит пополнить счёт";
    case 403: return "У ключа нет доступа к этой модели";
    case 404: return "Адрес или модель не найдены";
    case 413: return "Запрос слишком большой для модели";
    case 429: {
      auto retry = header(headers, "retry-after");
      return fmt::format("Достигнут лимит провайдера.{}",
                         retry ? fmt::format(" Повторить можно через {} с.", *retry) : "");
    }
  }
  if (status >= 500 && status <= 599) return "Сбой на стороне провайдера";
  return "Провайдер отклонил запрос";
}

}  // namespace

// Status 401 with the message "bad key" reads "Провайдер не принял ключ (код 401): bad key";
// without a message the colon is left out too.
std::string explain(int status, const Headers& headers, std::string_view body) {
  auto d = detail(body);
  return fmt::format("{} (код {}){}{}", sentence(status, headers), status, d.empty() ? "" : ": ", d);
}

// ---- stream events ----

namespace {

// Accepts JSON integers that fit int64_t. A float such as 12.0 gives none, and so does an unsigned
// value above the maximum, which the conversion would otherwise turn negative.
std::optional<int64_t> integer(const json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return std::nullopt;
    return v.get<int64_t>();
  }
  return std::nullopt;
}

// Falls back to one shared null value, so lookups can be chained over input of any shape without
// checks between them. The reference points into v, so v must outlive it.
const json& member(const json& v, const char* name) {
  static const json null;
  if (!v.is_object()) return null;
  auto it = v.find(name);
  return it == v.end() ? null : *it;
}

// A missing, negative or non-integer index counts as 0, so the pieces of a call sent without
// indexes still meet in one partial.
uint64_t index_of(const json& v) {
  const auto& i = member(v, "index");
  if (i.is_number_unsigned()) return i.get<uint64_t>();
  if (i.is_number_integer() && i.get<int64_t>() >= 0) return uint64_t(i.get<int64_t>());
  return 0;
}

// Counts bytes the answer is about to hold, when it is counted.
void count(Held* held, size_t n) {
  if (held) held->take(n);
}

void add_text(Reply& reply, const std::string& piece, const OnText& on_text, Held* held) {
  // Counting comes first: when the limit is passed, take() throws before the reply grows or the
  // callback sees the piece.
  count(held, piece.size());
  reply.text += piece;
  if (on_text) on_text(piece);
}

// Applies one Anthropic event to the reply and returns true at message_stop alone. A tool call is
// opened by content_block_start and filled by later deltas with the same index; event types not
// handled here are ignored.
bool anthropic_event(const json& e, Reply& reply, Partials& partials, const OnText& on_text,
                     Held* held) {
  const auto& type = member(e, "type");
  if (!type.is_string()) return false;
  const auto& t = type.get_ref<const std::string&>();
  if (t == "message_start") {
    const auto& message = member(e, "message");
    const auto& id = member(message, "id");
    reply.id = id.is_string() ? std::optional(id.get<std::string>()) : std::nullopt;
    const auto& usage = member(message, "usage");
    auto input = integer(member(usage, "input_tokens"));
    // This API's input_tokens leaves out tokens written to or read from the cache, so both are
    // added for the full prompt: 10 + 200 + 3000 = 3210. Without input_tokens the reply's input
    // count stays empty.
    if (input) {
      for (const char* cache : {"cache_creation_input_tokens", "cache_read_input_tokens"})
        *input = saturated_sum(*input, integer(member(usage, cache)).value_or(0));
    }
    reply.input = input;
  } else if (t == "content_block_start") {
    const auto& block = member(e, "content_block");
    if (member(block, "type") == "tool_use") {
      Partial p{record::text_member(block, "id"), record::text_member(block, "name"), {}};
      count(held, sizeof(Partial) + p.id.size() + p.name.size());
      partials[index_of(e)] = std::move(p);
    }
  } else if (t == "content_block_delta") {
    const auto& delta = member(e, "delta");
    if (const auto& text = member(delta, "text"); text.is_string())
      add_text(reply, text.get_ref<const std::string&>(), on_text, held);
    // Fragments are joined as raw text, since a single one is rarely valid JSON, and parsed in
    // finish_calls(). A fragment for an index that no tool_use block has opened is dropped.
    if (const auto& args = member(delta, "partial_json"); args.is_string())
      if (auto p = partials.find(index_of(e)); p != partials.end()) {
        count(held, args.get_ref<const std::string&>().size());
        p->second.arguments += args.get_ref<const std::string&>();
      }
  } else if (t == "message_delta") {
    // The count in message_delta is a running total, so it replaces the earlier value instead of
    // being added to it.
    if (auto out = integer(member(member(e, "usage"), "output_tokens"))) reply.output = out;
    reply.truncated = member(member(e, "delta"), "stop_reason") == "max_tokens";
  } else if (t == "message_stop") {
    return true;
  }
  return false;
}

// Applies one OpenAI-style chunk and returns true when it carries a finish reason. Only the first
// choice is read.
bool openai_event(const json& e, Reply& reply, Partials& partials, const OnText& on_text,
                  Held* held) {
  if (const auto& id = member(e, "id"); id.is_string() && !id.get_ref<const std::string&>().empty())
    reply.id = id.get<std::string>();
  // Usage is read before the choices are tested, because the chunk that carries it comes last and
  // has an empty choices array. Other chunks may hold a null usage, which must not erase the
  // counts.
  if (const auto& usage = member(e, "usage"); usage.is_object()) {
    reply.input = integer(member(usage, "prompt_tokens"));
    reply.output = integer(member(usage, "completion_tokens"));
  }
  const auto& choices = member(e, "choices");
  if (!choices.is_array() || choices.empty()) return false;
  const auto& choice = choices[0];
  const auto& delta = member(choice, "delta");
  if (const auto& content = member(delta, "content"); content.is_string())
    add_text(reply, content.get_ref<const std::string&>(), on_text, held);
  if (const auto& calls = member(delta, "tool_calls"); calls.is_array()) {
    for (const auto& c : calls) {
      auto index = index_of(c);
      // The entry itself is counted once, when its index first appears; the text added to it is
      // counted piece by piece below.
      if (!partials.contains(index)) count(held, sizeof(Partial));
      auto& p = partials[index];
      // The id is set whole, and an empty one in a later piece must not erase it, while the name
      // and the arguments are appended.
      if (const auto& id = member(c, "id"); id.is_string() && !id.get_ref<const std::string&>().empty()) {
        count(held, id.get_ref<const std::string&>().size());
        p.id = id.get<std::string>();
      }
      const auto& function = member(c, "function");
      if (const auto& name = member(function, "name"); name.is_string()) {
        count(held, name.get_ref<const std::string&>().size());
        p.name += name.get_ref<const std::string&>();
      }
      if (const auto& args = member(function, "arguments"); args.is_string()) {
        count(held, args.get_ref<const std::string&>().size());
        p.arguments += args.get_ref<const std::string&>();
      }
    }
  }
  // finish_reason is null until the choice ends; "length" means that the answer was cut at the
  // token limit.
  if (const auto& finish = member(choice, "finish_reason"); finish.is_string()) {
    reply.truncated = finish == "length";
    return true;
  }
  return false;
}

}  // namespace

// A sum overflows only when both numbers have the same sign, so the sign of a alone tells which
// end to return.
int64_t saturated_sum(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// The result is clamped to the minimum when the signs differ and to the maximum otherwise. A zero
// factor cannot overflow and so does not reach that choice.
int64_t saturated_product(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
}

// Testing n against the limit first keeps limit - n from wrapping. With a limit of 100 and 90
// bytes held, adding 20 compares 90 with 80 and fails, leaving the count unchanged.
bool Held::add(size_t n) {
  if (n > limit || bytes > limit - n) return false;
  bytes += n;
  return true;
}

// The failure is an HttpError so that chat() words it as an answer that broke off; a plain Error
// would pass through chat() unchanged.
void Held::take(size_t n) {
  if (!add(n)) throw HttpError("ответ больше допустимого", NetFailure::other);
}

// Handles the data of one stream event and returns true when it marks the end of the answer. Data
// that is not JSON is skipped without ending the stream.
bool event(bool anthropic, std::string_view data, Reply& reply, Partials& partials,
           const OnText& on_text, Held* held) {
  if (trim(data) == "[DONE]") return true;
  auto e = record::outside(data);
  if (e.is_discarded()) return false;
  // An error inside the stream ends the answer even though the status was a success. A null error
  // counts as none.
  if (const auto& error = member(e, "error"); !error.is_null()) {
    throw Error(fmt::format("Провайдер прервал ответ: {}",
                            record::text_member(error, "message", "без пояснения")));
  }
  return anthropic ? anthropic_event(e, reply, partials, on_text, held)
                   : openai_event(e, reply, partials, on_text, held);
}

// Turns the gathered pieces into the reply's calls and empties partials. An entry that never
// received a name is dropped, since there is no tool to run for it.
void finish_calls(Partials& partials, Reply& reply) {
  // The arguments are stored inside the message's list of calls, an array of objects: two
  // levels of the bound are the list's.
  constexpr int args_depth = record::max_depth - 2;
  for (auto& [index, p] : partials) {
    if (p.name.empty()) continue;
    // A call without arguments may send no text at all; it is read as "{}" so that it does not
    // count as broken.
    std::string_view text = trim(p.arguments).empty() ? std::string_view("{}") : std::string_view(p.arguments);
    auto args = record::outside(text, args_depth);
    // Text that does not parse, for instance {"a": cut off there, is kept under "__broken", so the
    // call still reaches the reply with what the model wrote.
    if (args.is_discarded()) args = json{{"__broken", p.arguments}};
    // A result is matched to its call by id, so a call that came without one gets an id made here.
    std::string id = p.id.empty() ? fmt::format("call_{}", new_id().substr(0, 12)) : std::move(p.id);
    reply.calls.push_back(ToolCall{std::move(id), std::move(p.name), std::move(args)});
  }
  partials.clear();
}

}  // namespace provider
}  // namespace tovo

// ---- requests ----

namespace tovo::provider {

namespace {

bool accepted(long status) { return status >= 200 && status <= 299; }

Error stopped() { return Error("Остановлено", ErrorKind::stopped); }

// A list of model names is small; a body far larger than this is not a model API.
constexpr size_t model_list_limit = 16 * 1024 * 1024;

bool is_stop(const Error& e) { return e.kind() == ErrorKind::stopped; }

}  // namespace

// Timeouts and failed connections get their own words; other network failures and errors of other
// types share the general sentence.
std::string net_error(const std::exception& error) {
  if (auto* h = dynamic_cast<const HttpError*>(&error)) {
    switch (h->failure()) {
      case NetFailure::timeout: return "истекло время ожидания";
      case NetFailure::connect: return "нет соединения с адресом";
      case NetFailure::other: break;
    }
  }
  return "связь прервалась";
}

// Keeps the start of a refused body up to explain_limit; false tells the transfer to stop. With 10
// bytes of room, a piece of 50 adds 10 and returns false. The min() keeps the subtraction from
// wrapping.
bool keep_refusal(std::string& body, std::string_view piece) {
  body.append(piece.substr(0, explain_limit - std::min(body.size(), explain_limit)));
  return body.size() < explain_limit;
}

std::string explain(const Response& response) {
  return explain(int(response.status), response.headers, response.body);
}

// Sends the query and fills reply while the answer streams in, so after an exception reply may
// already hold text, token counts and quotas. Tool calls are added only after a complete stream.
void chat(const Query& query, Reply& reply, const OnText& on_text) {
  const bool anthropic = query.model.protocol == "anthropic";
  auto body = anthropic ? anthropic_body(query) : openai_body(query);
  auto http = query.net.client(endpoint(query.base, anthropic ? "v1/messages" : "chat/completions"));

  Request request{"POST", {{"Content-Type", "application/json"}}, compact(body)};
  auth(request.headers, query.model, query.key);

  // What the transfer saw; the sink fills it while libcurl runs.
  bool head_seen = false, refused = false, done = false, ended_early = false;
  Response head;
  std::string refusal;
  Sse sse;
  Partials partials;
  Held held{query.answer_limit};
  auto apply = [&](std::string_view data) {
    // The flag must stay set once the end was seen, because a later event, such as the usage
    // chunk, returns false.
    done |= event(anthropic, data, reply, partials, on_text, &held);
  };

  Sink sink;
  sink.head = [&](const Response& h) {
    head_seen = true;
    // Quotas are read before the status is tested, so a refusal for an exhausted limit also leaves
    // them in the reply.
    reply.quotas = quotas(h.headers, now_ms());
    if (!accepted(h.status)) {
      refused = true;
      head = h;
      return true;
    }
    reply.accepted = true;
    return true;
  };
  sink.body = [&](std::string_view piece) {
    // The body of a refusal is an error document, not a stream of events, so it bypasses the event
    // parser.
    if (refused) return keep_refusal(refusal, piece);
    for (const auto& data : sse.push(piece)) {
      apply(data);
      // An OpenAI-style stream is read on after its finish reason because the usage chunk follows
      // it; an Anthropic one is complete at message_stop. Returning false ends the transfer, so a
      // server that keeps the connection open does not hold up the answer.
      if (trim(data) == "[DONE]" || (anthropic && done)) {
        ended_early = true;
        return false;
      }
    }
    return true;
  };

  try {
    http.send(request, sink, query.cancel);
  } catch (const Error& e) {
    // The order of these tests decides the message: a stop by the user first, then errors thrown
    // by an event, then network failures, split by whether a head had arrived and what it said.
    if (is_stop(e)) throw stopped();
    if (!dynamic_cast<const HttpError*>(&e)) throw;  // an event's own failure
    if (!head_seen) throw Error(fmt::format("Модель недоступна: {}", net_error(e)));
    if (refused) {
      // A refused answer whose body broke off is explained without its body.
      head.body.clear();
      throw Error(explain(head));
    }
    throw Error(fmt::format("Ответ оборвался: {}", net_error(e)));
  }
  if (refused) {
    head.body = std::move(refusal);
    throw Error(explain(head));
  }
  // The last event may still be waiting in the parser if the server closed the connection right
  // after it. After an early end the rest is not wanted.
  if (!ended_early) {
    try {
      if (auto last = sse.finish()) apply(*last);
    } catch (const HttpError& e) {
      throw Error(fmt::format("Ответ оборвался: {}", net_error(e)));
    }
  }
  // A connection closed in good order is not proof of a whole answer: without an end mark the text
  // or a call's arguments may be cut off, so this fails before finish_calls() runs.
  if (!done) throw Error("Ответ оборвался: провайдер закрыл соединение раньше конца");
  finish_calls(partials, reply);
}

// Throws for a cloud model on a plain address unless that address is loopback. Other kinds pass,
// so a server on the local network can use http.
void keep_key_private(const Model& model, const Url& url) {
  if (model.kind == "cloud" && url.scheme() != "https" && !is_loopback(url))
    throw Error("Облачный адрес должен начинаться с https: иначе ключ уйдёт открытым текстом");
}

// Asks the server for its model names and returns their ids in the order received. typed is the
// key as the user entered it; a blank one means no key. limit covers the exchange from connecting
// to the last byte.
std::vector<std::string> list_models(const Net& net, const Model& model, std::string_view typed,
                                     std::chrono::milliseconds limit) {
  auto http = net.client(endpoint(model.base_url, model.protocol == "anthropic" ? "v1/models?limit=100" : "models"));
  // This has to come before the request is sent, so that the key does not leave over a plain
  // connection.
  keep_key_private(model, http.url());
  auto key = tovo::trim(typed);
  Request request;
  auth(request.headers, model, key.empty() ? std::nullopt : std::optional<std::string>(key));

  // The whole exchange is limited: a timer thread stops the transfer when it runs out.
  std::stop_source deadline;
  std::mutex mu;
  std::condition_variable_any cv;
  bool finished = false;
  std::jthread timer([&] {
    std::unique_lock lock(mu);
    // The predicate covers both a spurious wakeup and a transfer that finished before this wait
    // began. When the limit passes first, wait_for gives false and the stop request breaks off the
    // send.
    if (!cv.wait_for(lock, limit, [&] { return finished; })) deadline.request_stop();
  });
  // Must run exactly once on either way out of the transfer, since joining a second time would
  // throw. The flag is set under the lock so that the timer cannot miss it between its test and
  // its sleep.
  auto end_timer = [&] {
    {
      std::lock_guard lock(mu);
      finished = true;
    }
    cv.notify_all();
    timer.join();
  };

  bool head_seen = false, ok = false, too_long = false;
  Response head;
  std::string text;
  Sink sink;
  sink.head = [&](const Response& h) {
    head_seen = true;
    ok = accepted(h.status);
    head = h;
    return true;
  };
  sink.body = [&](std::string_view piece) {
    // text serves two purposes: the model list of an accepted answer, or the start of a refusal's
    // body.
    if (!ok) return keep_refusal(text, piece);
    // A list of model names is small; anything far larger is not a model API.
    if (text.size() + piece.size() > model_list_limit) {
      too_long = true;
      return false;
    }
    text.append(piece);
    return true;
  };
  try {
    http.send(request, sink, deadline.get_token());
    end_timer();
  } catch (const Error& e) {
    end_timer();
    // The timer holds the only source of this token, so a stop here means that the time ran out,
    // not that the user cancelled.
    bool timed_out = is_stop(e);
    // A request that could not be built (a header that cannot carry the key) never left.
    if (!timed_out && !dynamic_cast<const HttpError*>(&e)) throw;
    if (!head_seen) {
      throw Error(fmt::format("Сервер недоступен: {}. Проверьте, что он запущен, и адрес указан верно",
                              timed_out ? std::string("истекло время ожидания") : net_error(e)));
    }
    if (!ok) {
      head.body.clear();
      throw Error(explain(head));
    }
    throw Error("По этому адресу отвечает не API моделей");
  }
  if (!ok) {
    head.body = std::move(text);
    throw Error(explain(head));
  }
  // An oversized answer is treated like one that is not JSON, so its cut-off text is not parsed
  // and both cases share one message.
  auto parsed = too_long ? json(json::value_t::discarded) : record::outside(text);
  if (parsed.is_discarded()) throw Error("По этому адресу отвечает не API моделей");
  std::vector<std::string> ids;
  const auto& data = member(parsed, "data");
  // A JSON answer without a data array gives an empty list, not an error, and entries without a
  // text id are skipped: {"data":[{"id":"a"},{"id":7}]} gives just "a".
  if (data.is_array())
    for (const auto& m : data)
      if (const auto& id = member(m, "id"); id.is_string()) ids.push_back(id.get<std::string>());
  return ids;
}

}  // namespace tovo::provider
