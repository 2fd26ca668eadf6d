// An application object for tests: opened over the data folder of a fresh temporary folder
// with secrets kept in memory, what it emitted logged in both event forms, and the command
// interface at hand.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "store/secrets.h"
#include "support/events.h"
#include "support/support.h"

namespace tovo::test {

// Hooks that touch nothing outside the test's folder: a llama-server some earlier process
// left running is not looked for.
Hooks quiet();

// A cloud model of the account priced 3 and 15 per million tokens, named "GPT {id}".
Model cloud_model(std::string id, std::string account);

// A temporary folder with the data folder "data" in it, and the application object opened
// over that. Tests derive from it (beside ::testing::Test) or hold one. The event logs may
// be read from any thread.
struct AppFixture {
  explicit AppFixture(std::string_view stem = "tovo-app");
  // Closes the logs to the application objects' sinks: a task of an object's own may hold it
  // a moment after the test lets go, and its destructor may still announce something.
  ~AppFixture();
  AppFixture(const AppFixture&) = delete;
  AppFixture& operator=(const AppFixture&) = delete;

  // Opens an application object over the data folder into `app` (creating the folder) and
  // returns it; its events go to `events` and `seen`. Opening again keeps the database. The
  // object held before is let go of only once the new one is open: a test that means a
  // quit resets `app` first. Throws what App::open throws.
  std::shared_ptr<App>& open(Hooks hooks = quiet());

  // The method called through the command interface with the arguments: its answer.
  // Throws as api::call does.
  nlohmann::json call(std::string_view method,
                      const nlohmann::json& args = nlohmann::json::object());

  TempDir tmp;
  std::filesystem::path data;  // tmp/data
  // Copies share their items: a test may store secrets before open and look at them after.
  Secrets secrets = Secrets::memory();
  Texts events;  // the events in the desktop's text form
  Seen seen;     // the same events as values
  std::shared_ptr<App> app;  // last: let go of before the logs its sink writes to

 private:
  struct Gate {
    std::mutex mu;
    bool open = true;  // guarded by mu
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace tovo::test
