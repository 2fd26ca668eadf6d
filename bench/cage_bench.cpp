// The cost of each sandbox cage in a realistic home folder (50,000 files: project folders,
// package trees, caches, a few secrets), in one run: `true` through each cage and the
// local-only form, against `true` without a cage and against a bare bubblewrap
// (`bwrap --ro-bind / / --unshare-pid`). Counters: "x_bare" is a case's mean over the bare
// bubblewrap's, "x_plain" over the plain run's, "cpu_x_bare" the same for the processor time
// of the process and its children ("cpu_ms" per run); the survey cases give the time spent
// gathering the cage's facts ("share" of the read cage's time; "walk_share" the home walk's
// part, the read survey less the net survey, which walks no home folder) and a first,
// uncached walk of the home folder and the kept walk a later command meets ("share" again);
// an empty confined thread; the net cage with its network made ahead of need and cold; the
// writing cages in parts (bubblewrap alone, then in the namespace with its overlays, then
// with pasta started for the command, or with a spare network joined); and what landing costs
// where the command wrote something: a commit in a repository of 10,000 files, 30,000 new
// files (as `npm ci` makes) and 2.1 million, one byte of a 1 GiB file, each against the same
// command without a cage; and the landing alone of 30,000 and of 2.1 million new files, from
// the command's end to the landing's.
#include <fcntl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/lib.h"
#include "base/proc.h"
#include "platform/sandbox.h"
#include "platform/secrets_walk.h"
#include "support.h"
#include "tools/beneath.h"
#include "tools/land.h"
#include "tools/mode.h"
#include "tools/tools_io.h"

namespace {

namespace fs = std::filesystem;
using tovo::tools::Sandbox;

// A home folder of 50,000 files: the project and other projects with package trees, a
// package cache, a build cache, documents, toolchains and a few secrets here and there.
struct Home : tovo::bench::ProjectFixture {
  size_t files = 0;

  void file(const fs::path& p, std::string_view text = "x\n") {
    fs::create_directories(p.parent_path());
    tovo::test::write(p, std::string(text));
    ++files;
  }
  // A project: sources in nested folders and a package tree (packages with lib/, test/
  // and a test certificate now and then, as real package trees have).
  void make_project(const fs::path& root, int packages) {
    for (int d = 0; d < 20; ++d)
      for (int f = 0; f < 10; ++f) file(root / fmt::format("src/m{}/sub{}/f{}.js", d, d % 3, f));
    for (int p = 0; p < packages; ++p) {
      auto pkg = root / "node_modules" / fmt::format("pkg{}", p);
      file(pkg / "package.json", "{}\n");
      for (int f = 0; f < 8; ++f) file(pkg / fmt::format("lib/part{}/f{}.js", f % 2, f));
      for (int f = 0; f < 4; ++f) file(pkg / fmt::format("test/t{}.js", f));
      if (p % 50 == 7) file(pkg / "test/fixtures/server.pem");
    }
    file(root / ".env", "KEY=1\n");
  }

  Home() : ProjectFixture("cage-bench") {
    auto home = tmp.path / "home";
    make_project(home / "proj", 300);
    for (int i = 0; i < 5; ++i) make_project(home / fmt::format("code/other{}", i), 450);
    for (int d = 0; d < 256; ++d)
      for (int f = 0; f < 12; ++f) file(home / fmt::format(".cache/pip/{:02x}/{:02x}/entry{}", d, f, f));
    for (int d = 0; d < 100; ++d)
      for (int f = 0; f < 20; ++f) file(home / fmt::format("Documents/folder{}/note{}.txt", d, f));
    for (int d = 0; d < 100; ++d)
      for (int f = 0; f < 20; ++f) file(home / fmt::format(".cargo/registry/src/crate{}/src/f{}.rs", d, f));
    for (int d = 0; d < 100; ++d)
      for (int f = 0; f < 15; ++f) file(home / fmt::format(".npm/_cacache/content/{:02x}/{}", d, f));
    file(home / ".ssh/id_ed25519", "key\n");
    file(home / "other/.env.local", "KEY=2\n");
    file(home / "Documents/deploy.pem", "pem\n");
    for (int i = 0; files < 50'000; ++i) file(home / fmt::format("misc/d{}/f{}.txt", i / 25, i % 25));
  }
};

Home& home() {
  static Home h;
  return h;
}

std::map<std::string, double>& means() {
  static std::map<std::string, double> m;
  return m;
}

// Processor time of this process and of the children it waited for (bubblewrap, the shell),
// in seconds: on a busy machine a steadier measure than the time on the clock.
double processor_time() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    for (auto& t : {u.ru_utime, u.ru_stime}) total += static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  }
  return total;
}

