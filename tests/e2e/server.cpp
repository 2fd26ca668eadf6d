// A test server for the browser tests, never part of the program: the real core behind the
// page's plain-browser routes, on 127.0.0.1 only.
//
//   tovo_e2e_server DATA_DIR
//
// Opens the core over DATA_DIR (memory secrets), listens on a free port of 127.0.0.1 and
// prints "port N" on one line of standard output, after "models N": the port of the scripted
// model service below. Routes:
//   POST /call/{method}   body: the arguments as JSON; answer {"ok": result} or {"error": text}
//   GET  /events          the core's events, each "data: " + JSON + a blank line
//   POST /test/models/hold     the model service holds every answer from now on
//   POST /test/models/release  held answers go out, and new ones are answered at once
//   GET  anything else    the compiled-in page (desktop/src/assets.h)
// and the scripted model service the tests point their models at (see Mock below):
//   GET  /mock/base       {"ok": its base URL}
//   POST /mock/caps       {tools, vision}: how the probe's questions are answered
//   POST /mock/reply      {pieces: [text], calls: [{name, args}], hold, gap}: the next answer
//   POST /mock/release    lets the next held answer go: one held now, else the next to be held
//   POST /mock/models     [id, …]: what GET …/models lists (at first ["tovo-test"])
//   GET  /mock/seen       {"ok": the bodies of the requests other than probes}
//   GET  /mock/held       {"ok": how many answers are held now}
// With TOVO_E2E_PHONE=1 in the environment, phone access serves the same page and opens on
// 127.0.0.1 (port 7650, else 7651) instead of the LAN address, without a local name.
// SIGTERM or SIGINT shuts the core down and ends the process.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "app/app.h"
#include "assets.h"
#include "base/lib.h"
#include "serve/listen.h"
#include "store/secrets.h"
#include "support/model_service.h"

namespace {

using nlohmann::json;

// Every event's text, kept so that each stream reads on from where it joined.
class Feed {
 public:
  void push(std::string text) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(text));
    }
    cv_.notify_all();
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t end() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // The next text at or after `pos` within the wait; empty for a keep-alive; nothing when
  // the feed has closed.
  std::optional<std::string> next(size_t& pos, std::chrono::seconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return closed_ || pos < items_.size(); });
    if (closed_) return std::nullopt;
    if (pos < items_.size()) return items_[pos++];
    return std::string();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;  // guarded by mu_
  bool closed_ = false;            // guarded by mu_
};

// httplib compresses a text answer with brotli at its slowest setting whenever the browser
// accepts it, which cost the browser tests a tenth of their processor time for nothing on a
// local socket. An answer given through a provider of known length goes out as it is.
void send(httplib::Response& res, std::string body, const std::string& mime) {
  if (body.empty()) return res.set_content(std::string(), mime);
  auto bytes = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(bytes->size(), mime,
                           [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(bytes->data() + offset, length);
                           });
}

