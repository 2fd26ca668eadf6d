// The memory fit check with the computer's memory given, and the scan for model files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "support/gguf_writer.h"
#include "support/support.h"

namespace tovo {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr uint64_t overhead = 419'430'400;

// A header with the given context length (none: absent) and shape; padded to `size` bytes.
std::string model(std::optional<uint64_t> context, uint32_t layers, uint32_t embedding,
                  uint32_t heads, uint32_t heads_kv, size_t size = 0) {
  test::Gguf g;
  g.start(3, 5 + (context ? 1 : 0));
  g.pair_text("general.architecture", "llama");
  if (context) g.pair_u64("llama.context_length", *context);
  g.pair_u32("llama.block_count", layers);
  g.pair_u32("llama.embedding_length", embedding);
  g.pair_u32("llama.attention.head_count", heads);
  g.pair_u32("llama.attention.head_count_kv", heads_kv);
  auto bytes = g.bytes();
  if (bytes.size() < size) bytes.append(size - bytes.size(), '\0');
  return bytes;
}

TEST(EngineCheck, PicksTheLargestContextThatFits) {
  test::TempDir tmp;
  auto path = tmp.path / "m.gguf";
  // 4 × (4096 ÷ 32) × 8 × 32 = 131,072 bytes of attention cache per token.
  const uint64_t per_token = 131'072;
  test::write(path, model(32768, 32, 4096, 32, 8, 1000));
  const uint64_t base = 1000 + overhead;
  struct Case {
    uint64_t available;
    uint64_t ctx;
  };
  for (auto c : std::vector<Case>{{base + per_token * 32768, 32768},
                                  {base + per_token * 32768 - 1, 16384},
                                  {base + per_token * 8192, 8192},
                                  {base + per_token * 2048, 2048}}) {
    auto check = engine::check(path, engine::Memory{1'000'000'000'000, c.available});
    EXPECT_EQ(check.ctx, c.ctx) << c.available;
    EXPECT_EQ(check.need, base + per_token * c.ctx);
    EXPECT_EQ(check.free, c.available);
    EXPECT_EQ(check.total, 1'000'000'000'000u);
    EXPECT_EQ(check.info.arch, "llama");
  }
}

TEST(EngineCheck, TheBudgetIsThreeQuartersOfTheMemory) {
  test::TempDir tmp;
  auto path = tmp.path / "m.gguf";
  // A model without heads whose need is exactly 12,000,000,000 bytes (a sparse file).
  test::write(path, model(std::nullopt, 2, 64, 0, 0));
  fs::resize_file(path, 12'000'000'000 - overhead);
  auto fits = engine::check(path, engine::Memory{16'000'000'000, 100'000'000'000});
  EXPECT_EQ(fits.need, 12'000'000'000u);
  EXPECT_EQ(test::outcome([&] {
              engine::check(path, engine::Memory{16'000'000'000 - 4, 100'000'000'000});
            }),
            "Не хватает памяти: нужно около 12,0 ГБ, сейчас свободно 12,0 ГБ. Выберите модель "
            "меньше или сильнее сжатую, например Q4_K_M");
}

TEST(EngineCheck, CandidatesFollowTheHeader) {
  test::TempDir tmp;
  auto path = tmp.path / "m.gguf";
  const uint64_t plenty = 1'000'000'000'000;
  struct Case {
    std::string name;
    std::optional<uint64_t> context;
    uint32_t heads;
    uint64_t ctx;
  };
  // No context length: 4096; a context of 1024 or 0 is never exceeded; without heads the
  // cache costs nothing and the largest candidate is taken.
  for (const auto& c : std::vector<Case>{{"no context", std::nullopt, 4, 4096},
                                         {"1024", 1024, 4, 1024},
                                         {"0", 0, 4, 0},
                                         {"no heads", std::nullopt, 0, 4096},
                                         {"no heads, large", 100000, 0, 32768}}) {
    test::write(path, model(c.context, 2, 64, c.heads, c.heads));
    auto check = engine::check(path, engine::Memory{plenty, plenty});
    EXPECT_EQ(check.ctx, c.ctx) << c.name;
    auto size = fs::file_size(path);
    uint64_t per_token = c.heads ? 4 * (64 / c.heads) * c.heads * 2 : 0;
    EXPECT_EQ(check.need, size + overhead + per_token * c.ctx) << c.name;
  }
  // With a context of 1024 that does not fit, the message's need is still for 2048 tokens.
  test::write(path, model(1024, 2, 64, 4, 4));
  auto size = fs::file_size(path);
  auto need = size + overhead + 4 * 16 * 4 * 2 * 2048;
  EXPECT_EQ(test::outcome([&] { engine::check(path, engine::Memory{16'000'000'000, 100}); }),
            fmt::format("Не хватает памяти: нужно около {}, сейчас свободно 0,0 ГБ. Закройте "
                        "тяжёлые программы или выгрузите другую модель",
                        engine::gb(need)));
}

TEST(EngineCheck, RefusalsNameTheBudgetAndTheHint) {
  test::TempDir tmp;
  auto path = tmp.path / "m.gguf";
  test::write(path, model(4096, 32, 4096, 32, 8, 1000));
  const uint64_t need = 1000 + overhead + 131'072ull * 2048;
  // A model that would fit if memory were freed, and one that never will.
  EXPECT_EQ(test::outcome([&] { engine::check(path, engine::Memory{16'000'000'000, 500'000'000}); }),
            fmt::format("Не хватает памяти: нужно около {}, сейчас свободно 0,5 ГБ. Закройте "
                        "тяжёлые программы или выгрузите другую модель",
                        engine::gb(need)));
  EXPECT_EQ(test::outcome([&] { engine::check(path, engine::Memory{400'000'000, 400'000'000}); }),
            fmt::format("Не хватает памяти: нужно около {}, сейчас свободно 0,3 ГБ. Выберите "
                        "модель меньше или сильнее сжатую, например Q4_K_M",
                        engine::gb(need)));
  // Header errors and refusals pass through unchanged.
  test::write(path, "GGUF");
  EXPECT_EQ(test::outcome([&] { engine::check(path, engine::Memory{1, 1}); }),
            "Заголовок GGUF повреждён, файл мог скачаться не полностью. Скачайте его заново: файл "
            "обрывается внутри заголовка");
  test::Gguf adapter;
  adapter.start(3, 1).pair_text("general.architecture", "mmproj");
  test::write(path, adapter.bytes());
  EXPECT_EQ(test::outcome([&] { engine::check(path); }),
            "Это дополнение для работы с изображениями, а не сама модель. Выберите основной файл "
            "весов");
}

// Header numbers whose product wraps past 64 bits (here exactly 2^83 bytes per token, which
// wraps to 0) never fit, whatever the memory.
TEST(EngineCheck, AnEstimatePastAnyMemoryNeverFits) {
  test::TempDir tmp;
  auto path = tmp.path / "m.gguf";
  test::write(path, model(std::nullopt, 1u << 19, 1u << 31, 1, 1u << 31));
  EXPECT_EQ(test::outcome([&] { engine::check(path, engine::Memory{1'000'000'000'000, 1'000'000'000'000}); }),
            "Не хватает памяти: нужно около 18446744073,7 ГБ, сейчас свободно 750,0 ГБ. Выберите "
            "модель меньше или сильнее сжатую, например Q4_K_M");
}

TEST(EngineCheck, GbWritesOneDecimalAfterAComma) {
  EXPECT_EQ(engine::gb(0), "0,0 ГБ");
  EXPECT_EQ(engine::gb(8'500'000'000), "8,5 ГБ");
  EXPECT_EQ(engine::gb(419'430'400), "0,4 ГБ");
  EXPECT_EQ(engine::gb(12'000'000'000), "12,0 ГБ");
}

TEST(EngineCheck, ReadsThisComputersMemory) {
  auto m = engine::memory();
  EXPECT_GT(m.total, 0u);
  EXPECT_GT(m.available, 0u);
  EXPECT_LE(m.available, m.total);
}

// ---- Scan ----

std::string manifest(const std::string& digest) {
  return json{{"layers", json::array({json{{"mediaType", "application/vnd.ollama.image.license"},
                                           {"digest", "sha256:00"}},
                                      json{{"mediaType", "application/vnd.ollama.image.model"},
                                           {"digest", digest}}})}}
      .dump();
}

TEST(EngineScan, FindsWeightsFilesAndStoreModels) {
  test::TempDir tmp;
  auto dir = tmp.path / "models";
  test::write(dir / "model.GGUF", "12345");
  test::write(dir / "model.gguf.part", "x");
  test::write(dir / ".gguf", "x");
  test::write(dir / "a/b/c/d/e/five.gguf", "x");
  test::write(dir / "a/b/c/d/e/f/six.gguf", "x");
  test::write(tmp.path / "outside.gguf", "x");
  fs::create_symlink(tmp.path / "outside.gguf", dir / "linked.gguf");
  fs::create_symlink(tmp.path, dir / "loop");

  // A store nested in the folder: two names share one blob, one manifest names a blob that
  // is not there, one has another algorithm, one lacks the digest, one is no JSON.
  auto store = dir / "x/ollama";
  test::write(store / "blobs/sha256-abc", "weights");
  fs::create_symlink(store / "blobs/sha256-abc", store / "blobs/sha256-ABCD");
  test::write(store / "manifests/registry/library/qwen/7b", manifest("sha256:abc"));
  test::write(store / "manifests/registry/library/qwen-copy/7b", manifest("sha256:abc"));
  test::write(store / "manifests/registry/library/linked/1b", manifest("sha256:ABCD"));
  test::write(store / "manifests/registry/library/gone/1b", manifest("sha256:def"));
  test::write(store / "manifests/registry/library/md5/1b", manifest("md5:abc"));
  test::write(store / "manifests/registry/library/nodigest/1b",
              R"({"layers":[{"mediaType":"application/vnd.ollama.image.model"}]})");
  test::write(store / "manifests/registry/library/broken/1b", "{");
  test::write(store / "stray.gguf", "not walked");

  auto found = engine::scan({dir.string(), (dir / "a").string(), dir.string()});
  auto blob = (store / "blobs/sha256-abc").string();
  std::vector<engine::Found> want{
      {"five", (dir / "a/b/c/d/e/five.gguf").string(), 1},
      {"linked:1b", (store / "blobs/sha256-ABCD").string(), 7},
      {"model", (dir / "model.GGUF").string(), 5},
      {"qwen-copy:7b", blob, 7},
      {"qwen:7b", blob, 7},
  };
  // The subfolder "a" listed on its own reaches one level deeper.
  want.insert(want.begin() + 3, {"six", (dir / "a/b/c/d/e/f/six.gguf").string(), 1});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(json(found), json(want));

  // A listed folder that is itself a store lists only its models, once each.
  auto only = engine::scan({store.string(), store.string()});
  EXPECT_EQ(only.size(), 3u);
  EXPECT_TRUE(engine::scan({}).empty());
  EXPECT_TRUE(engine::scan({(tmp.path / "missing").string()}).empty());
}

}  // namespace
}  // namespace tovo
