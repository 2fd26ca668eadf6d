// The memory check of a model file and the scan for model files.
#include <algorithm>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/lib.h"
#include "base/record.h"
#include "engine/engine.h"

namespace tovo::engine {

namespace fs = std::filesystem;

void to_json(nlohmann::json& j, const Check& c) {
  j = nlohmann::json{
      {"info", c.info}, {"ctx", c.ctx}, {"need", c.need}, {"free", c.free}, {"total", c.total}};
}

void to_json(nlohmann::json& j, const Found& r) {
  j = nlohmann::json{{"name", r.name}, {"path", r.path}, {"size", r.size}};
}

// If the file cannot be read both sizes stay 0, which makes the budget in check() 0 as well.
Memory memory() {
  Memory m;
  auto text = read_small_file("/proc/meminfo");
  if (!text) return m;
  std::istringstream lines(*text);
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (lines >> key >> kib) {
    // Takes the rest of the line, such as " kB", so that the next key is read from a new line. A
    // line without a number after its key ends the loop, and the values found so far are kept.
    std::getline(lines, unit);
    if (key == "MemTotal:") m.total = kib * 1024;
    if (key == "MemAvailable:") m.available = kib * 1024;
  }
  return m;
}

std::string gb(uint64_t bytes) {
  auto text = fmt::format("{:.1f} ГБ", static_cast<double>(bytes) / 1e9);
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

namespace {

// Products and sums of header numbers held at the largest value instead of wrapping: a
// damaged header's estimate then stays past any memory and never fits.
uint64_t times(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t plus(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

Check check(const fs::path& path, const Memory& mem) {
  auto info = gguf::read(path);
  if (auto why = info.unsupported()) throw Error(*why);
  // Dividing first keeps the product from overflowing. With 16 GiB installed the share is 12 GiB;
  // if 10 GiB are available, the budget is 10 GiB.
  const uint64_t share = mem.total / 4 * 3;
  const uint64_t budget = std::min(share, mem.available);
  const uint64_t base = plus(info.size, 419'430'400);
  // A header without a context size counts as 4096, so no larger context is chosen for it.
  const uint64_t maximum = info.context.value_or(4096);
  // Cache bytes for one token. With embedding 4096, 32 heads, 8 key-value heads and 32 layers this
  // is 4 * 128 * 8 * 32 = 131072, or 1 GiB at 8192 tokens. Zero heads would divide by zero, so the
  // cache then counts as 0.
  const uint64_t per_token =
      info.heads ? times(times(times(4, info.embedding / info.heads), info.heads_kv), info.layers) : 0;
  // The sizes must stay in falling order, since the first that fits is returned. For a model
  // limited to 4096 the first four rounds all try 4096, and only the last goes lower.
  for (uint64_t candidate : {32768, 16384, 8192, 4096, 2048}) {
    uint64_t ctx = std::min(candidate, maximum);
    uint64_t need = plus(base, times(per_token, ctx));
    if (need <= budget) return Check{std::move(info), ctx, need, mem.available, mem.total};
  }
  uint64_t need = plus(base, times(per_token, 2048));
  // Below the share, the installed memory would do and only the available part is short, so
  // freeing memory helps. With a share of 12 GB and 5 GB available, a need of 7 GB gets this hint
  // and 13 GB gets the one about a smaller model.
  const char* hint = need < share ? "Закройте тяжёлые программы или выгрузите другую модель"
                                  : "Выберите модель меньше или сильнее сжатую, например Q4_K_M";
  throw Error(fmt::format("Не хватает памяти: нужно около {}, сейчас свободно {}. {}", gb(need),
                          gb(budget), hint));
}

Check check(const fs::path& path) { return check(path, memory()); }

namespace {

// The text after the last dot of a name; a name that only starts with a dot has none.
bool gguf_name(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  auto ext = name.substr(dot + 1);
  if (ext.size() != 4) return false;
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return ext == "gguf";
}

// The digest becomes part of a file name; hex digits alone cannot add a "/" or "..", so the path
// stays inside the blobs folder.
bool hex_digest(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// A manifest is a small JSON file; a larger one is no manifest of a model store.
constexpr size_t manifest_limit = 1 << 20;

// `store` stays the root of the model store while `dir` goes down through its manifests. A file
// manifests/host/library/llama3/8b gives the name "llama3:8b", taken from its last folder and its
// file name. Entries that do not read as a manifest are skipped without an error.
void ollama(const fs::path& store, const fs::path& dir, int depth, std::vector<Found>& found) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& entry = it->path();
    if (is_dir(entry)) {
      if (depth > 0) ollama(store, entry, depth - 1, found);
      continue;
    }
    auto read = read_file(entry, manifest_limit);
    if (read.error) continue;
    auto manifest = record::outside(read.text);
    auto layers = manifest.is_object() ? manifest.find("layers") : manifest.end();
    if (!manifest.is_object() || layers == manifest.end() || !layers->is_array()) continue;
    // Points into `manifest`, which lives until the end of this round. The first layer of the
    // model type is used.
    const nlohmann::json* model = nullptr;
    for (const auto& layer : *layers) {
      if (!layer.is_object()) continue;
      auto type = layer.find("mediaType");
      if (type != layer.end() && *type == "application/vnd.ollama.image.model") {
        model = &layer;
        break;
      }
    }
    if (!model) continue;
    auto digest = model->find("digest");
    if (digest == model->end() || !digest->is_string()) continue;
    const auto& text = digest->get_ref<const std::string&>();
    if (text.size() < 7 || text.compare(0, 7, "sha256:") != 0 || !hex_digest(text.substr(7)))
      continue;
    auto blob = store / "blobs" / ("sha256-" + text.substr(7));
    std::error_code size_ec;
    // The size comes from the blob itself, not from the manifest; a model whose blob is missing is
    // left out.
    auto size = fs::file_size(blob, size_ec);
    if (size_ec) continue;
    found.push_back(Found{lossy(entry.parent_path().filename().native()) + ":" +
                              lossy(entry.filename().native()),
                          lossy(blob.native()), size});
  }
}

void walk(const fs::path& dir, int depth, std::vector<Found>& found) {
  // A store is read through its manifests and not walked further, because its blobs are named by
  // digest and carry no ".gguf" ending.
  if (is_dir(dir / "manifests") && is_dir(dir / "blobs")) {
    ollama(dir, dir / "manifests", 5, found);
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Does not follow links, so a linked entry is neither a folder nor a regular file here, and a
    // link back to a parent cannot make the walk loop.
    auto status = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(status)) {
      if (depth > 0) walk(it->path(), depth - 1, found);
    } else if (fs::is_regular_file(status) && gguf_name(it->path().filename().string())) {
      std::error_code size_ec;
      auto size = it->file_size(size_ec);
      // Unlike a store model, a file whose size cannot be read is still listed, with size 0.
      found.push_back(Found{lossy(it->path().stem().native()), lossy(it->path().native()),
                            size_ec ? 0 : size});
    }
  }
}

}  // namespace

std::vector<Found> scan(const std::vector<std::string>& dirs) {
  std::vector<Found> found;
  for (const auto& dir : dirs) walk(dir, 5, found);
  // Overlapping folders such as /m and /m/sub find the same file twice. Sorting puts equal records
  // side by side, which unique() needs to drop the repeats. Records are compared by name, path and
  // size, so one file reached by two different paths stays listed twice.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace tovo::engine