void answer(httplib::Response& res, const json& body) {
  send(res, body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}


// The model service of the tests. The probe's three questions get their answers from the
// switches; every other request takes the next scripted answer (or a short "Готово"), and
// a held one waits until the test releases it or the server stops.
class Mock {
 public:
  struct Reply {
    tovo::test::Streamed streamed;
    bool hold = false;
    std::chrono::milliseconds gap{2};
  };

  Mock() {
    service_.script([this](const tovo::test::ModelService::Request& r) { return answer(r); });
  }

  std::string base() const { return service_.base(); }
  int port() const { return service_.port(); }

  // While on, every answer, the probe's included, waits until it is turned off.
  void hold_all(bool on) {
    {
      std::lock_guard lock(mu_);
      holding_ = on;
    }
    cv_.notify_all();
  }

  void caps(bool tools, bool vision) {
    std::lock_guard lock(mu_);
    tools_ = tools;
    vision_ = vision;
  }

  void push(Reply r) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(r));
  }

  // The model ids that GET …/models lists from now on.
  void list(json ids) {
    std::lock_guard lock(mu_);
    listed_ = std::move(ids);
  }

  // A release that comes before the held answer's request is kept for it: a run shows in
  // the page before its request reaches the service.
  void release() {
    {
      std::lock_guard lock(mu_);
      ++releases_;
    }
    cv_.notify_all();
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
  }

  int held() {
    std::lock_guard lock(mu_);
    return held_;
  }

  json seen() {
    json out = json::array();
    for (auto& body : service_.bodies())
      if (!probe(body.dump())) out.push_back(std::move(body));
    return out;
  }

 private:
  static bool probe(const std::string& text) { return text.find("Отвечай как можно короче.") != std::string::npos; }

  tovo::test::ModelService::Answer answer(const tovo::test::ModelService::Request& r) {
    std::string text = r.json.is_discarded() ? std::string() : r.json.dump();
    tovo::test::Streamed streamed;
    auto gap = std::chrono::milliseconds(2);
    std::unique_lock lock(mu_);
    if (r.method == "GET" && r.path.ends_with("/models")) {
      json data = json::array();
      for (const auto& id : listed_) data.push_back({{"id", id}, {"object", "model"}});
      tovo::test::ModelService::Answer a;
      a.type = "application/json";
      a.chunks = {json{{"object", "list"}, {"data", std::move(data)}}.dump()};
      return a;
    }
    cv_.wait(lock, [&] { return closing_ || !holding_; });
    if (probe(text)) {
      if (text.find("get_time") != std::string::npos) {
        if (tools_) streamed.calls.push_back({"call_time", "get_time", R"({"city":"Москва"})"});
        else streamed.pieces = {"Не умею"};
      } else if (text.find("image_url") != std::string::npos) {
        streamed.pieces = {vision_ ? "Красный" : "Не вижу"};
      } else {
        streamed.pieces = {"Готово"};
      }
    } else if (!replies_.empty()) {
      Reply reply = std::move(replies_.front());
      replies_.pop_front();
      if (reply.hold) {
        ++held_;
        cv_.wait(lock, [&] { return closing_ || releases_ > 0; });
        if (releases_ > 0) --releases_;
        --held_;
      }
      streamed = std::move(reply.streamed);
      gap = reply.gap;
    } else {
      streamed.pieces = {"Готово"};
    }
    tovo::test::ModelService::Answer a;
    a.chunks = tovo::test::openai_stream(streamed);
    a.gap = gap;
    return a;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool tools_ = true;          // guarded by mu_
  bool vision_ = true;         // guarded by mu_
  std::deque<Reply> replies_;  // guarded by mu_
  int releases_ = 0;           // guarded by mu_; not yet spent on a held answer
  int held_ = 0;               // guarded by mu_
  bool closing_ = false;       // guarded by mu_
  bool holding_ = false;       // guarded by mu_
  json listed_ = json::array({"tovo-test"});  // guarded by mu_
  tovo::test::ModelService service_;  // last: its handlers use everything above
};

