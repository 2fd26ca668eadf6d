// Small helpers shared by the core's tests.
#pragma once

#include <stdlib.h>  // mkdtemp

#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "base/lib.h"

namespace tovo::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
struct TempDir {
  std::filesystem::path path;

  explicit TempDir(std::string_view stem = "tovo-test") {
    auto tmpl = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp: " + tmpl);
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // a leftover in /tmp is no failure of the test
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// The whole error text of a read, or "ok" when it read.
inline std::string outcome(const std::function<void()>& read) {
  try {
    read();
    return "ok";
  } catch (const std::exception& e) {
    return error_text(e);
  }
}

}  // namespace tovo::test