std::map<std::string, double>& cpu_means() {
  static std::map<std::string, double> m;
  return m;
}

template <class F>
void timed(benchmark::State& state, const std::string& name, F&& body) {
  auto started = std::chrono::steady_clock::now();
  double cpu_started = processor_time();
  for (auto _ : state) body();
  auto n = static_cast<double>(state.iterations());
  double mean = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / n;
  double cpu = (processor_time() - cpu_started) / n;
  means()[name] = mean;
  cpu_means()[name] = cpu;
  state.counters["cpu_ms"] = cpu * 1000;
  for (auto [base, counter] : {std::pair{"bare", "x_bare"}, std::pair{"plain", "x_plain"}})
    if (auto b = means().find(base); b != means().end() && b->second > 0) state.counters[counter] = mean / b->second;
  if (auto b = cpu_means().find("bare"); b != cpu_means().end() && b->second > 0)
    state.counters["cpu_x_bare"] = cpu / b->second;
  auto read = means().find("read");
  if (read == means().end() || !(name.starts_with("survey") || name == "kept_walk")) return;
  state.counters["share"] = mean / read->second;
  // The net cage walks no home folder: the difference is the walk's part.
  if (auto walked = means().find("survey_read"); name == "survey_net" && walked != means().end())
    state.counters["walk_share"] = (walked->second - mean) / read->second;
}

void run(benchmark::State& state, const std::string& name, const Sandbox& sandbox) {
  auto& h = home();
  timed(state, name, [&] {
    auto r = tovo::tools::run_command(h.project, "true", sandbox, h.data, {});
    if (!r.ok) state.SkipWithError(r.text.c_str());
  });
}

void BM_Plain(benchmark::State& s) { run(s, "plain", {}); }
void BM_BareBwrap(benchmark::State& s) {
  auto& h = home();
  tovo::proc::Options o;
  o.cwd = h.project.path;
  o.argv = {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--unshare-pid", "/bin/sh", "-c", "true"};
  timed(s, "bare", [&] {
    if (!tovo::proc::run(o).exit.success()) s.SkipWithError("bwrap failed");
  });
}
void BM_LocalOnly(benchmark::State& s) { run(s, "local_only", {Sandbox::Form::local_only, {}}); }
void BM_ReadCage(benchmark::State& s) { run(s, "read", {Sandbox::Form::caged, "read"}); }
void BM_WriteCage(benchmark::State& s) { run(s, "write", {Sandbox::Form::caged, "write"}); }

// The net cage as a command meets it: with its network made ahead of need, which the program
// makes in the background after each net command (the wait for it is not timed: a model takes
// longer than that between two commands). And cold, as the first net command of a run: the
// spare made meanwhile is ended untimed, so none is made while the next command runs.
void net(benchmark::State& state, const std::string& name, bool spare) {
  auto& h = home();
  double total = 0, cpu = 0;
  auto settle = [&] {
    if (spare)
      tovo::sandbox::net_spare_ready(std::chrono::seconds(30));
    else
      tovo::sandbox::take_net_spare(std::chrono::seconds(30)).reset();
  };
  tovo::tools::run_command(h.project, "true", {Sandbox::Form::caged, "net"}, h.data, {});
  settle();
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    double cpu_started = processor_time();
    auto r = tovo::tools::run_command(h.project, "true", {Sandbox::Form::caged, "net"}, h.data, {});
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!r.ok) state.SkipWithError(r.text.c_str());
    state.PauseTiming();
    settle();
    // The spare's making is the command's cost too: its processor time is counted once its
    // holder is reaped, in a later round, and so is in the mean.
    cpu += processor_time() - cpu_started;
    state.ResumeTiming();
  }
  auto n = static_cast<double>(state.iterations());
  means()[name] = total / n;
  cpu_means()[name] = cpu / n;
  state.counters["cpu_ms"] = cpu / n * 1000;
  for (auto [base, counter] : {std::pair{"bare", "x_bare"}, std::pair{"plain", "x_plain"}})
    if (auto b = means().find(base); b != means().end() && b->second > 0)
      state.counters[counter] = means()[name] / b->second;
}
void BM_NetCage(benchmark::State& s) { net(s, "net", true); }
void BM_NetCageCold(benchmark::State& s) { net(s, "net_cold", false); }

