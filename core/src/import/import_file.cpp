// Chat exports of ChatGPT and Claude: conversations.json, alone or in its zip archive. The
// file is parsed one conversation at a time, so an export is never held whole in memory; the
// archive entry is read in place, never extracted.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <set>
#include <streambuf>

#include <fmt/format.h>

#include "app/app.h"
#include "base/lib.h"
#include "base/record.h"
#include "import/import.h"

namespace tovo::imports {

namespace fs = std::filesystem;
using record::member;
using record::text_member;
using nlohmann::json;

namespace {

// Bytes from a reader, at most `limit` of them; past the limit the stream just ends. Each
// run of white space between tokens reaches the parser as one byte: the parser keeps every
// byte since its last string or number for its messages, and an export of nothing but white
// space would be held whole.
class Feed : public std::streambuf {
 public:
  Feed(std::function<ssize_t(char*, size_t)> read, uint64_t limit)
      : read_(std::move(read)), left_(limit), buf_(new char[size]) {}
  std::exception_ptr error;

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    size_t kept = 0;
    while (kept == 0) {
      if (left_ == 0 || error) return traits_type::eof();
      ssize_t got;
      try {
        got = read_(buf_.get(), static_cast<size_t>(std::min<uint64_t>(size, left_)));
      } catch (...) {
        error = std::current_exception();
        return traits_type::eof();
      }
      if (got <= 0) return traits_type::eof();
      left_ -= static_cast<uint64_t>(got);
      kept = squeeze(static_cast<size_t>(got));
    }
    setg(buf_.get(), buf_.get(), buf_.get() + kept);
    return traits_type::to_int_type(*gptr());
  }

 private:
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // Drops, in place, each white-space byte outside strings that follows another; returns
  // the bytes left.
  size_t squeeze(size_t n) {
    char* b = buf_.get();
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = b[i];
      if (in_string_) {
        if (escaped_) escaped_ = false;
        else if (c == '\\') escaped_ = true;
        else if (c == '"') in_string_ = false;
      } else if (blank(c)) {
        if (after_blank_) continue;
        after_blank_ = true;
      } else {
        after_blank_ = false;
        in_string_ = c == '"';
      }
      b[out++] = c;
    }
    return out;
  }

  bool in_string_ = false;
  bool escaped_ = false;
  bool after_blank_ = false;
  static constexpr size_t size = size_t{1} << 16;
  std::function<ssize_t(char*, size_t)> read_;
  uint64_t left_;
  std::unique_ptr<char[]> buf_;
};

// A parser message whose quote of the input ("last read: '…'") is cut to its last few
// characters: the quote runs from the last string or number, which may be a whole message.
std::string short_quote(std::string_view message) {
  constexpr std::string_view mark = "last read: '";
  constexpr size_t keep = 120;  // bytes
  auto at = message.find(mark);
  if (at == std::string_view::npos) return std::string(first_chars(message, 400));
  auto quote = message.substr(at + mark.size());
  bool closed = !quote.empty() && quote.back() == '\'';
  if (closed) quote.remove_suffix(1);
  if (quote.size() <= keep) return std::string(message);
  quote = quote.substr(quote.size() - keep);
  while (!quote.empty() && (static_cast<unsigned char>(quote.front()) & 0xC0) == 0x80) quote.remove_prefix(1);
  return fmt::format("{}…{}{}", message.substr(0, at + mark.size()), quote, closed ? "'" : "");
}

// Builds each element of a top-level array as a value of its own and hands it on; any other
// top level is only checked. Structures nest at most record::max_depth levels.
class Elements {
 public:
  explicit Elements(std::function<void(json&&)> element) : element_(std::move(element)) {}
  bool array = false;
  std::string error;

