// The header of a GGUF weights file: the few facts the memory check and the engine start
// need, read from the key–value section that follows the fixed preamble. Tensor
// descriptions and data are never read. Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tovo::gguf {

struct GgufInfo {
  std::optional<std::string> name;  // "general.name"
  std::string arch;                 // "general.architecture"
  uint64_t size = 0;                // bytes of the file
  std::optional<uint64_t> context;  // "{arch}.context_length"
  uint64_t layers = 0;              // "{arch}.block_count"
  uint64_t embedding = 0;           // "{arch}.embedding_length"
  uint64_t heads = 0;               // "{arch}.attention.head_count"
  uint64_t heads_kv = 0;            // "{arch}.attention.head_count_kv", else heads
  bool chat_template = false;       // "tokenizer.chat_template" holds text
  uint64_t split_count = 0;         // "split.count"

  // Why the engine does not run this file as a chat model (an image adapter, an embedding
  // model, weights split over several files), in the user's language; none when it may.
  std::optional<std::string> unsupported() const;
};
void to_json(nlohmann::json& j, const GgufInfo& info);

// Reads the header through one 1 MiB buffer. Fails with "Файл не открывается: {path}",
// "Файл слишком короткий, это не веса GGUF", "Это не GGUF. …", or "Заголовок GGUF
// повреждён, файл мог скачаться не полностью. Скачайте его заново" over the cause (an
// unsupported version, a truncated header, an unknown type, a length past the file's size,
// no architecture).
GgufInfo read(const std::filesystem::path& path);

}  // namespace tovo::gguf