// The facts a cage is built from, gathered again for each command (the walk kept current).
void survey(benchmark::State& state, const std::string& name, const std::string& cage) {
  auto& h = home();
  tovo::test::TempDir temp("cage-bench-temp");
  auto places = tovo::mode::places(h.project, cage, temp.path, h.data);
  auto folder = tovo::mode::home().value();
  timed(state, name, [&] { benchmark::DoNotOptimize(tovo::sandbox::survey(places, folder, h.data)); });
}
void BM_SurveyRead(benchmark::State& s) { survey(s, "survey_read", "read"); }
void BM_SurveyNet(benchmark::State& s) { survey(s, "survey_net", "net"); }

// An empty body on a confined thread: the call filter.
void BM_ConfinePlain(benchmark::State& state) {
  timed(state, "confine", [&] { tovo::sandbox::run_confined([] {}); });
}

// A walk of the whole home folder with nothing kept from before: what the first command
// pays.
void BM_FirstWalk(benchmark::State& state) {
  auto& h = home();
  auto folder = tovo::mode::home().value();
  tovo::sandbox::WalkScope scope{folder, {fs::path(h.project.path)}, {}};
  size_t hidden = 0;
  timed(state, "first_walk", [&] {
    tovo::sandbox::SecretWalk walk(scope);
    hidden = walk.hidden().size();
  });
  state.counters["hidden"] = static_cast<double>(hidden);
}

// The same walk kept from call to call, as each command meets it: the changes are read
// instead of the home folder.
void BM_KeptWalk(benchmark::State& state) {
  auto folder = tovo::mode::home().value();
  tovo::sandbox::SecretWalk walk({folder, {fs::path(home().project.path)}, {}});
  walk.hidden();
  timed(state, "kept_walk", [&] { benchmark::DoNotOptimize(walk.hidden()); });
}

// The writing cages' time in parts, printed after the run: bubblewrap with the cage's own
// arguments (namespaces and mounts), the same in the cage's own namespace with the overlays of
// the command's layers (the overlay's part), and for the net cage with pasta started for it (a
// cold start's network) or with a spare network joined (the usual one); the rest is the layers
// made and removed, the survey, the temporary folder, the environment, the threads and the
// landing of nothing.
void parts(benchmark::State& state, const std::string& name, const std::string& cage, bool layered, bool net,
           bool joined = false) {
  auto& h = home();
  tovo::test::TempDir temp("cage-bench-temp");
  auto places = tovo::mode::places(h.project, cage, temp.path, h.data);
  auto survey = tovo::sandbox::survey(places, tovo::mode::home().value(), h.data);
  tovo::land::Layers layers(h.data, {fs::path(h.project.path)});
  std::vector<tovo::sandbox::Overlay> overlays;
  for (auto& l : layers.layers()) overlays.push_back({l.real, l.upper, l.work});
  tovo::proc::Options o;
  o.cwd = h.project.path;
  // With the overlays, the hidden places are made with them, as in a real command: the write
  // cage's by its own process, the net cage's by the helper.
  auto split = tovo::sandbox::cage_args(places, survey);
  std::optional<tovo::sandbox::CageEntry> entry;
  if (layered && cage == "net") {
    o.argv = tovo::sandbox::helper_args(overlays, split.hides, net, joined);
  } else if (layered) {
    entry.emplace(overlays, split.hides);
    entry->give(o);
  }
  o.argv.push_back("/usr/bin/bwrap");
  auto args = layered ? split.bwrap : tovo::sandbox::bwrap_args(places, survey);
  if (cage == "net") {
    // Without pasta's network, bubblewrap's own (the name servers come from a descriptor).
    args.erase(std::find(args.begin(), args.end(), "--ro-bind-data"), std::find(args.begin(), args.end(), "--ro-bind-data") + 3);
    if (!net) args.push_back("--unshare-net");
  }
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.argv.insert(o.argv.end(), {"/bin/sh", "-c", "true"});
  if (!joined) {
    timed(state, name, [&] {
      bool ok = false;
      tovo::sandbox::run_confined([&] { ok = tovo::proc::run(o).exit.success(); });
      if (!ok) state.SkipWithError("the cage failed");
    });
    return;
  }
  // Each round in a spare of its own, taken untimed (and the next one made meanwhile).
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tovo::sandbox::make_net_spare();
    auto spare = tovo::sandbox::take_net_spare(std::chrono::seconds(30));
    tovo::UniqueFd user, netns;
    if (!spare || !spare->open(user, netns)) {
      state.SkipWithError("no spare network");
      break;
    }
    // The helper finds the spare's namespaces after bubblewrap's two descriptors, unused here.
    tovo::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    auto joined_o = o;
    joined_o.pass_fds = {null.get(), null.get(), user.get(), netns.get()};
    state.ResumeTiming();
    auto started = std::chrono::steady_clock::now();
    bool ok = false;
    tovo::sandbox::run_confined([&] { ok = tovo::proc::run(joined_o).exit.success(); });
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!ok) state.SkipWithError("the cage failed");
  }
  means()[name] = total / static_cast<double>(state.iterations());
}
void BM_WriteBubblewrap(benchmark::State& s) { parts(s, "write_bwrap", "write", false, false); }
void BM_WriteOverlay(benchmark::State& s) { parts(s, "write_overlay", "write", true, false); }
void BM_NetBubblewrap(benchmark::State& s) { parts(s, "net_bwrap", "net", false, false); }
void BM_NetOverlay(benchmark::State& s) { parts(s, "net_overlay", "net", true, false); }
void BM_NetPasta(benchmark::State& s) { parts(s, "net_pasta", "net", true, true); }
void BM_NetJoined(benchmark::State& s) { parts(s, "net_joined", "net", true, true, true); }

