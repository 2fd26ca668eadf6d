#include "base/lazy.h"

#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace tovo::lazy {

namespace {

struct Library {
  bool tried = false;
  void* handle = nullptr;
  std::string failure;
};

std::mutex mu;
// Nodes of a map never move: a failure's text handed out stays where it is.
std::map<std::string, Library, std::less<>> libraries;

}  // namespace

void* symbol(const char* soname, const char* name) {
  std::lock_guard lock(mu);
  auto& lib = libraries[soname];
  if (!lib.tried) {
    lib.tried = true;
    lib.handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) {
      const char* why = ::dlerror();
      lib.failure = fmt::format("Библиотека {} не загрузилась: {}", soname, why ? why : "причина неизвестна");
      // A server that cannot start or a request that cannot be made says only that; the
      // reason is kept here once.
      std::fprintf(stderr, "%s\n", lib.failure.c_str());
    }
  }
  if (!lib.handle) return nullptr;
  void* found = ::dlsym(lib.handle, name);
  if (!found && lib.failure.empty()) lib.failure = fmt::format("В библиотеке {} нет функции {}", soname, name);
  return found;
}

const char* failure(const char* soname) {
  std::lock_guard lock(mu);
  auto it = libraries.find(soname);
  return it == libraries.end() ? "" : it->second.failure.c_str();
}

}  // namespace tovo::lazy