  bool null() { return value(json()); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(json::number_integer_t v) { return value(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value(v); }
  bool number_float(json::number_float_t v, const std::string&) { return value(v); }
  bool string(std::string& v) { return value(std::move(v)); }
  bool binary(json::binary_t& v) { return value(json::binary(std::move(v))); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = short_quote(e.what());
    return false;
  }

 private:
  // Whether a value at the current level is kept: inside an element of the top array.
  bool building() const { return array && depth_ >= 1; }

  bool value(json v) {
    if (depth_ == 0 || !building()) return true;
    if (stack_.empty()) {
      element_(std::move(v));
      return true;
    }
    place(std::move(v));
    return true;
  }

  void place(json v) {
    json& top = *stack_.back();
    if (top.is_object()) top[key_] = std::move(v);
    else top.push_back(std::move(v));
  }

  bool open(json v) {
    if (depth_ >= record::max_depth) {
      error = "recursion limit exceeded";
      return false;
    }
    if (depth_ == 0) {
      array = v.is_array();
      ++depth_;
      return true;
    }
    ++depth_;
    if (!building()) return true;
    if (stack_.empty()) {
      current_ = std::move(v);
      stack_.push_back(&current_);
    } else {
      json& top = *stack_.back();
      json* slot;
      if (top.is_object()) {
        slot = &(top[key_] = std::move(v));
      } else {
        top.push_back(std::move(v));
        slot = &top.back();
      }
      stack_.push_back(slot);
    }
    return true;
  }

  bool close() {
    --depth_;
    if (!building() || stack_.empty()) return true;
    stack_.pop_back();
    if (stack_.empty()) element_(std::move(current_));
    return true;
  }

  std::function<void(json&&)> element_;
  int depth_ = 0;
  std::string key_;
  json current_;
  std::vector<json*> stack_;
};

std::string zip_error(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "ошибка архива";
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Whether an archive path is a plain relative path that stays inside the archive.
bool contained(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t at = 0;
  while (at <= name.size()) {
    size_t slash = name.find('/', at);
    auto part = name.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return true;
}

}  // namespace

std::optional<std::pair<Found, std::vector<Msg>>> exported(const json& c, const fs::path& path) {
  if (!c.is_object()) return std::nullopt;
  std::vector<Msg> messages;
  const auto& chat = member(c, "chat_messages");
  if (chat.is_array()) {
    const auto& uuid = member(c, "uuid");
    if (!uuid.is_string()) return std::nullopt;
    std::string model = text_member(c, "model", "Claude");
    for (const auto& e : chat) {
      auto text = text_of(member(e, "content"));
      if (text.empty()) text = text_member(e, "text");
      bool user = text_member(e, "sender") == "human";
      push(messages, Msg{std::move(text), user ? std::nullopt : std::optional(model),
                         user ? "user" : "assistant", when(member(e, "created_at"))});
    }
    auto f = found("claude-ai", uuid.get<std::string>(), text_member(c, "name"), "",
                   when(member(c, "updated_at")), path);
    return std::pair(std::move(f), std::move(messages));
  }
  const auto& mapping = member(c, "mapping");
  if (!mapping.is_object()) return std::nullopt;
  std::string id;
  if (const auto& cid = member(c, "conversation_id"); cid.is_string()) id = cid.get<std::string>();
  else if (const auto& i = member(c, "id"); i.is_string()) id = i.get<std::string>();
  else return std::nullopt;
  std::vector<const json*> chain;
  std::set<std::string> seen;
  std::string node = text_member(c, "current_node");
  for (;;) {
    auto it = mapping.find(node);
    if (it == mapping.end() || !seen.insert(node).second) break;
    chain.push_back(&member(*it, "message"));
    const auto& parent = member(*it, "parent");
    if (!parent.is_string()) break;
    node = parent.get<std::string>();
  }
  for (auto k = chain.rbegin(); k != chain.rend(); ++k) {
    const json& m = **k;
    auto role = text_member(member(m, "author"), "role");
    if (role != "user" && role != "assistant") continue;
    if (record::true_member(member(m, "metadata"), "is_visually_hidden_from_conversation")) continue;
    const auto& content = member(m, "content");
    auto type = text_member(content, "content_type");
    if (type != "text" && type != "multimodal_text") continue;
    std::string text;
    const auto& parts = member(content, "parts");
    if (parts.is_array())
      for (const auto& p : parts) {
        std::string part = record::text_or(p, "[изображение]");
        if (part.empty()) continue;
        if (!text.empty()) text += '\n';
        text += part;
      }
    std::optional<std::string> model;
    if (role == "assistant") {
      model = text_member(member(m, "metadata"), "model_slug", "ChatGPT");
    }
    push(messages, Msg{std::move(text), std::move(model), role, when(member(m, "create_time"))});
  }
  auto f = found("chatgpt", id, text_member(c, "title"), "", when(member(c, "update_time")), path);
  return std::pair(std::move(f), std::move(messages));
}

Done file(App& app, const fs::path& path) {
  Job job(app);
  // The person chose the file, so a link to it is followed; a named pipe or a device is no
  // export and must not hold the job.
  UniqueFd fd = open_regular(path, /*follow_links=*/true);
  if (!fd)
    throw Error("Файл не открывается", errno == EINVAL ? "это не обычный файл" : std::strerror(errno));

  std::unique_ptr<archive, ArchiveFree> zip;
  std::function<ssize_t(char*, size_t)> source;
  auto ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".zip") {
    zip.reset(archive_read_new());
    if (!zip) throw Error("Архив не читается", "нет памяти");
    archive_read_support_format_zip_seekable(zip.get());
    if (archive_read_open_fd(zip.get(), fd.get(), 65536) != ARCHIVE_OK)
      throw Error("Архив не читается", zip_error(zip.get()));
    bool hit = false;
    for (;;) {
      archive_entry* entry = nullptr;
      int r = archive_read_next_header(zip.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) throw Error("Архив не читается", zip_error(zip.get()));
      const char* name = archive_entry_pathname(entry);
      if (!name) continue;
      std::string_view n(name);
      auto slash = n.rfind('/');
      auto last = slash == std::string_view::npos ? n : n.substr(slash + 1);
      // The entry is only read, never written out; still, a name that climbs out of the
      // archive or is not a plain file is not taken for the export.
      if (last != "conversations.json" || !contained(n) ||
          archive_entry_filetype(entry) != AE_IFREG)
        continue;
      hit = true;
      break;
    }
    if (!hit)
      throw Error("В архиве нет conversations.json. Нужна выгрузка данных из ChatGPT или Claude");
    source = [a = zip.get()](char* buf, size_t n) -> ssize_t {
      la_ssize_t got = archive_read_data(a, buf, n);
      if (got < 0) throw Error(zip_error(a));
      return got;
    };
  } else {
    source = [f = fd.get()](char* buf, size_t n) -> ssize_t {
      for (;;) {
        ssize_t got = ::read(f, buf, n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Error(std::strerror(errno));
        return got;
      }
    };
  }

  Feed feed(source, app.hooks.imports.export_bytes);
  std::istream in(&feed);
  std::vector<std::pair<Found, std::vector<Msg>>> conversations;
  Elements elements([&](json&& element) {
    if (auto c = exported(element, path)) conversations.push_back(std::move(*c));
  });
  bool parsed = json::sax_parse(in, &elements);
  if (feed.error) std::rethrow_exception(feed.error);
  if (!parsed) {
    throw Error("Это не файл выгрузки: нужен conversations.json или архив с ним",
                elements.error.empty() ? "не JSON" : elements.error);
  }
  if (!elements.array) throw Error("В файле нет списка чатов");
  if (conversations.empty())
    throw Error("Чаты в файле не найдены. Поддерживаются выгрузки ChatGPT и Claude");

  auto kn = known(app.store);
  auto rm = removed(app.store);
  std::erase_if(conversations, [&](const auto& c) {
    if (rm.contains(c.first.key)) return true;
    auto k = kn.find(c.first.key);
    return k != kn.end() && (k->second.continued || k->second.updated >= c.first.updated);
  });
  auto h = imports::home();
  std::vector<std::pair<Found, Read>> items;
  items.reserve(conversations.size());
  for (auto& [f, m] : conversations) items.emplace_back(std::move(f), Read{std::move(m), nullptr});
  return save(app, h, std::move(items));
}

}  // namespace tovo::imports