// What landing adds: the same command in the write cage and without one, in a project made
// for it ("landing_ms": the difference, less the empty write cage's own cost over plain).
struct Work : tovo::bench::ProjectFixture {
  std::string command;
  Work(const std::string& stem, const std::string& setup, std::string run) : ProjectFixture(stem), command(std::move(run)) {
    tovo::proc::Options o;
    o.argv = {"/bin/sh", "-c", setup};
    o.cwd = project.path;
    if (!tovo::proc::run(o).exit.success()) std::abort();
  }
};
void landing(benchmark::State& state, const std::string& name, const std::string& setup, const std::string& command,
             const std::string& undo, bool caged) {
  static std::map<std::string, std::unique_ptr<Work>> made;
  // A git identity for the commits, whatever this machine has set.
  for (auto var : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) setenv(var, "Bench", 1);
  for (auto var : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) setenv(var, "bench@tovo.invalid", 1);
  auto& w = made[name];
  if (!w) w = std::make_unique<Work>("cage-bench-" + name, setup, command);
  Sandbox form = caged ? Sandbox{Sandbox::Form::caged, "write"} : Sandbox{};
  auto key = name + (caged ? "_caged" : "_plain");
  tovo::proc::Options back;
  back.argv = {"/bin/sh", "-c", undo};
  back.cwd = w->project.path;
  double total = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    // Making 2.1 million files one shell step at a time takes longer than a command may.
    auto r = tovo::tools::run_command(w->project, w->command, form, w->data, {}, std::chrono::hours(1));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!r.ok) state.SkipWithError(r.text.c_str());
    state.PauseTiming();
    if (!tovo::proc::run(back).exit.success()) state.SkipWithError("the undo failed");
    state.ResumeTiming();
  }
  means()[key] = total / static_cast<double>(state.iterations());
  if (auto plain = means().find(name + "_plain"); caged && plain != means().end())
    state.counters["landing_ms"] = (means()[key] - plain->second - (means()["write"] - means()["plain"])) * 1000;
  setenv("HOME", (home().tmp.path / "home").c_str(), 1);  // the home of the other cases again
}
const std::string kRepo10k =
    "for d in $(seq 100); do mkdir -p src/d$d; for f in $(seq 100); do echo $f > src/d$d/f$f.c; done; done; "
    "git add -A && git commit -qm first";
