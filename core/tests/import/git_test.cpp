// The working-tree changes and the project file search, over real repositories that the
// tests make with the real git.
#include "import/git.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/support.h"

namespace tovo::git {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::TempDir;

// A folder for one case, with a shell at hand and a project record naming it.
struct Folder {
  // Declared before `path`, whose initializer reads `tmp.path`; swapping the two members would
  // build `path` from an object not yet constructed.
  TempDir tmp{"tovo-git"};
  fs::path path = tmp.path / "p";

  // The project lives one level down, in `p`, so a case can place things beside it under
  // `tmp.path` that are outside the project but still belong to the case.
  Folder() { fs::create_directories(path); }
  // Runs a shell command inside the project folder. The fatal assertion returns only from this
  // method, so after a failed command the calling case still goes on. The folder path is put in
  // single quotes and must not hold one itself.
  void sh(const std::string& command) {
    auto line = "cd '" + path.string() + "' && " + command + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << command;
  }
  // A repository with one commit holding the given files.
  void repo(const std::vector<std::pair<std::string, std::string>>& files = {{"a.txt", "a\n"}}) {
    // Naming the branch makes the expected "main" independent of the machine's git settings, and
    // the local identity lets `git commit` work where no global one is set.
    sh("git init -q -b main . && git config user.email t@t && git config user.name t");
    for (auto& [name, text] : files) test::write(path / name, text);
    // An empty list leaves a repository without a first commit. The "staged without a commit" case
    // depends on that state.
    if (!files.empty()) sh("git add -A && git commit -qm init");
  }
  // The record is built by hand and carries only the id and path; it reads `path` at the time of
  // the call, so a test may change the folder first.
  Project project() const {
    Project p;
    p.id = "p";
    p.path = path.string();
    return p;
  }
};

// The pointer points into `c.files` and is good only while `c` lives unchanged. An unlisted path
// gives nullptr, so callers assert on it before reading fields.
const Changed* find(const Changes& c, const std::string& path) {
  for (auto& f : c.files)
    if (f.path == path) return &f;
  return nullptr;
}

// ---- Changes -----------------------------------------------------------------------------

struct Case {
  const char* name;
  // Prepares the folder before the changes are read; `check` then sees only the result, not the
  // folder.
  std::function<void(Folder&)> make;
  std::function<void(const Changes&)> check;
};

TEST(GitChanges, TableOverRealRepositories) {
  std::string big;
  // Each line is 28 characters plus the digits of its number, so 3000 lines make 94890 characters,
  // well past the 40000 at which a patch is clipped.
  for (int i = 0; i < 3000; ++i) big += "line number " + std::to_string(i) + " of a long file\n";
  const std::vector<Case> cases = {
      {"outside a repository", [](Folder&) {},
       [](const Changes& c) {
         EXPECT_FALSE(c.repo);
         EXPECT_EQ(c.branch, "");
         EXPECT_THAT(c.files, IsEmpty());
         EXPECT_EQ(c.more, 0u);
       }},
      {"staged without a commit",
       [](Folder& f) {
         // The explicit empty list replaces the default of one committed file, so HEAD has no
         // commit to compare with.
         f.repo({});
         test::write(f.path / "new.txt", "x\ny\n");
         f.sh("git add new.txt");
       },
       [](const Changes& c) {
         ASSERT_EQ(c.files.size(), 1u);
         EXPECT_EQ(c.branch, "main");
         EXPECT_EQ(c.files[0].state, "added");
         EXPECT_EQ(c.files[0].added, 2u);
         EXPECT_EQ(c.files[0].patch, "@@ -0,0 +1,2 @@\n+x\n+y\n");
       }},
      {"rename only", [](Folder& f) { f.repo({{"old.txt", "same\n"}}); f.sh("git mv old.txt new.txt"); },
       [](const Changes& c) {
         ASSERT_EQ(c.files.size(), 1u);
         EXPECT_EQ(c.files[0].path, "new.txt");
         EXPECT_EQ(c.files[0].state, "renamed");
         // A pure rename has no hunks to show, so a fixed notice takes the place of the patch and
         // both line counts stay at zero.
         EXPECT_EQ(c.files[0].patch, "Двоичный файл или только права");
         EXPECT_EQ(c.files[0].added + c.files[0].removed, 0u);
       }},
      {"deleted", [](Folder& f) { f.repo({{"gone.txt", "1\n2\n"}}); f.sh("rm gone.txt"); },
       [](const Changes& c) {
         ASSERT_EQ(c.files.size(), 1u);
         // The file is removed with plain `rm`, not `git rm`, so this also covers a deletion that
         // was not staged.
         EXPECT_EQ(c.files[0].path, "gone.txt");
         EXPECT_EQ(c.files[0].state, "deleted");
         EXPECT_EQ(c.files[0].removed, 2u);
       }},
      {"path with a blank", [](Folder& f) { f.repo({{"my file.txt", "a\n"}}); test::write(f.path / "my file.txt", "b\n"); },
       [](const Changes& c) {
         ASSERT_EQ(c.files.size(), 1u);
         // The blank must survive the parsing of git's output: the path comes back whole and
         // without quotes.
         EXPECT_EQ(c.files[0].path, "my file.txt");
         EXPECT_EQ(c.files[0].state, "modified");
         EXPECT_EQ(c.files[0].added, 1u);
         EXPECT_EQ(c.files[0].removed, 1u);
       }},
      {"patch over 40000 characters", [&](Folder& f) { f.repo(); test::write(f.path / "big.txt", big); },
       [](const Changes& c) {
         auto* f = find(c, "big.txt");
         ASSERT_NE(f, nullptr);
         EXPECT_EQ(f->added, 3000u);  // every line, past the clip
         EXPECT_NE(f->patch.find("\n[обрезано: показано 40000 символов]"), std::string::npos);
         // The text is ASCII, so 40000 characters take 40000 bytes; the notice adds 60 more
         // because its Cyrillic letters take two bytes each. The limit leaves a little room above
         // that sum.
         EXPECT_LT(f->patch.size(), 41000u);
       }},
      {"untracked, two lines, no final line feed",
       [](Folder& f) { f.repo(); test::write(f.path / "u.txt", "one\r\ntwo"); },
       [](const Changes& c) {
         auto* f = find(c, "u.txt");
         ASSERT_NE(f, nullptr);
         EXPECT_EQ(f->state, "added");
         EXPECT_EQ(f->added, 2u);
         // An untracked file has no hunk header, just one plus sign per line. The carriage return
         // is dropped, and the last line counts although it has no line feed.
         EXPECT_EQ(f->patch, "+one\n+two\n");
       }},
      {"untracked link, large and binary files",
       [](Folder& f) {
         f.repo();
         // Written beside the project folder, so the link made next leads out of the project. Its
         // text must not show up in a patch.
         test::write(f.tmp.path / "secret", "private\n");
         fs::create_symlink(f.tmp.path / "secret", f.path / "link");
         test::write(f.path / "large.txt", std::string(400000, 'a'));
         // The explicit length keeps the NUL byte; built from the bare literal, the string would
         // end before it and hold two bytes.
         test::write(f.path / "bin.dat", std::string("\xff\xfe\x00", 3));
       },
       [](const Changes& c) {
         for (auto name : {"link", "large.txt", "bin.dat"}) {
           auto* f = find(c, name);
           ASSERT_NE(f, nullptr) << name;
           // The three kinds share one notice and a count of zero, so nothing of the link's target
           // or of the two files reaches the result.
           EXPECT_EQ(f->patch, "Двоичный или большой файл") << name;
           EXPECT_EQ(f->added, 0u) << name;
         }
       }},
      {"1500 untracked files",
       [](Folder& f) {
         f.repo();
         // Zero padding makes the order by name equal to the order by number, from f0000.txt to
         // f1499.txt.
         for (int i = 0; i < 1500; ++i) test::write(f.path / fmt::format("f{:04}.txt", i), "x\n");
       },
       [](const Changes& c) {
         EXPECT_EQ(c.files.size(), 200u);
         // 200 listed and 801 more make 1001, not 1500: the count itself stops early, so `more` is
         // a lower bound for very large folders.
         EXPECT_EQ(c.more, 801u);
         EXPECT_TRUE(std::is_sorted(c.files.begin(), c.files.end(),
                                    [](auto& a, auto& b) { return a.path < b.path; }));
       }},
      {"detached head", [](Folder& f) { f.repo(); f.sh("git checkout -q --detach"); },
       [](const Changes& c) {
         EXPECT_TRUE(c.repo);
         // An empty branch also appears outside a repository; `repo` is what tells the two
         // situations apart.
         EXPECT_EQ(c.branch, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case keeps files and git settings from leaking into the next one. A
    // fatal assertion inside `check` leaves only that lambda, so the remaining cases still run.
    Folder f;
    c.make(f);
    c.check(changes(f.project()));
  }
}

// Names git listed as regular files and that became a named pipe, a link, or a file under
// a linked folder before they were read: none is followed or waited on. A git shim swaps
// them right after the real git listed them, as another program could.
TEST(GitChanges, NamesSwappedAfterListingAreNotFollowed) {
  Folder f;
  f.repo();
  // Written after the commit, so these names are untracked and reach the result through git's
  // listing of other files, the call the shim waits for.
  for (auto name : {"pipe.txt", "link.txt", "dir/file.txt"}) test::write(f.path / name, "plain\n");
  test::write(f.tmp.path / "secret/file.txt", "private\n");
  auto bin = f.tmp.path / "bin";
  // The shim calls git by its absolute path, since a lookup through PATH would find the shim
  // again. It passes a failure on, and swaps the names only after a call whose arguments contain
  // `--others`, working in that call's current folder.
  test::write(bin / "git",
              "#!/bin/sh\n/usr/bin/git \"$@\" || exit $?\n"
              "case \"$*\" in *--others*)\n"
              "  rm pipe.txt link.txt && mkfifo pipe.txt && ln -s '" + (f.tmp.path / "secret/file.txt").string() +
                  "' link.txt\n"
              "  rm -r dir && ln -s '" + (f.tmp.path / "secret").string() + "' dir ;;\nesac\n");
  // The execute permission is needed for the lookup through PATH to run the shim.
  fs::permissions(bin / "git", fs::perms::owner_all);
  // Copied into a string before PATH is changed, because the pointer from `getenv` may no longer
  // hold the old value after `setenv`.
  std::string old = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old).c_str(), 1);
  // PATH belongs to the whole process, so it is altered just around this one call and put back
  // before the checks.
  auto c = changes(f.project());
  ::setenv("PATH", old.c_str(), 1);
  for (auto name : {"pipe.txt", "link.txt", "dir/file.txt"}) {
    auto* file = find(c, name);
    ASSERT_NE(file, nullptr) << name;
    // Following a link would put "private" into the patch, and a blocking open of the pipe would
    // wait for a writer that does not come. The names stay listed, with the notice as their patch.
    EXPECT_EQ(file->patch, "Двоичный или большой файл") << name;
  }
}

// The repository's own programs never run: not its file-system monitor, not its hooks; a
// diff git refuses is an error, not an empty list.
TEST(GitChanges, RunsNothingOfTheRepositoryAndReportsARefusedDiff) {
  Folder f;
  f.repo();
  // This file exists only if one of the planted programs ran, since touching it is all the script
  // does.
  auto marker = f.tmp.path / "ran";
  test::write(f.tmp.path / "monitor", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(f.tmp.path / "monitor", fs::perms::owner_all);
  // The monitor and the hooks are planted after `repo` has made its commit, and the remaining
  // setup commands do not touch the index, so the setup cannot create the marker itself.
  f.sh("git config core.fsmonitor '" + (f.tmp.path / "monitor").string() + "'");
  f.sh("cp '" + (f.tmp.path / "monitor").string() + "' .git/hooks/post-index-change");
  f.sh("cp '" + (f.tmp.path / "monitor").string() + "' .git/hooks/post-checkout");
  // Changes a tracked file, so git has to compare it with the index, which is work that would
  // consult a file-system monitor.
  test::write(f.path / "a.txt", "b\n");
  auto c = changes(f.project());
  EXPECT_EQ(c.files.size(), 1u);
  f.sh("git config diff.noprefix nope-not-a-bool");  // git now refuses to diff
  EXPECT_EQ(test::outcome([&] { changes(f.project()); }), "Git не показал изменения");
  // Checked last, so it covers both the successful call and the refused one.
  EXPECT_FALSE(fs::exists(marker));
}

// A named pipe planted where the reads look for the repository (the folder's `.git`, behind
// a link, an ancestor's, a worktree's `commondir`) holds none of them: the changes panel, the
// file search and a git call each answer, as for a folder without git.
TEST(GitReads, PlantedPipesHoldNoRead) {
  struct Case {
    const char* name;
    // Only prepares the surroundings and returns the path; the pipe itself is created in the loop
    // below.
    std::function<fs::path(Folder&)> plant;  // gives the pipe
    const char* project;                     // the project folder below the case's folder
  } cases[] = {
      {".git a pipe", [](Folder& f) { return f.path / ".git"; }, ""},
      {".git a link to a pipe",
       [](Folder& f) {
         // The link dangles until the loop creates the pipe at its target.
         fs::create_symlink(f.tmp.path / "pipe", f.path / ".git");
         return f.tmp.path / "pipe";
       },
       ""},
      {"an ancestor's .git a pipe", [](Folder& f) { return f.path / ".git"; }, "sub"},
      {"a worktree's commondir a pipe",
       [](Folder& f) {
         test::write(f.tmp.path / "wtgit/HEAD", "ref: refs/heads/main\n");
         // The relative `gitdir` is resolved from the project folder `p`, so `../wtgit` is the
         // folder beside it, where the pipe will stand as `commondir`.
         test::write(f.path / ".git", "gitdir: ../wtgit\n");
         return f.tmp.path / "wtgit/commondir";
       },
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    auto pipe = c.plant(f);
    // Nothing here opens the pipe for writing, so a plain blocking open for reading would wait
    // without end.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    auto p = f.project();
    p.path = (f.path / c.project).string();
    test::write(fs::path(p.path) / "a.txt", "a\n");
    Changes seen;
    std::vector<std::string> found;
    // A starting value that the call cannot leave behind: finding nullopt afterwards proves that
    // `git` was reached and returned.
    std::optional<std::string> status = "held";
    EXPECT_TRUE(test::returns_within(
        [&] {
          seen = changes(p);
          found = find_files(p, "a.txt");
          status = git(p.path, {"status"});
        },
        {pipe}));
    EXPECT_FALSE(seen.repo);
    // The search still answers without a usable repository, by walking the folder.
    EXPECT_THAT(found, ElementsAre("a.txt"));
    EXPECT_EQ(status, std::nullopt);
  }
}

// ---- File search -------------------------------------------------------------------------

TEST(GitFiles, RanksByFileNameThenLengthAndSkipsIgnored) {
  // With the files written below, 28 paths can be found: seven committed, twenty `n` files and
  // `loose.txt`. The ignored file is not among them.
  Folder f;
  f.repo({{".gitignore", "secret.env\n"},
          {"src/Main.cpp", ""},
          {"src/main_test.cpp", ""},
          {"docs/main/readme.md", ""},
          {"a.txt", ""},
          {"Документы/Отчёт.md", ""},
          {"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z.txt", ""}});
  for (int i = 0; i < 20; ++i) test::write(f.path / fmt::format("n{:02}.md", i), "");
  test::write(f.path / "secret.env", "");
  test::write(f.path / "loose.txt", "");  // untracked, not ignored
  auto p = f.project();

  auto all = find_files(p, "");
  // An empty query matches all 28 candidates, yet only twelve come back, so this is the limit on
  // the answer.
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(all[0], "a.txt");
  // Without words to match, shorter paths go first. The five characters of `a.txt` beat the six of
  // `n00.md`.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].size(), all[i].size());
  // Two words in another case: both must match; a file name holding the last word first.
  EXPECT_THAT(find_files(p, " SRC   main "), ElementsAre("src/Main.cpp", "src/main_test.cpp"));
  // The first two hold the word in the file name. The third holds it only in a folder name and
  // comes after them.
  EXPECT_THAT(find_files(p, "MAIN"), ElementsAre("src/Main.cpp", "src/main_test.cpp", "docs/main/readme.md"));
  EXPECT_THAT(find_files(p, "secret"), IsEmpty());
  EXPECT_THAT(find_files(p, "loose"), ElementsAre("loose.txt"));
  // The query differs in case in Cyrillic letters, so lowering only ASCII letters would not find
  // the file.
  EXPECT_THAT(find_files(p, "отчЁТ"), ElementsAre("Документы/Отчёт.md"));
}

// The `.git` folder written here holds just one stray file, which git does not accept as a
// repository, so the search falls back to its own walk.
TEST(GitFiles, WalksAFolderOutsideGit) {
  Folder f;
  // Gives a relative path of nested folders: `deep(3)` is `d0/d1/d2`.
  auto deep = [](int levels) {
    fs::path p;
    for (int i = 0; i < levels; ++i) p /= "d" + std::to_string(i);
    return p;
  };
  // Each of these sits in a folder the walk must pass over: dependency and build folders, `.git`,
  // and a hidden folder below an ordinary one.
  for (auto name : {"node_modules/x/hit.js", ".git/hit", "target/hit", "build/hit", "sub/.hidden/hit"})
    test::write(f.path / name, "");
  // Marks the depth limit from both sides: a file below six folders is found, one below seven is
  // not.
  test::write(f.path / deep(6) / "hit6.txt", "");
  test::write(f.path / deep(7) / "hit7.txt", "");
  test::write(f.path / "kept_hit.txt", "");
  test::write(f.tmp.path / "outside/hit_out.txt", "");
  // Both the linked folder and the linked file would match the query if links were followed;
  // neither may appear.
  fs::create_symlink(f.tmp.path / "outside", f.path / "linked_dir");
  fs::create_symlink(f.tmp.path / "outside/hit_out.txt", f.path / "linked_hit.txt");
  EXPECT_THAT(find_files(f.project(), "hit"),
              ElementsAre("kept_hit.txt", (deep(6) / "hit6.txt").string()));

  std::vector<std::string> list;
  // Starts the list already past the limit, so that a single file added by the walk would change
  // the size.
  for (int i = 0; i < 20010; ++i) list.push_back("x");
  walk(f.path, f.path, 6, list);
  EXPECT_EQ(list.size(), 20010u);  // past 20000 nothing is added
  Folder gone;
  // Replaces the folder the constructor made with a path that does not exist. The search answers
  // with an empty list instead of an error.
  gone.path = gone.tmp.path / "missing";
  EXPECT_THAT(find_files(gone.project(), ""), IsEmpty());
}

}  // namespace
}  // namespace tovo::git
