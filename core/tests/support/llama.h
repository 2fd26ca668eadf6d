// The llama-server the engine tests run, and the tiny model it serves: built once per
// machine by scripts/llama-server into a folder outside the clone.
#pragma once

#include <filesystem>

namespace tovo::test {

// The folder holding "llama-server" and "tiny.gguf": the script's answer, asked once per
// process (the script returns at once when the folder is there, and builds it otherwise).
// Throws when the script fails.
std::filesystem::path llama_dir(const std::filesystem::path& source);

}  // namespace tovo::test