const std::string kCommit = "echo x >> src/d1/f1.c && git commit -qam one";
const std::string kUncommit = "git reset -q --hard HEAD~1";
const std::string kNewFiles = "mkdir -p node_modules && cd node_modules && for p in $(seq 300); do mkdir p$p && "
                              "(cd p$p && touch $(seq -f 'f%g.js' 100)); done";
const std::string kNoFiles = "rm -rf node_modules";
// 2.1 million new files, as a large monorepo's install makes.
const std::string kManyFiles = "mkdir -p node_modules && cd node_modules && for p in $(seq 21000); do mkdir p$p && "
                               "(cd p$p && touch $(seq -f 'f%g.js' 100)); done";
const std::string kBig = "truncate -s 1G big.bin";
const std::string kOneByte = "printf Z | dd of=big.bin bs=1 seek=536870912 conv=notrunc status=none";
void BM_CommitPlain(benchmark::State& s) { landing(s, "commit", kRepo10k, kCommit, kUncommit, false); }
void BM_CommitCaged(benchmark::State& s) { landing(s, "commit", kRepo10k, kCommit, kUncommit, true); }
void BM_NewFilesPlain(benchmark::State& s) { landing(s, "files", "true", kNewFiles, kNoFiles, false); }
void BM_NewFilesCaged(benchmark::State& s) { landing(s, "files", "true", kNewFiles, kNoFiles, true); }
void BM_ManyFilesPlain(benchmark::State& s) { landing(s, "many", "true", kManyFiles, kNoFiles, false); }
void BM_ManyFilesCaged(benchmark::State& s) { landing(s, "many", "true", kManyFiles, kNoFiles, true); }
void BM_OneBytePlain(benchmark::State& s) { landing(s, "byte", kBig, kOneByte, "rm big.bin && " + kBig, false); }
void BM_OneByteCaged(benchmark::State& s) { landing(s, "byte", kBig, kOneByte, "rm big.bin && " + kBig, true); }

// A project whose node_modules holds `files` files, none ignored by git, and the write cage's
// time in it ("added_ms": over the write cage's in the home's project of the same run).
struct Large : tovo::bench::ProjectFixture {
  explicit Large(size_t files) : ProjectFixture("cage-bench-large") {
    auto root = fs::path(project.path);
    for (size_t i = 0; i < files; ++i)
      tovo::test::write(root / fmt::format("node_modules/p{}/d{}/f{}.js", i / 1000, (i / 50) % 20, i % 50), "x\n");
  }
};
void large(benchmark::State& state, size_t files) {
  static std::map<size_t, std::unique_ptr<Large>> made;
  auto& l = made[files];
  if (!l) l = std::make_unique<Large>(files);
  auto name = fmt::format("write_{}", files);
  timed(state, name, [&] {
    auto r = tovo::tools::run_command(l->project, "true", {Sandbox::Form::caged, "write"}, l->data, {});
    if (!r.ok) state.SkipWithError(r.text.c_str());
  });
  if (auto w = means().find("write"); w != means().end()) state.counters["added_ms"] = (means()[name] - w->second) * 1000;
  setenv("HOME", (home().tmp.path / "home").c_str(), 1);  // the home of the other cases again
}
void BM_WriteLarge30k(benchmark::State& s) { large(s, 30'000); }
void BM_WriteLarge300k(benchmark::State& s) { large(s, 300'000); }

// The landing alone, judge and apply, of `files` new files in new package folders of 100
// (as an install makes), made in a cage's upper folder as the overlay leaves them; timed from
// the end of the command to the end of the landing, so that the command's own work on a busy
// machine does not hide it.
void landing_alone(benchmark::State& state, size_t files) {
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  tovo::bench::ProjectFixture w(fmt::format("cage-bench-land-{}", files));
  tovo::test::TempDir temp("cage-bench-land-temp");
  auto places = tovo::mode::places(w.project, "write", temp.path, w.data);
  fs::path root = fs::canonical(w.project.path);
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<tovo::land::Layers> layers;
    layers.emplace(w.data, std::vector<fs::path>{root});
    fs::path upper = layers->layers().front().upper / "node_modules";
    for (size_t i = 0; i < files; ++i) {
      if (i % 100 == 0) fs::create_directories(upper / fmt::format("p{}", i / 100));
      tovo::UniqueFd fd(::open((upper / fmt::format("p{}/f{}.js", i / 100, i % 100)).c_str(),
                               O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    state.ResumeTiming();
    auto started = std::chrono::steady_clock::now();
    auto out = tovo::land::land(layers->layers(), places, {w.project}, w.data);
    layers.reset();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!out.failed.empty() || !out.refused.empty()) state.SkipWithError("the landing failed");
    state.PauseTiming();
    tovo::land::remove_path(root / "node_modules");
    state.ResumeTiming();
  }
  means()[fmt::format("land_{}", files)] = total / static_cast<double>(state.iterations());
  setenv("HOME", old_home.c_str(), 1);
}
void BM_Land30k(benchmark::State& s) { landing_alone(s, 30'000); }
void BM_Land2M(benchmark::State& s) { landing_alone(s, 2'100'000); }

// The bases first: every other case divides by their means.
BENCHMARK(BM_Plain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BareBwrap)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LocalOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReadCage)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WriteCage)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_NetCage)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_NetCageCold)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_SurveyRead)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SurveyNet)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ConfinePlain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FirstWalk)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_KeptWalk)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WriteBubblewrap)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WriteOverlay)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_NetBubblewrap)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_NetOverlay)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_NetPasta)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_NetJoined)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WriteLarge30k)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WriteLarge300k)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CommitPlain)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CommitCaged)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_NewFilesPlain)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NewFilesCaged)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ManyFilesPlain)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ManyFilesCaged)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OneBytePlain)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OneByteCaged)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Land30k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Land2M)->Unit(benchmark::kMillisecond)->Iterations(1);

