// Helpers shared by the benchmarks.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "base/lib.h"
#include "store/chats.h"

namespace tovo::bench {

// A small git project under a home folder of its own (HOME points there), and a data
// folder; removed at the end.
struct ProjectFixture {
  std::filesystem::path base;
  Project project;
  std::filesystem::path data;

  explicit ProjectFixture(const std::string& stem)
      : base(std::filesystem::temp_directory_path() / (stem + "-" + new_id())), data(base / "data") {
    std::filesystem::create_directories(base / "home/proj/src");
    std::filesystem::create_directories(data);
    std::ofstream(base / "home/proj/src/main.c") << "int main(){}\n";
    std::string init = "git init -q " + (base / "home/proj").string();
    if (std::system(init.c_str()) != 0) std::abort();
    setenv("HOME", (base / "home").c_str(), 1);
    project.path = (base / "home/proj").string();
  }
  ~ProjectFixture() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
};

}  // namespace tovo::bench
