// The cost of each sandbox cage in a realistic home folder (50,000 files: project folders,
// package trees, caches, a few secrets), in one run: `true` through each cage and the
// local-only form, against `true` without a cage and against a bare bubblewrap
// (`bwrap --ro-bind / / --unshare-pid`). Counters: "x_bare" is a case's mean over the bare
// bubblewrap's, "x_plain" over the plain run's, "cpu_x_bare" the same for the processor time
// of the process and its children ("cpu_ms" per run); the survey cases give the time spent
// gathering the cage's facts ("share" of the read cage's time; "walk_share" the home walk's
// part, the read survey less the net survey, which walks no home folder) and a first,
// uncached walk of the home folder and the kept walk a later command meets ("share" again);
// one walk of the project for the protected names ("share" of the write cage's time: the
// walk after the command; the one before it runs while bubblewrap sets the cage up) and an
// empty confined thread without and with the net cage's confinement.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/lib.h"
#include "base/proc.h"
#include "platform/sandbox.h"
#include "platform/secrets_walk.h"
#include "support.h"
#include "tools/guard.h"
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
void BM_NetCage(benchmark::State& s) { run(s, "net", {Sandbox::Form::caged, "net"}); }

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

// One walk of the project for the protected names, as a writing cage makes before and after
// its command ("share" of the write cage's time, for the walk after the command: the one
// before it runs while bubblewrap sets the cage up).
void BM_GuardWalk(benchmark::State& state) {
  auto& h = home();
  tovo::test::TempDir temp("cage-bench-temp");
  auto places = tovo::mode::places(h.project, "write", temp.path, h.data);
  timed(state, "guard_walk", [&] { benchmark::DoNotOptimize(tovo::guard::look(places)); });
  if (auto w = means().find("write"); w != means().end())
    state.counters["share"] = means()["guard_walk"] / w->second;
}

// An empty body on a confined thread: the call filter alone, and the net cage's (its port
// rules, the bind supervisor) against it.
void confined(benchmark::State& state, const std::string& name, bool net) {
  timed(state, name, [&] { tovo::sandbox::run_confined(net, [] {}); });
}
void BM_ConfinePlain(benchmark::State& s) { confined(s, "confine", false); }
void BM_ConfineNet(benchmark::State& s) { confined(s, "confine_net", true); }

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

// The write cage's time in parts, printed after the run: bubblewrap with the write cage's own
// arguments (no walks, no confinement), the walk of the project for the protected names
// after the command (the one before it runs while bubblewrap sets the cage up, and shows
// only where it takes longer), the confined thread the command is started from, and the
// rest (the home survey, the temporary folder, the environment, the threads, waiting for
// the cage's end).
void BM_WriteBubblewrap(benchmark::State& state) {
  auto& h = home();
  tovo::test::TempDir temp("cage-bench-temp");
  auto places = tovo::mode::places(h.project, "write", temp.path, h.data);
  auto survey = tovo::sandbox::survey(places, tovo::mode::home().value(), h.data);
  tovo::proc::Options o;
  o.cwd = h.project.path;
  o.argv = {"/usr/bin/bwrap"};
  auto args = tovo::sandbox::bwrap_args(places, survey);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.argv.insert(o.argv.end(), {"/bin/sh", "-c", "true"});
  timed(state, "write_bwrap", [&] {
    if (!tovo::proc::run(o).exit.success()) state.SkipWithError("bwrap failed");
  });
}

// A project whose node_modules holds `files` files, none ignored by git, and the write cage's
// time in it ("added_ms": over the bare bubblewrap of the same run).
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
  if (auto b = means().find("bare"); b != means().end()) state.counters["added_ms"] = (means()[name] - b->second) * 1000;
  setenv("HOME", (home().tmp.path / "home").c_str(), 1);  // the home of the other cases again
}
void BM_WriteLarge30k(benchmark::State& s) { large(s, 30'000); }
void BM_WriteLarge300k(benchmark::State& s) { large(s, 300'000); }

// The bases first: every other case divides by their means.
BENCHMARK(BM_Plain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BareBwrap)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LocalOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReadCage)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WriteCage)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_NetCage)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SurveyRead)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SurveyNet)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_GuardWalk)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ConfinePlain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ConfineNet)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FirstWalk)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_KeptWalk)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WriteBubblewrap)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WriteLarge30k)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WriteLarge300k)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The breakdown of the write cage and the targets, from the means of this run.
void report() {
  auto& m = means();
  auto at = [&](const char* k) { return m.count(k) ? m.at(k) * 1000 : 0.0; };
  double write = at("write"), bwrap = at("write_bwrap"), walk = at("guard_walk"), confine = at("confine");
  std::printf("\nwrite cage %.1f ms = bubblewrap %.1f + walk after the command %.1f + confined thread %.1f + rest "
              "(survey, folder, threads, waits) %.1f; the walk before the command (%.1f) runs while bubblewrap sets "
              "the cage up\n",
              write, bwrap, walk, confine, write - bwrap - walk - confine, walk);
  if (double bare = at("bare"); bare > 0) {
    std::printf("against bare bubblewrap %.1f ms: local-only %.2fx, read %.2fx, write %.2fx, net %.2fx (target: write "
                "and net <= 3x)\n",
                bare, at("local_only") / bare, at("read") / bare, write / bare, at("net") / bare);
    std::printf("write cage in a project with node_modules of 30,000 files: +%.1f ms, of 300,000 files: +%.1f ms over "
                "bare\n",
                at("write_30000") - bare, at("write_300000") - bare);
  }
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