// The breakdown of the writing cages and the targets, from the means of this run.
void report() {
  auto& m = means();
  auto at = [&](const std::string& k) { return m.count(k) ? m.at(k) * 1000 : 0.0; };
  double write = at("write"), net = at("net"), cold = at("net_cold"), confine = at("confine");
  double wb = at("write_bwrap"), wo = at("write_overlay"), nb = at("net_bwrap"), no = at("net_overlay"),
         np = at("net_pasta"), nj = at("net_joined");
  std::printf("\nwrite cage %.1f ms = namespaces and mounts (bubblewrap) %.1f + overlay (its namespace) %.1f + rest (layers, "
              "survey, folder, threads, landing of nothing) %.1f; the confined thread alone %.1f\n",
              write, wb, wo - wb, write - wo, confine);
  std::printf("net cage %.1f ms = namespaces and mounts (bubblewrap) %.1f + overlay (helper) %.1f + network (the "
              "spare joined) %.1f + rest (layers, survey, folder, threads, landing of nothing) %.1f\n",
              net, nb, no - nb, nj - no, net - nj);
  std::printf("net cage cold (no spare ready) %.1f ms = namespaces and mounts %.1f + overlay %.1f + network (pasta "
              "started) %.1f + rest %.1f\n",
              cold, nb, no - nb, np - no, cold - np);
  if (double bare = at("bare"); bare > 0) {
    std::printf("against bare bubblewrap %.1f ms: local-only %.2fx, read %.2fx, write %.2fx, net %.2fx, net cold %.2fx "
                "(target: write <= 2x, net <= 2.5x)\n",
                bare, at("local_only") / bare, at("read") / bare, write / bare, net / bare, cold / bare);
    std::printf("write cage in a project with node_modules of 30,000 files: %+.1f ms, of 300,000 files: %+.1f ms over "
                "the empty project's (target: <= 5 ms)\n",
                at("write_30000") - write, at("write_300000") - write);
  }
  for (auto [name, what] : {std::pair{"commit", "git commit of one file in 10,000"},
                            std::pair{"files", "30,000 new files (landing target: <= 1 s)"},
                            std::pair{"many", "2.1 million new files (landing target: <= 60 s)"},
                            std::pair{"byte", "one byte of a 1 GiB file"}})
    std::printf("%s: %.1f ms caged, %.1f ms plain\n", what, at(std::string(name) + "_caged"), at(std::string(name) + "_plain"));
  std::printf("landing alone (judge and apply): 30,000 new files %.1f ms (target: <= 1 s), 2.1 million %.1f ms "
              "(target: <= 60 s)\n",
              at("land_30000"), at("land_2100000"));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report();
  return 0;
}
