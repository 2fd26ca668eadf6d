/*
 * Turns the header of a GGUF file into a GgufInfo. read opens the file, checks the magic and
 * passes a buffered reader to header, which walks the key–value pairs once, in file order. value
 * and array decode or skip one value each; the reader's position is the state they share, so each
 * must consume exactly the bytes of its value. Lengths come from the file and are checked against
 * its size before the reader allocates or seeks by them.
 */
#include "engine/gguf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/lib.h"

namespace tovo::gguf {

namespace {

constexpr size_t buffer_size = 1 << 20;
constexpr uint64_t max_u64 = std::numeric_limits<uint64_t>::max();

Error system_error(int err) { return Error(std::strerror(err)); }

// a × b, or the largest value when it does not fit (and is therefore refused as too long).
uint64_t times(uint64_t a, uint64_t b) {
  // Dividing first avoids the overflow being tested for: with a = 2^61 and b = 8, max_u64 / a is
  // 7, so the cap is returned. A zero a would divide by zero.
  if (a != 0 && b > max_u64 / a) return max_u64;
  return a * b;
}

// The open file behind one buffer, with the file's whole size for every length check.
class R {
 public:
  R(int fd, uint64_t size) : fd_(fd), size_(size), buf_(buffer_size) {}

  // Exactly n bytes into out; the file ending first is a truncated header.
  void bytes(char* out, size_t n) {
    // A field may straddle two fills: with 3 bytes left of 8 wanted, 3 are copied, fill runs, and
    // 5 follow. n = 0 reads nothing.
    while (n > 0) {
      if (pos_ == end_) fill();
      size_t take = std::min(n, end_ - pos_);
      std::memcpy(out, buf_.data() + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
    }
  }

  // Little-endian, with width at most 8, the size of b. Going from the last byte down, 34 12
  // becomes 0x12, then 0x1234. No sign is extended: four FF bytes give 4294967295.
  uint64_t number(size_t width) {
    unsigned char b[8] = {};
    bytes(reinterpret_cast<char*>(b), width);
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = (v << 8) | b[i];
    return v;
  }
  uint32_t u32() { return static_cast<uint32_t>(number(4)); }
  uint64_t u64() { return number(8); }

  void skip(uint64_t n) {
    // Bounds the offset given to lseek and turns the capped result of times into an error.
    if (n > size_) throw Error("длина поля больше самого файла");
    uint64_t held = end_ - pos_;
    if (n <= held) {
      pos_ += n;
      return;
    }
    // The descriptor already stands after the buffered bytes, so only the rest is sought: with
    // 1000 held, a skip of 5000 seeks 4000. Seeking past the file's end succeeds; the next fill
    // reports it.
    uint64_t ahead = n - held;
    pos_ = end_ = 0;
    if (::lseek(fd_, static_cast<off_t>(ahead), SEEK_CUR) < 0) throw system_error(errno);
  }

  // Keeps at most max bytes but consumes the whole string, so the next field starts in the right
  // place: a length of 5000 with max 512 keeps 512 and skips 4488.
  std::string string(size_t max) {
    uint64_t length = u64();
    if (length > size_) throw Error("длина строки больше самого файла");
    size_t keep = static_cast<size_t>(std::min<uint64_t>(max, length));
    std::string kept(keep, '\0');
    bytes(kept.data(), keep);
    skip(length - keep);
    return lossy(kept);
  }

  uint64_t size() const { return size_; }

 private:
  // Overwrites the buffer from its start, so it may run only when everything in it has been
  // consumed.
  void fill() {
    ssize_t got;
    do got = ::read(fd_, buf_.data(), buf_.size());
    while (got < 0 && errno == EINTR);
    if (got < 0) throw system_error(errno);
    if (got == 0) throw Error("файл обрывается внутри заголовка");
    pos_ = 0;
    end_ = static_cast<size_t>(got);
  }

  int fd_;
  uint64_t size_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// One value as the header keeps it: an integer, a text, or nothing (skipped).
struct Value {
  std::optional<uint64_t> integer;
  std::optional<std::string> text;
};

// Steps over an array, whose element type and count come first. Only types 4 and 5 leave a value,
// their first element, so a key such as head_count may also hold a list. Nested arrays (type 9)
// are refused.
Value array(R& r) {
  uint32_t type = r.u32();
  uint64_t count = r.u64();
  switch (type) {
    case 0: case 1: case 7: r.skip(count); return {};
    case 2: case 3: r.skip(times(count, 2)); return {};
    case 6: r.skip(times(count, 4)); return {};
    case 10: case 11: case 12: r.skip(times(count, 8)); return {};
    case 4: case 5: {
      // Without this, u32 would eat bytes of the next pair and count - 1 would wrap round.
      if (count == 0) return {};
      Value v{r.u32(), std::nullopt};
      r.skip(times(count - 1, 4));
      return v;
    }
    case 8:
      // Each string takes at least the 8 bytes of its length, so a count above the file size
      // cannot be true.
      if (count > r.size()) throw Error("массив длиннее самого файла");
      for (uint64_t i = 0; i < count; ++i) r.string(0);
      return {};
    default: throw Error(fmt::format("неизвестный тип массива {}", type));
  }
}

Value value(R& r, uint32_t type) {
  switch (type) {
    case 0: case 1: case 7: return {r.number(1), std::nullopt};
    case 2: case 3: return {r.number(2), std::nullopt};
    case 4: case 5: return {r.number(4), std::nullopt};
    case 10: case 11: return {r.number(8), std::nullopt};
    case 6: r.skip(4); return {};
    case 12: r.skip(8); return {};
    case 8: return {std::nullopt, r.string(512)};
    case 9: return array(r);
    default: throw Error(fmt::format("неизвестный тип поля {}", type));
  }
}

// Whether an integer key may give a header fact: "split.count", or an architecture key
// (the architecture is known only after the last pair, so every prefix is kept until then).
bool wanted(std::string_view key) {
  if (key == "split.count") return true;
  for (std::string_view suffix : {".context_length", ".block_count", ".embedding_length",
                                  ".attention.head_count", ".attention.head_count_kv"})
    if (key.size() > suffix.size() && key.ends_with(suffix)) return true;
  return false;
}

// Most integer keys kept: a model names one architecture, perhaps a few; a header with more
// is damaged, and would otherwise cost memory for each one.
constexpr size_t max_integers = 256;

GgufInfo header(R& r) {
  uint32_t version = r.u32();
  if (version != 2 && version != 3)
    throw Error(fmt::format("версия GGUF {} не поддерживается, нужны 2 или 3", version));
  r.u64();  // tensor count
  uint64_t pairs = r.u64();
  std::unordered_map<std::string, uint64_t> integers;
  GgufInfo info;
  bool template_text = false;
  // An overstated pair count runs into the end of the file, since a pair takes at least 12 bytes:
  // the key's length and the type.
  for (uint64_t i = 0; i < pairs; ++i) {
    auto key = r.string(256);
    auto v = value(r, r.u32());
    if (v.text) {
      if (key == "general.name") info.name = *v.text;
      if (key == "general.architecture") info.arch = *v.text;
      if (key == "tokenizer.chat_template") template_text = true;
    }
    if (v.integer && wanted(key)) {
      // A repeated key takes its last value without growing the map; the 257th distinct key
      // throws. key is moved from here, so the text comparisons come first.
      integers.insert_or_assign(std::move(key), *v.integer);
      if (integers.size() > max_integers)
        throw Error(fmt::format("в заголовке больше {} полей с размерами модели", max_integers));
    }
  }
  if (info.arch.empty()) throw Error("в файле не указана архитектура модели");
  auto get = [&](const std::string& key) -> std::optional<uint64_t> {
    auto it = integers.find(key);
    if (it == integers.end()) return std::nullopt;
    return it->second;
  };
  auto arch = [&](std::string_view suffix) { return get(info.arch + "." + std::string(suffix)); };
  // For arch "llama" this looks up "llama.context_length". A missing context stays unset, the
  // other sizes fall to 0, and heads_kv falls back to heads.
  info.context = arch("context_length");
  info.layers = arch("block_count").value_or(0);
  info.embedding = arch("embedding_length").value_or(0);
  info.heads = arch("attention.head_count").value_or(0);
  info.heads_kv = arch("attention.head_count_kv").value_or(info.heads);
  info.chat_template = template_text;
  info.split_count = get("split.count").value_or(0);
  return info;
}

}  // namespace

std::optional<std::string> GgufInfo::unsupported() const {
  if (arch == "mmproj" || arch == "clip")
    return "Это дополнение для работы с изображениями, а не сама модель. Выберите основной файл "
           "весов";
  // Matches anywhere in the name, so "nomic-bert" is caught as well as "bert".
  if (arch.find("bert") != std::string::npos || arch == "t5encoder")
    return fmt::format("Модель {} считает векторы для поиска и не умеет вести чат. Выберите "
                       "чат-модель",
                       arch);
  // 0, when the key is absent, and 1 both pass as a single file.
  if (split_count >= 2)
    return "Веса разбиты на несколько файлов. Первая версия открывает только одиночный GGUF";
  return std::nullopt;
}

void to_json(nlohmann::json& j, const GgufInfo& info) {
  // An unset optional becomes JSON null.
  auto optional = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  j = nlohmann::json{{"name", optional(info.name)},       {"arch", info.arch},
                     {"size", info.size},                 {"context", optional(info.context)},
                     {"layers", info.layers},             {"embedding", info.embedding},
                     {"heads", info.heads},               {"heads_kv", info.heads_kv},
                     {"chat_template", info.chat_template}, {"split_count", info.split_count}};
}

GgufInfo read(const std::filesystem::path& path) {
  // Non-blocking, so a named pipe in place of a model reads as empty instead of holding us.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd)
    throw Error(fmt::format("Файл не открывается: {}", lossy(path.native())),
                system_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw system_error(errno);
  R r(fd.get(), static_cast<uint64_t>(st.st_size));
  char magic[4];
  try {
    r.bytes(magic, 4);
  } catch (const Error&) {
    throw Error("Файл слишком короткий, это не веса GGUF");
  }
  if (std::string_view(magic, 4) != "GGUF")
    throw Error(
        "Это не GGUF. Поддерживаются файлы весов в формате GGUF: скачайте модель в этом формате "
        "и выберите её снова");
  try {
    auto info = header(r);
    info.size = r.size();
    return info;
  } catch (const Error& e) {
    throw Error("Заголовок GGUF повреждён, файл мог скачаться не полностью. Скачайте его заново",
                e);
  }
}

}  // namespace tovo::gguf
