// The GGUF header reader: field by field against a second reader (@huggingface/gguf) on a
// table of generated files, and every refusal on damaged headers from a small writer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/proc.h"
#include "engine/gguf.h"
#include "support/gguf_writer.h"
#include "support/llama.h"
#include "support/support.h"

#ifdef __SANITIZE_ADDRESS__
// Freed memory is reused at once, so the peak figures below count what is held, not what
// was freed on the way.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }
#endif

namespace tovo {
namespace {

using nlohmann::json;
using test::Gguf;
namespace fs = std::filesystem;

// Refusals of a broken header start with this text and add a colon and the detail, so the tests
// below build the whole message from it. A file that is too short or has another magic gets its
// own message instead.
const char* const damaged =
    "Заголовок GGUF повреждён, файл мог скачаться не полностью. Скачайте его заново";

// Gives the text of the refusal, so a test can compare the full message and not just the fact of a
// throw.
std::string read_outcome(const fs::path& path) {
  return test::outcome([&] { gguf::read(path); });
}

// The fields the second reader's metadata gives for a file, by the reader's own rules: only
// integer and boolean values (and the first element of a 32-bit integer array) count.
gguf::GgufInfo expected_from(const json& meta, uint64_t size) {
  // In the GGUF numbering 6 and 12 are the two float types, 8 is a string and 9 an array. Type 7,
  // the boolean, passes, so a flag set to true counts as 1.
  auto is_integer = [](const json& t) { return t.is_number() && t != 6 && t != 8 && t != 9 && t != 12; };
  auto integer = [&](const std::string& key) -> std::optional<uint64_t> {
    auto it = meta.find(key);
    if (it == meta.end()) return std::nullopt;
    // Each entry is a triple of type, array element type and value. The temporary tuple holds
    // copies and lives as long as the reference bound to it.
    const auto& [type, sub, v] = std::tuple<json, json, json>((*it)[0], (*it)[1], (*it)[2]);
    // Only arrays of 32-bit integers (4 unsigned, 5 signed) count, and their value is the first
    // element. A null value makes the key count as absent, so callers fall back just as for a
    // missing key.
    bool counts = is_integer(type) || (type == 9 && (sub == 4 || sub == 5) && !v.is_null());
    if (!counts) return std::nullopt;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // A JavaScript BigInt has no JSON form of its own, so a wide integer may arrive as decimal
    // text, which also keeps digits that a double would lose.
    if (v.is_string()) return std::stoull(v.get<std::string>());
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    // A signed 32-bit value is its bit pattern here (the second reader gives −1 as −1).
    auto n = v.get<int64_t>();
    // An int32 −1 becomes 4294967295, while a negative value of another type is sign-extended to
    // 64 bits, so −1 there gives 2^64 − 1.
    return n < 0 && type == 5 ? uint64_t(uint32_t(n)) : uint64_t(n);
  };
  // A value under a text key counts only when its type is string; a number there is the same as no
  // key.
  auto text = [&](const std::string& key) -> std::optional<std::string> {
    auto it = meta.find(key);
    if (it == meta.end() || (*it)[0] != 8) return std::nullopt;
    return (*it)[2].get<std::string>();
  };
  gguf::GgufInfo info;
  // The limit is 512 bytes, not characters, so 700 letters n come out as 512. This plain cut does
  // not mend a character split at the limit, which KeepsWhatTheHeaderSays checks on its own.
  if (auto name = text("general.name")) info.name = name->substr(0, 512);
  info.arch = text("general.architecture").value_or("");
  info.size = size;
  // The size keys are prefixed with the architecture, so it has to be set before this line. The
  // context stays empty when the key is missing, while the counts below become 0.
  info.context = integer(info.arch + ".context_length");
  info.layers = integer(info.arch + ".block_count").value_or(0);
  info.embedding = integer(info.arch + ".embedding_length").value_or(0);
  info.heads = integer(info.arch + ".attention.head_count").value_or(0);
  // Falls back to the head count, so it must come after that field is filled: 16 heads and no
  // usable key-value count give 16 here too.
  info.heads_kv = integer(info.arch + ".attention.head_count_kv").value_or(info.heads);
  info.chat_template = text("tokenizer.chat_template").has_value();
  info.split_count = integer("split.count").value_or(0);
  return info;
}

// A llama-like header with the given extra pairs after the architecture.
Gguf header(const std::function<void(Gguf&)>& extra, uint32_t pairs_after) {
  Gguf g;
  // The count covers the two text pairs written here plus those that `extra` adds, so
  // `pairs_after` must equal the number of its calls. With 9 extra pairs the header declares 11; a
  // number too high would send the reader past the end, and one too low would leave pairs unread.
  g.start(3, 2 + pairs_after);
  g.pair_text("general.architecture", "llama");
  g.pair_text("general.name", "Пример");
  extra(g);
  return g;
}

// Writes each generated case to a file, runs the second reader once over all the paths and expects
// one line of JSON per file. Cases, paths and output lines are matched by index alone, so the
// three must stay in the same order.
TEST(GgufRead, AgreesWithASecondReaderFieldByField) {
  test::TempDir tmp;
  struct Case {
    std::string name;
    Gguf file;
  };
  std::vector<Case> cases;
  cases.push_back({"llama-like", header(
                                     [](Gguf& g) {
                                       g.pair_u32("llama.context_length", 32768);
                                       g.pair_u32("llama.block_count", 32);
                                       g.pair_u32("llama.embedding_length", 4096);
                                       g.pair_u32("llama.attention.head_count", 32);
                                       g.pair_u32("llama.attention.head_count_kv", 8);
                                       g.pair_text("tokenizer.chat_template", "{{ x }}");
                                       // The long arrays hold nothing the header facts need, but
                                       // the reader has to step over each one correctly to reach
                                       // the next pair.
                                       g.pair_strings("tokenizer.ggml.tokens", 2000);
                                       g.pair_array(6, 2000, 4);  // scores
                                       g.pair_array(5, 2000, 4);  // token types
                                     },
                                     9)});
  cases.push_back({"heads per layer", header(
                                          [](Gguf& g) {
                                            // The first element stands for all layers, so the head
                                            // count is 16. The empty key-value array counts as
                                            // absent and follows it, also 16. The context of 2^40
                                            // shows that the value is not cut to 32 bits.
                                            g.pair_u32_array("llama.attention.head_count", {16, 8, 8});
                                            g.pair_u32_array("llama.attention.head_count_kv", {});
                                            g.pair_u64("llama.context_length", 1ull << 40);
                                          },
                                          3)});
  cases.push_back({"small integer types", header(
                                              [](Gguf& g) {
                                                // The arguments after the key are the type, the
                                                // value and its width in bytes. Types 0, 2, 3 and 7
                                                // are uint8, uint16, int16 and bool.
                                                g.pair_typed("llama.block_count", 0, 7, 1);
                                                g.pair_typed("llama.embedding_length", 2, 512, 2);
                                                g.pair_typed("llama.attention.head_count", 3, 8, 2);
                                                g.pair_typed("split.count", 7, 1, 1);
                                                // A float is not an integer value, so the context is
                                                // expected to stay empty even though the key is
                                                // present.
                                                g.pair_f32("llama.context_length", 4096.0f);
                                                g.pair_f64("llama.rope.freq_base", 1e6);
                                                g.pair_i64("llama.vocab_size", 151936);
                                                g.pair_typed("llama.attention.head_count_kv", 5,
                                                             0xffffffffu, 4);  // int32 −1
                                              },
                                              8)});
  cases.push_back({"later architecture wins", header(
                                                  [](Gguf& g) {
                                                    // This second architecture pair replaces the "llama"
                                                    // that `header` wrote, so the prefix becomes qwen2
                                                    // and the layer count is 28, not 99.
                                                    g.pair_text("general.architecture", "qwen2");
                                                    g.pair_u32("qwen2.block_count", 28);
                                                    g.pair_u32("llama.block_count", 99);
                                                  },
                                                  3)});
  cases.push_back({"long name", header(
                                    [](Gguf& g) { g.pair_text("general.name", std::string(700, 'n')); },
                                    1)});
  auto version2 = header([](Gguf& g) { g.pair_u32("llama.block_count", 2); }, 1);
  version2.set_version(2);
  cases.push_back({"version 2", std::move(version2)});

  std::vector<std::string> args{"node", TOVO_SOURCE_DIR "/tests/engine/read_gguf.mjs"};
  std::vector<fs::path> paths;
  // Runs before the tiny model is added, because that entry has no generated bytes to write.
  for (size_t i = 0; i < cases.size(); ++i) {
    paths.push_back(tmp.path / fmt::format("case{}.gguf", i));
    test::write(paths.back(), cases[i].file.bytes());
    args.push_back(paths.back().string());
  }
  // The engine's own tiny model, written by llama.cpp's own writer.
  auto tiny = test::llama_dir(TOVO_SOURCE_DIR) / "tiny.gguf";
  // Only the name of this entry is used; it keeps the indexes of `cases` in step with `paths`.
  cases.push_back({"tiny model", {}});
  paths.push_back(tiny);
  args.push_back(tiny.string());

  proc::Options options;
  options.argv = args;
  options.cwd = TOVO_SOURCE_DIR "/tests/engine";
  auto result = proc::run(options);
  ASSERT_TRUE(result.exit.success()) << result.err;
  auto lines = json::array();
  std::string_view out = result.out;
  // Splits the output without copying it. The last line is taken whether or not a newline ends it,
  // since `substr` up to `npos` gives the rest.
  while (!out.empty()) {
    auto nl = out.find('\n');
    lines.push_back(json::parse(out.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  // This has to be an ASSERT, because the loop below indexes `lines` by case number.
  ASSERT_EQ(lines.size(), cases.size()) << result.out << result.err;

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_FALSE(lines[i].contains("error")) << lines[i];
    auto want = expected_from(lines[i], fs::file_size(paths[i]));
    auto got = gguf::read(paths[i]);
    // Comparing the JSON forms covers the fields in one check and prints both sides when they
    // differ.
    EXPECT_EQ(json(got), json(want));
  }
}

TEST(GgufRead, KeepsWhatTheHeaderSays) {
  test::TempDir tmp;
  auto path = tmp.path / "m.gguf";
  // Signed values keep their bit pattern; an empty per-layer array leaves the key absent,
  // and a missing key-value head count follows the head count.
  auto g = header(
      [](Gguf& g) {
        g.pair_typed("llama.context_length", 5, 0xffffffffu, 4);  // int32 −1
        g.pair_u32_array("llama.attention.head_count", {});
        // The 511 letters and the two bytes of "ж" make 513, so the cut at 512 falls inside that
        // character. The remaining half must turn into the replacement character, not into broken
        // UTF-8.
        g.pair_text("general.name", std::string(511, 'x') + "ж");
      },
      3);
  test::write(path, g.bytes());
  auto info = gguf::read(path);
  EXPECT_EQ(info.context, 4294967295u);
  EXPECT_EQ(info.heads, 0u);
  EXPECT_EQ(info.heads_kv, 0u);
  EXPECT_EQ(*info.name, std::string(511, 'x') + "\xEF\xBF\xBD");  // the cut "ж"
  EXPECT_FALSE(info.chat_template);

  auto only_heads = header([](Gguf& g) { g.pair_u32("llama.attention.head_count", 12); }, 1);
  test::write(path, only_heads.bytes());
  EXPECT_EQ(gguf::read(path).heads_kv, 12u);

  // A name given as a number is no name; a template given as a number sets no flag.
  auto numbers = Gguf();
  numbers.start(3, 3);
  numbers.pair_u32("general.name", 5);
  numbers.pair_u32("tokenizer.chat_template", 1);
  numbers.pair_text("general.architecture", "llama");
  test::write(path, numbers.bytes());
  info = gguf::read(path);
  EXPECT_FALSE(info.name);
  EXPECT_FALSE(info.chat_template);
}

// Integer keys no header fact comes from are read through, not kept: megabytes of distinct
// keys cost no memory, and too many architecture keys are refused.
TEST(GgufRead, KeepsOnlyTheIntegerKeysItReads) {
  test::TempDir tmp;
  auto path = tmp.path / "m.gguf";
  // Each pair takes 8 bytes of key length, 201 of key, 4 of type and 4 of value, 217 in all, or
  // about 21.7 million bytes for 100,000 pairs.
  const uint64_t keys = 100'000;  // about 20 MiB of header
  Gguf g;
  g.start(3, keys + 2);
  g.pair_u32("llama.block_count", 7);
  for (uint64_t i = 0; i < keys; ++i) g.pair_u32(fmt::format("k{:0>200}", i), 1);
  // The architecture comes last on purpose: until then the reader cannot know which prefix
  // matters, yet it must still have kept `llama.block_count` from the very first pair.
  g.pair_text("general.architecture", "llama");
  test::write(path, g.bytes());
  // Drops the built header before the baseline is taken, so its own 20 MiB are not part of the
  // measurement.
  g = Gguf();
  size_t before = test::reset_peak_memory();
  EXPECT_EQ(gguf::read(path).layers, 7u);
  size_t growth = test::peak_growth(before);
  std::printf("peak growth reading %llu distinct keys: %zu KiB\n", static_cast<unsigned long long>(keys), growth >> 10);
  // The bound is well below the size of the header, so a reader that kept all the keys would
  // exceed it.
  EXPECT_LT(growth, size_t{8} << 20);

  Gguf many;
  // One architecture pair and 257 size fields, one more than the limit of 256. They count although
  // their prefixes a0 to a256 do not match the architecture.
  many.start(3, 258);
  many.pair_text("general.architecture", "llama");
  for (int i = 0; i < 257; ++i) many.pair_u32(fmt::format("a{}.block_count", i), 1);
  test::write(path, many.bytes());
  EXPECT_EQ(read_outcome(path), fmt::format("{}: в заголовке больше 256 полей с размерами модели", damaged));
}

TEST(GgufRead, RefusesDamagedHeaders) {
  test::TempDir tmp;
  auto path = tmp.path / "m.gguf";
  auto start = [](uint32_t version, uint64_t pairs) {
    Gguf g;
    g.start(version, pairs);
    return g;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  auto truncated = fmt::format("{}: файл обрывается внутри заголовка", damaged);
  // Three bytes are too short to judge, while the four magic bytes alone pass that check and are
  // reported as cut off. In the last case the string is given its length, so its zero bytes
  // survive: they are 4 of the 8 bytes of a key length.
  std::vector<Case> cases{
      {"empty", "", "Файл слишком короткий, это не веса GGUF"},
      {"three bytes", "GGU", "Файл слишком короткий, это не веса GGUF"},
      {"other magic", "GGML\3\0\0\0",
       "Это не GGUF. Поддерживаются файлы весов в формате GGUF: скачайте модель в этом формате и "
       "выберите её снова"},
      {"magic only", "GGUF", truncated},
      {"version 1", start(1, 0).bytes(),
       fmt::format("{}: версия GGUF 1 не поддерживается, нужны 2 или 3", damaged)},
      {"no pairs", start(3, 0).bytes(),
       fmt::format("{}: в файле не указана архитектура модели", damaged)},
      {"cut in a pair", start(3, 1).bytes() + std::string("\x14\0\0\0", 4), truncated},
  };
  {
    // Value types run from 0 to 12, so 13 is the first unknown one.
    auto g = start(3, 1);
    g.key("general.architecture").u32(13);
    cases.push_back({"type 13", g.bytes(), fmt::format("{}: неизвестный тип поля 13", damaged)});
  }
  {
    auto g = start(3, 1);
    g.key("x").u32(9).u32(9).u64(1);
    cases.push_back({"array of arrays", g.bytes(), fmt::format("{}: неизвестный тип массива 9", damaged)});
  }
  {
    auto g = start(3, 1);
    // The string claims 2^40 bytes and none follow, so the length has to be checked against the
    // file size before it is used.
    g.key("x").u32(8).u64(1ull << 40);
    cases.push_back({"string past the file", g.bytes(),
                     fmt::format("{}: длина строки больше самого файла", damaged)});
  }
  {
    auto g = start(3, 1);
    // Type 10 takes 8 bytes per element, and 2^62 × 8 = 2^65 wraps to 0 in 64 bits. A check that
    // multiplied first would take the array for an empty one.
    g.key("x").u32(9).u32(10).u64(1ull << 62);  // × 8 overflows
    cases.push_back({"array past the file", g.bytes(),
                     fmt::format("{}: длина поля больше самого файла", damaged)});
  }
  {
    auto g = start(3, 1);
    // A thousand strings need at least 8000 bytes for their lengths alone, far more than this file
    // holds.
    g.key("x").u32(9).u32(8).u64(1000);
    cases.push_back({"string array past the file", g.bytes(),
                     fmt::format("{}: массив длиннее самого файла", damaged)});
  }
  {
    auto g = start(3, 1);
    g.pair_text("general.architecture", "");
    cases.push_back({"empty architecture", g.bytes(),
                     fmt::format("{}: в файле не указана архитектура модели", damaged)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write(path, c.bytes);
    EXPECT_EQ(read_outcome(path), c.error);
  }
  EXPECT_EQ(read_outcome(tmp.path / "missing.gguf"),
            fmt::format("Файл не открывается: {}: No such file or directory",
                        (tmp.path / "missing.gguf").string()));
}

// An empty result means the model can be opened. The encoder-only "t5encoder" is refused while
// plain "t5" passes, and a split count of 1 is still a single file.
TEST(GgufInfo, NamesWhatTheEngineCannotChatWith) {
  struct Case {
    std::string arch;
    uint64_t split;
    std::optional<std::string> why;
  };
  std::vector<Case> cases{
      {"mmproj", 0, "Это дополнение для работы с изображениями, а не сама модель. Выберите основной файл весов"},
      {"clip", 0, "Это дополнение для работы с изображениями, а не сама модель. Выберите основной файл весов"},
      {"nomic-bert", 0, "Модель nomic-bert считает векторы для поиска и не умеет вести чат. Выберите чат-модель"},
      {"t5encoder", 0, "Модель t5encoder считает векторы для поиска и не умеет вести чат. Выберите чат-модель"},
      {"llama", 2, "Веса разбиты на несколько файлов. Первая версия открывает только одиночный GGUF"},
      {"llama", 1, std::nullopt},
      {"t5", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    gguf::GgufInfo info;
    info.arch = c.arch;
    info.split_count = c.split;
    EXPECT_EQ(info.unsupported(), c.why) << c.arch;
  }
}

}  // namespace
}  // namespace tovo