// A scripted answer from its JSON form.
Mock::Reply reply_from(const json& j) {
  Mock::Reply r;
  for (const auto& p : j.value("pieces", json::array())) r.streamed.pieces.push_back(p.get<std::string>());
  int n = 0;
  for (const auto& c : j.value("calls", json::array()))
    r.streamed.calls.push_back({"call_" + std::to_string(++n) + "_" + tovo::new_id().substr(0, 8),
                                c.value("name", ""), c.value("args", json::object()).dump()});
  r.hold = j.value("hold", false);
  r.gap = std::chrono::milliseconds(j.value("gap", 2));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tovo_e2e_server DATA_DIR\n");
    return 2;
  }
  // Signals are taken by one thread below; block them before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto feed = std::make_shared<Feed>();
  std::shared_ptr<tovo::App> app;
  try {
    app = tovo::App::open(argv[1], tovo::Secrets::memory(), [feed](const tovo::Event& e) {
      json j;
      tovo::event::to_json(j, e);
      feed->push(j.dump(-1, ' ', false, json::error_handler_t::replace));
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "core did not open: %s\n", tovo::error_text(e).c_str());
    return 1;
  }

  if (const char* phone = std::getenv("TOVO_E2E_PHONE"); phone && std::string(phone) == "1") {
    app->assets.set([](std::string_view path) -> std::optional<std::pair<std::string, std::string>> {
      auto file = tovo::assets::lookup("/" + std::string(path));
      if (!file) return std::nullopt;
      return std::pair<std::string, std::string>{file->mime, file->body};
    });
    app->remote.seams.lan = [] { return std::string("127.0.0.1"); };
    app->remote.seams.host = [] { return std::string(); };
  }

  auto mock = std::make_shared<Mock>();
  std::printf("models %d\n", mock->port());
  httplib::Server server;
  server.Post("/test/models/hold", [mock](const httplib::Request&, httplib::Response& res) {
    mock->hold_all(true);
    answer(res, json{{"ok", nullptr}});
  });
  server.Post("/test/models/release", [mock](const httplib::Request&, httplib::Response& res) {
    mock->hold_all(false);
    answer(res, json{{"ok", nullptr}});
  });
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // The desktop bridge has no socket timeouts; on a loaded machine a browser may pause longer
  // than httplib's 5 s in the middle of a large body.
  server.set_read_timeout(60, 0);
  // One request per connection: a client reusing a kept-alive connection just as the server
  // closes it for idleness saw "other side closed" on a loaded machine.
  server.set_keep_alive_max_count(1);

  server.Post(R"(/call/([A-Za-z_]+))", [app](const httplib::Request& req, httplib::Response& res) {
    try {
      json args = req.body.empty() ? json::object() : json::parse(req.body);
      answer(res, json{{"ok", tovo::api::call(app, req.matches[1].str(), args)}});
    } catch (const std::exception& e) {
      answer(res, json{{"error", tovo::error_text(e)}});
    }
  });

  server.Get("/events", [feed](const httplib::Request&, httplib::Response& res) {
    auto pos = std::make_shared<size_t>(feed->end());
    res.set_header("cache-control", "no-store");
    res.set_chunked_content_provider("text/event-stream", [feed, pos](size_t, httplib::DataSink& sink) {
      auto text = feed->next(*pos, std::chrono::seconds(15));
      if (!text) {
        sink.done();
        return false;
      }
      std::string block = text->empty() ? std::string(": keep-alive\n\n") : "data: " + *text + "\n\n";
      return sink.write(block.data(), block.size());
    });
  });

  server.Get("/mock/base", [mock](const httplib::Request&, httplib::Response& res) {
    answer(res, json{{"ok", mock->base()}});
  });
  server.Post("/mock/caps", [mock](const httplib::Request& req, httplib::Response& res) {
    auto j = json::parse(req.body, nullptr, false);
    mock->caps(j.value("tools", true), j.value("vision", true));
    answer(res, json{{"ok", nullptr}});
  });
  server.Post("/mock/reply", [mock](const httplib::Request& req, httplib::Response& res) {
    try {
      mock->push(reply_from(json::parse(req.body)));
      answer(res, json{{"ok", nullptr}});
    } catch (const std::exception& e) {
      answer(res, json{{"error", e.what()}});
    }
  });
  server.Post("/mock/release", [mock](const httplib::Request&, httplib::Response& res) {
    mock->release();
    answer(res, json{{"ok", nullptr}});
  });
  server.Post("/mock/models", [mock](const httplib::Request& req, httplib::Response& res) {
    auto j = json::parse(req.body, nullptr, false);
    mock->list(j.is_array() ? j : json::array());
    answer(res, json{{"ok", true}});
  });
  server.Get("/mock/seen", [mock](const httplib::Request&, httplib::Response& res) {
    answer(res, json{{"ok", mock->seen()}});
  });
  server.Get("/mock/held", [mock](const httplib::Request&, httplib::Response& res) {
    answer(res, json{{"ok", mock->held()}});
  });

  server.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    auto file = tovo::assets::lookup(req.path);
    if (!file) {
      res.status = 404;
      return;
    }
    send(res, std::move(file->body), file->mime);
  });

  int port = tovo::bind_local(server, 0);
  if (port <= 0) {
    std::fprintf(stderr, "no port on 127.0.0.1\n");
    return 1;
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    feed->close();
    mock->close();
    server.stop();
  });
  stopper.detach();
  server.listen_after_bind();
  app->shutdown();
  std::fflush(nullptr);
  // Threads of the core that were never joined must not race static destructors.
  std::_Exit(0);
}
