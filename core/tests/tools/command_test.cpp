/*
 * Checks how a shell line is split into commands and what is concluded from it: whether it only
 * reads, may run outside the sandbox, wipes files, fetches packages, and which permission names it
 * asks for. Most tests are tables of rows, each holding a line and its expected answers, and one
 * checker puts every question to every row, so a table about one question also guards the others.
 * The split and the names are turned into text first, which keeps expectations readable in one
 * string. Quoting, missing remotes and very long or damaged lines have expectations of their own.
 * The tests share no mutable state.
 */
#include "tools/command.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovo {
namespace {

// The split as one comparable text: the commands as JSON, then " writes" when the line
// redirects to a file; "-" when the line is unanalysable.
std::string show(const std::optional<command::Parts>& p) {
  // A split's JSON starts with a bracket, so the dash cannot be mistaken for one, and a single
  // string comparison covers both outcomes.
  if (!p) return "-";
  // The replace handler writes U+FFFD for bytes that are not UTF-8, where the default one would
  // throw if a word still held such bytes. The false turns off ASCII-only output, so letters such
  // as ü appear in the expected texts unescaped.
  return nlohmann::json(p->commands).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         (p->writes ? " writes" : "");
}

// Joins the names in the order they were returned, so a row tests their order as well as their
// presence: "git fetch; git pull" and "git pull; git fetch" differ. No list at all gives "-",
// while a list with nothing in it would give an empty text, which no row expects.
std::string show(const std::optional<std::vector<std::string>>& names) {
  if (!names) return "-";
  std::string out;
  for (auto& n : *names) out += (out.empty() ? "" : "; ") + n;
  return out;
}

// R reads, H harmless outside (for a project whose configuration defines the remotes
// "origin" and "up.stream"), W wipes, F fetches.
struct Row {
  // The line after C++ has read the literal: a row written with two backslashes before a semicolon
  // hands the splitter one.
  std::string line;
  std::string split;
  // Letters are searched for one at a time, so their order is free and a missing letter is an
  // expectation too: "RW" also claims that the line is neither harmless outside nor fetching, and
  // an empty string claims four times no.
  std::string flags;
  // Rows that leave this out still test it: they claim that the line has no permission names.
  std::string names = "-";
};

// Asks all six questions about one row. The comparisons are EXPECTs, so a wrong split does not
// hide wrong answers after it, and the trace puts the line itself into each failure message, since
// the rows have no other label.
void check(const Row& r) {
  SCOPED_TRACE("line: " + r.line);
  EXPECT_EQ(show(command::parts(r.line)), r.split);
  EXPECT_EQ(command::reads(r.line), r.flags.find('R') != std::string::npos) << "reads";
  // The H rows depend on these two remotes, so changing the list changes what the rows mean. The
  // dotted one shows that a dot in the name does not rule a remote out.
  EXPECT_EQ(command::harmless_outside(r.line, {"origin", "up.stream"}), r.flags.find('H') != std::string::npos)
      << "harmless";
  EXPECT_EQ(command::wipes(r.line), r.flags.find('W') != std::string::npos) << "wipes";
  EXPECT_EQ(command::fetches(r.line), r.flags.find('F') != std::string::npos) << "fetches";
  EXPECT_EQ(show(command::names(r.line)), r.names);
}

TEST(Command, SplitsListsPipesAndQuotes) {
  // Separators with nothing between them add no command, so "ls ;;" is one command, and a newline
  // separates as a semicolon does. Empty quotes standing alone make an empty word, but after x
  // they add nothing to it. Variables are not expanded, and the split does not show whether a
  // dollar was escaped: both $HOME and \$x come out with a plain dollar.
  const Row rows[] = {
      {"ls -la | grep foo && echo done", R"([["ls","-la"],["grep","foo"],["echo","done"]])", "R"},
      {"pwd; ls\nwc -l a", R"([["pwd"],["ls"],["wc","-l","a"]])", "R"},
      {"false || true", R"([["false"],["true"]])", "R"},
      {"  ls  ;;  ", R"([["ls"]])", "R"},
      {"echo \"a\\nb\" 'c d' \"\" x''", R"([["echo","anb","c d","","x"]])", "R"},
      {R"(echo "say \"hi\" $HOME")", R"([["echo","say \"hi\" $HOME"]])", "R"},
      {R"(echo a\ b \$x)", R"([["echo","a b","$x"]])", "R"},
      {"echo 'a|b;c&&d' \"e>f\"", R"([["echo","a|b;c&&d","e>f"]])", "R"},
      {"grep -r \"TODO\" src | wc -l", R"([["grep","-r","TODO","src"],["wc","-l"]])", "R"},
      {"cat ü\u3000файл", R"([["cat","ü","файл"]])", "R"},  // ideographic space splits words
      {"cat a\u00A0b", R"([["cat","a","b"]])", "R"},       // so does a no-break space
  };
  for (auto& r : rows) check(r);
}

TEST(Command, RedirectionsAndUnanalysableLines) {
  // A number directly before > is its descriptor and leaves the words: "echo 12>&1" is just echo,
  // while in "echo hi>out" the hi stays. Copying to another descriptor or sending to /dev/null is
  // no write, and any other target is, which takes the R from a plain ls. The lines with rm -rf
  // show that the wiping question does not need the split: "rm -rf $(pwd)" has none and is still
  // W.
  const Row rows[] = {
      {"ls > out.txt", R"([["ls"]] writes)", ""},
      {"ls >> out.txt", R"([["ls"]] writes)", ""},
      {"echo hi>out", R"([["echo","hi"]] writes)", ""},
      {"ls 2>/dev/null", R"([["ls"]])", "R"},
      {"make 2>&1", R"([["make"]])", ""},
      {"ls 1>&2 | head -n 3", R"([["ls"],["head","-n","3"]])", "R"},
      {"ls 2> err.log", R"([["ls"]] writes)", ""},
      {"ls >", R"([["ls"]] writes)", ""},          // an empty target still writes
      {"echo \"2\">x", R"([["echo",""]] writes)", ""},  // a quoted descriptor stays as an empty word
      {"echo 12>&1", R"([["echo"]])", "R"},
      {"echo hi >&2; ls", R"([["echo","hi"],["ls"]])", "R"},
      // The line cannot be followed: every question on the split answers no.
      {"echo $(pwd)", "-", ""},
      {"echo \"$(pwd)\"", "-", ""},
      {"echo `pwd`", "-", ""},
      {"echo \"`pwd`\"", "-", ""},
      {"(cd x; ls)", "-", ""},
      {"sort < file", "-", ""},
      {"cat <<EOF\nhello\nEOF", "-", ""},  // a here-document starts with <
      {"sleep 1 &", "-", ""},
      {"sleep 1 & ls", "-", ""},
      {"echo 'unclosed", "-", ""},
      {"echo \"unclosed", "-", ""},
      {"echo \"a\\", "-", ""},
      {"ls \\", "-", ""},
      {"FOO=1 make", "-", ""},
      {"$EDITOR x", "-", ""},
      {"source env.sh", "-", ""},
      {". env.sh", "-", ""},
      {"ls; if true; then ls; fi", "-", ""},
      {"for f in *; do rm -rf $f; done", "-", "W"},
      {"", "-", ""},
      {"   \n\t ", "-", ""},
      {"rm -rf $(pwd)", "-", "W"},
      {"rm -rf `pwd`", "-", "W"},
  };
  for (auto& r : rows) check(r);
}

TEST(Command, ReadOnlyCommands) {
  // One command that is not a reader takes the R from the whole line, as xargs does in "ls | xargs
  // cat". For git the subcommand decides, found behind -C and its value, so "git -C sub log" reads
  // but "git -C sub" has none and does not. An option can undo it too: sed loses the R with -i,
  // even with a suffix attached, and find loses it with -exec rm or -delete, which also make it W.
  // Wrappers such as sudo and env get no R, even around cat or ls.
  const Row rows[] = {
      {"git -C sub log", R"([["git","-C","sub","log"]])", "R"},
      {"git status && git diff --stat", R"([["git","status"],["git","diff","--stat"]])", "R"},
      {"git -C sub", R"([["git","-C","sub"]])", ""},
      {"git", R"([["git"]])", ""},
      {"git -C sub push", R"([["git","-C","sub","push"]])", ""},
      {"git push", R"([["git","push"]])", "", "git push"},
      {"sed -n 1p f", R"([["sed","-n","1p","f"]])", "R"},
      {"sed -i s/a/b/ f", R"([["sed","-i","s/a/b/","f"]])", ""},
      {"sed -i.bak s/a/b/ f", R"([["sed","-i.bak","s/a/b/","f"]])", ""},
      {"find . -name x", R"([["find",".","-name","x"]])", "R"},
      {"find . -name x -exec rm {} \\;", R"([["find",".","-name","x","-exec","rm","{}",";"]])", "W"},
      {"find . -name '*.o' -delete", R"([["find",".","-name","*.o","-delete"]])", "W"},
      {"cat a | sort | uniq -c", R"([["cat","a"],["sort"],["uniq","-c"]])", "R"},
      {"plutil -p Info.plist", R"([["plutil","-p","Info.plist"]])", "R"},
      {"tee out.txt", R"([["tee","out.txt"]])", ""},
      {"sudo cat /etc/shadow", R"([["sudo","cat","/etc/shadow"]])", ""},
      {"env FOO=1 ls", R"([["env","FOO=1","ls"]])", ""},
      {"xargs cat < list", "-", ""},
      {"ls | xargs cat", R"([["ls"],["xargs","cat"]])", ""},
  };
  for (auto& r : rows) check(r);
}

TEST(Command, HarmlessOutsideTheSandbox) {
  // Every command of the line must pass, so a harmless fetch followed by a pull is not H. In a
  // fetch the first word that is neither an option nor empty is the repository and must match a
  // remote exactly: "origin up09" passes because up09 is only the ref, while "Origin" fails on its
  // capital. Unlisted options such as --upload-pack fail as well, and so does gh with --web or
  // with -t. A head or tail is H only without a file, when it reads nothing but its input.
  const Row rows[] = {
      // A pull writes the work tree: only its fetch runs outside (mode::split_pull).
      {"git pull", R"([["git","pull"]])", "", "git pull"},
      {"git pull --rebase origin main", R"([["git","pull","--rebase","origin","main"]])", "", "git pull"},
      {"git fetch", R"([["git","fetch"]])", "H", "git fetch"},
      {"git fetch --all --prune -q", R"([["git","fetch","--all","--prune","-q"]])", "H", "git fetch"},
      {"git fetch origin feature/x-1", R"([["git","fetch","origin","feature/x-1"]])", "H", "git fetch"},
      {"git fetch --upload-pack=evil", R"([["git","fetch","--upload-pack=evil"]])", ""},
      {"git pull ../other", R"([["git","pull","../other"]])", "", "git pull"},
      {"git pull /tmp/repo", R"([["git","pull","/tmp/repo"]])", "", "git pull"},
      {"git pull .hidden", R"([["git","pull",".hidden"]])", "", "git pull"},
      {"git pull -v", R"([["git","pull","-v"]])", "", "git pull"},
      {"git pull > log", R"([["git","pull"]] writes)", "", "git pull"},
      // The repository must be a remote of the project: any other word git takes for a path
      // or a URL when one exists by that name, a repository a command made among them.
      {"git pull up09 HEAD", R"([["git","pull","up09","HEAD"]])", "", "git pull"},
      {"git fetch -q --prune up.stream main", R"([["git","fetch","-q","--prune","up.stream","main"]])", "H",
       "git fetch"},
      {"git fetch '' origin", R"([["git","fetch","","origin"]])", "H", "git fetch"},
      {"git fetch origin up09", R"([["git","fetch","origin","up09"]])", "H", "git fetch"},
      {"git fetch Origin", R"([["git","fetch","Origin"]])", "", "git fetch"},
      {"git fetch sub/repo", R"([["git","fetch","sub/repo"]])", "", "git fetch"},
      {"git fetch origin && git pull up09", R"([["git","fetch","origin"],["git","pull","up09"]])", "",
       "git fetch; git pull"},
      {"gh pr view 12 --json title", R"([["gh","pr","view","12","--json","title"]])", "H", "gh pr view"},
      {"gh pr view 12 --web", R"([["gh","pr","view","12","--web"]])", "", "gh pr view"},
      {"gh pr view 12 -w", R"([["gh","pr","view","12","-w"]])", "", "gh pr view"},
      {"gh run list --limit=5", R"([["gh","run","list","--limit=5"]])", "H", "gh run list"},
      {"gh pr view 'a b'", R"([["gh","pr","view","a b"]])", "", "gh pr view"},
      {"gh pr create", R"([["gh","pr","create"]])", "", "gh pr create"},
      {"gh pr", R"([["gh","pr"]])", "", "gh pr"},
      {"gh auth status", R"([["gh","auth","status"]])", "H", "gh auth status"},
      {"gh auth status -t", R"([["gh","auth","status","-t"]])", "", "gh auth status"},
      {"head -n 20", R"([["head","-n","20"]])", "RH"},
      {"tail -f -n 20 ''", R"([["tail","-f","-n","20",""]])", "RH"},
      {"head -n 20 file.txt", R"([["head","-n","20","file.txt"]])", "R"},
      {"git fetch && gh pr checks 7", R"([["git","fetch"],["gh","pr","checks","7"]])", "H",
       "git fetch; gh pr checks"},
      {"git pull && ls", R"([["git","pull"],["ls"]])", "", "git pull"},
  };
  for (auto& r : rows) check(r);
}

// Without the project's remotes only a fetch from the configured default is harmless; only a
// line naming a repository needs them.
TEST(Command, FetchFromANamedRepositoryNeedsTheRemotes) {
  // No remote list is passed here, and none is needed, because the line has only an option after
  // fetch.
  EXPECT_TRUE(command::harmless_outside("git fetch --prune"));
  EXPECT_FALSE(command::harmless_outside("git fetch origin main"));
  EXPECT_TRUE(command::harmless_outside("git fetch origin main", {"origin"}));
  // Knowing the remote does not help a pull, which writes the work tree whatever it pulls from.
  EXPECT_FALSE(command::harmless_outside("git pull origin main", {"origin"}));
  // A pull counts here as well as a fetch, in any command of the line, and the empty word is
  // passed over, so x is the repository in the last one.
  for (auto line : {"git pull origin", "ls && git fetch up09", "git fetch -q ''  x"}) EXPECT_TRUE(command::names_repository(line)) << line;
  // Options and empty words name nothing, and the word after "git log" is not a repository to
  // fetch from.
  for (auto line : {"git pull", "git fetch -q --all ''", "gh pr view 1", "git log origin"})
    EXPECT_FALSE(command::names_repository(line)) << line;
}

TEST(Command, WipingLines) {
  // A recursive rm passes only if each operand is a known build folder or lies in $TMPDIR, and
  // "../build" fails although its last part is such a name. Without -r a plain file passes, but a
  // wildcard does not. For git it is the form that discards work that counts: restore is W, yet
  // with --staged, which touches only the index, it is not. An rm or a git reset behind sudo, env
  // or xargs is still found.
  const Row rows[] = {
      {"rm -rf node_modules dist/", R"([["rm","-rf","node_modules","dist/"]])", ""},
      {"rm -rf src", R"([["rm","-rf","src"]])", "W"},
      {"rm src/a.txt", R"([["rm","src/a.txt"]])", ""},
      {"rm -r $TMPDIR/x", R"([["rm","-r","$TMPDIR/x"]])", ""},
      {"rm -rf $TMPDIR/*", R"([["rm","-rf","$TMPDIR/*"]])", ""},
      {"rm -rf \"$TMPDIR/x\"", R"([["rm","-rf","$TMPDIR/x"]])", ""},
      {"rm -rf ../build", R"([["rm","-rf","../build"]])", "W"},
      {"rm *.log", R"([["rm","*.log"]])", "W"},
      {"rm -rf", R"([["rm","-rf"]])", "W"},
      {"rm --recursive build out/.cache", R"([["rm","--recursive","build","out/.cache"]])", ""},
      {"rm -R Build", R"([["rm","-R","Build"]])", "W"},  // build folder names are exact case
      {"rm -f -- a.txt", R"([["rm","-f","--","a.txt"]])", ""},
      {"/bin/rm -rf src", R"([["/bin/rm","-rf","src"]])", "W"},
      {"sudo rm -rf /", R"([["sudo","rm","-rf","/"]])", "W"},
      {"find . -name '*.tmp' | xargs rm", R"([["find",".","-name","*.tmp"],["xargs","rm"]])", "W"},
      {"xargs rm < list", "-", "W"},
      {"shred secret.txt", R"([["shred","secret.txt"]])", "W"},
      {"git checkout -- .", R"([["git","checkout","--","."]])", "W", "git checkout"},
      {"git checkout main", R"([["git","checkout","main"]])", "", "git checkout"},
      {"git reset --hard HEAD~1", R"([["git","reset","--hard","HEAD~1"]])", "W", "git reset"},
      {"git reset HEAD~1", R"([["git","reset","HEAD~1"]])", "", "git reset"},
      {"git restore --staged a", R"([["git","restore","--staged","a"]])", "", "git restore"},
      {"git restore a", R"([["git","restore","a"]])", "W", "git restore"},
      {"git stash", R"([["git","stash"]])", "", "git stash"},
      {"git stash drop", R"([["git","stash","drop"]])", "W", "git stash"},
      {"git clean -fd", R"([["git","clean","-fd"]])", "W", "git clean --force"},
      {"git branch -D old", R"([["git","branch","-D","old"]])", "W", "git branch"},
      {"git filter-branch x", R"([["git","filter-branch","x"]])", "W"},
      {"env -i git reset --hard", R"([["env","-i","git","reset","--hard"]])", "W"},
      {"echo 'rm -rf /'", R"([["echo","rm -rf /"]])", "RW"},  // the raw line is read: conservative
  };
  for (auto& r : rows) check(r);
}

// An `rm` of "$TMPDIR/..." skips the question only while the operand stays inside the
// command's own temporary folder.
TEST(Command, TempFolderOperandMustNotClimbOut) {
  const Row rows[] = {
      {"rm -rf $TMPDIR/../..", R"([["rm","-rf","$TMPDIR/../.."]])", "W"},
      {"rm -rf $TMPDIR/x/../../src", R"([["rm","-rf","$TMPDIR/x/../../src"]])", "W"},
      {"rm -rf $TMPDIR/$HOME", R"([["rm","-rf","$TMPDIR/$HOME"]])", "W"},
      {"rm -rf $TMPDIR/${X}", R"([["rm","-rf","$TMPDIR/${X}"]])", "W"},
      {"rm -rf $TMPDIR/.\\.", R"([["rm","-rf","$TMPDIR/.."]])", "W"},
      {"rm -rf $TMPDIR/{.,.}.", R"([["rm","-rf","$TMPDIR/{.,.}."]])", "W"},
      {"rm -rf $TMPDIR/x ..", R"([["rm","-rf","$TMPDIR/x",".."]])", "W"},
      {"TMPDIR=$PWD rm -rf $TMPDIR/*", "-", "W"},
      {"export TMPDIR=$PWD; rm -rf $TMPDIR/*", R"([["export","TMPDIR=$PWD"],["rm","-rf","$TMPDIR/*"]])", "W"},
      {"export TMP\"DIR\"=/; rm -rf $TMPDIR/*", R"([["export","TMPDIR=/"],["rm","-rf","$TMPDIR/*"]])", "W"},
      {"unset TMPDIR; rm -rf $TMPDIR/*", R"([["unset","TMPDIR"],["rm","-rf","$TMPDIR/*"]])", "W"},
      {"read -r TMPDIR < f; rm -rf $TMPDIR/x", "-", "W"},
      {": ${TMPDIR:=/}; rm -rf $TMPDIR/x", R"([[":","${TMPDIR:=/}"],["rm","-rf","$TMPDIR/x"]])", "W"},
      {"x=TMP; eval \"${x}DIR=/\"; rm -rf $TMPDIR/x", "-", "W"},
      {"printf -v \"$n\" /; rm -rf $TMPDIR/x", R"([["printf","-v","$n","/"],["rm","-rf","$TMPDIR/x"]])", "W"},
      {"rm -rf $TMPDIR/build && rm -r $TMPDIR/x", R"([["rm","-rf","$TMPDIR/build"],["rm","-r","$TMPDIR/x"]])", ""},
  };
  for (auto& r : rows) check(r);
}

TEST(Command, FetchingPackages) {
  // One fetching command is enough, wherever it stands, and redirecting its output changes
  // nothing. Options before the subcommand are passed over, so "cargo --locked test" is F although
  // it gets no name, and yarn with no subcommand counts because it installs. Running a project
  // script, as "npm run build" or "yarn test" does, is not F.
  const Row rows[] = {
      {"cargo install ripgrep", R"([["cargo","install","ripgrep"]])", "", "cargo install"},
      {"cargo build", R"([["cargo","build"]])", "F", "cargo build"},
      {"cargo --locked test", R"([["cargo","--locked","test"]])", "F"},
      {"npm i", R"([["npm","i"]])", "F", "npm i"},
      {"npm run build", R"([["npm","run","build"]])", "", "npm run build"},
      {"npx anything", R"([["npx","anything"]])", "F", "npx anything"},
      {"bunx x", R"([["bunx","x"]])", "F"},
      {"yarn", R"([["yarn"]])", "F"},
      {"yarn --frozen-lockfile", R"([["yarn","--frozen-lockfile"]])", "F"},
      {"yarn test", R"([["yarn","test"]])", "", "yarn test"},
      {"pip install -r req.txt", R"([["pip","install","-r","req.txt"]])", "F", "pip install"},
      {"uv sync", R"([["uv","sync"]])", "F"},
      {"go build ./...", R"([["go","build","./..."]])", "F", "go build"},
      {"go vet ./...", R"([["go","vet","./..."]])", "", "go vet"},
      {"pnpm add -D vite", R"([["pnpm","add","-D","vite"]])", "F", "pnpm add"},
      {"ls && npm ci", R"([["ls"],["npm","ci"]])", "F", "npm ci"},
      {"npm install > log", R"([["npm","install"]] writes)", "F", "npm install"},
  };
  for (auto& r : rows) check(r);
}

TEST(Command, ProjectPermissionNames) {
  // Commands that only read are left out of the names and repeated names are merged, so "git log
  // && git push" asks for "git push" alone. A command that neither reads nor has a name leaves the
  // whole line without names: "cd app && npm test" gives "-", not "npm test". A push that can
  // overwrite or delete on the remote gets the separate name "git push --force", whether it is
  // written as an option, as +main or as :old, so permission for a plain push does not cover it.
  const Row rows[] = {
      {"npm run build && npm test", R"([["npm","run","build"],["npm","test"]])", "", "npm run build; npm test"},
      {"npm run build && npm run build", R"([["npm","run","build"],["npm","run","build"]])", "", "npm run build"},
      {"git push --force-with-lease", R"([["git","push","--force-with-lease"]])", "", "git push --force"},
      {"git push origin +main", R"([["git","push","origin","+main"]])", "", "git push --force"},
      {"git push origin :old", R"([["git","push","origin",":old"]])", "", "git push --force"},
      {"git push -u origin main", R"([["git","push","-u","origin","main"]])", "", "git push"},
      {"git push --forc", R"([["git","push","--forc"]])", "", "git push"},
      {"git push --delete origin x", R"([["git","push","--delete","origin","x"]])", "", "git push --force"},
      {"git commit -m fix", R"([["git","commit","-m","fix"]])", "", "git commit"},
      {"git commit -m 'x' && git push", R"([["git","commit","-m","x"],["git","push"]])", "", "git commit; git push"},
      {"git rebase main", R"([["git","rebase","main"]])", ""},
      {"git config user.name x", R"([["git","config","user.name","x"]])", ""},
      {"git clone --upload-pack=x r", R"([["git","clone","--upload-pack=x","r"]])", ""},
      {"git fetch ext::sh", R"([["git","fetch","ext::sh"]])", "", "-"},
      {"git log && git push", R"([["git","log"],["git","push"]])", "", "git push"},
      {"ls && cat a", R"([["ls"],["cat","a"]])", "R"},
      {"cd app && npm test", R"([["cd","app"],["npm","test"]])", ""},
      {"echo hi > f && npm test", R"([["echo","hi"],["npm","test"]] writes)", "", "npm test"},
      {"sed -i s/a/b/ f && npm test", R"([["sed","-i","s/a/b/","f"],["npm","test"]])", ""},
      {"npm exec foo", R"([["npm","exec","foo"]])", ""},
      {"npm run", R"([["npm","run"]])", ""},
      {"npm run -s", R"([["npm","run","-s"]])", ""},
      {"npm --version", R"([["npm","--version"]])", ""},
      {"gh pr create --fill", R"([["gh","pr","create","--fill"]])", "", "gh pr create"},
      {"gh --help", R"([["gh","--help"]])", ""},
      {"brew install jq", R"([["brew","install","jq"]])", "", "brew install jq"},
      {"docker build .", R"([["docker","build","."]])", "", "docker build"},
      {"docker run x", R"([["docker","run","x"]])", ""},
      {"kubectl exec pod", R"([["kubectl","exec","pod"]])", ""},
      {"make", R"([["make"]])", ""},
      {"make test", R"([["make","test"]])", "", "make test"},
      {"python3 scripts/gen.py --all", R"([["python3","scripts/gen.py","--all"]])", "", "python3 scripts/gen.py"},
      {"python3 -c 'print(1)'", R"x([["python3","-c","print(1)"]])x", ""},
      {"bash $HOME/x.sh", R"([["bash","$HOME/x.sh"]])", ""},
      {"node server", R"([["node","server"]])", ""},
      {"pytest -x tests", R"([["pytest","-x","tests"]])", "", "pytest"},
      {"open https://example.com", R"([["open","https://example.com"]])", "", "open"},
      {"open -a Safari http://x", R"([["open","-a","Safari","http://x"]])", "", "open"},
      {"open file.txt", R"([["open","file.txt"]])", ""},
      {"sudo npm test", R"([["sudo","npm","test"]])", ""},
      {"rm -rf node_modules", R"([["rm","-rf","node_modules"]])", ""},
  };
  for (auto& r : rows) check(r);
}

TEST(Command, QuoteRebuildsOneCommand) {
  // Inside single quotes the shell has no escape, so a quote in a word closes the string, adds an
  // escaped quote and opens it again. The empty word needs its own pair of quotes or it would
  // vanish.
  EXPECT_EQ(command::quote({"echo", "it's", "", "a b"}), R"('echo' 'it'\''s' '' 'a b')");
  EXPECT_EQ(command::quote({}), "");
  // A quoted command splits back into the same words.
  std::vector<std::string> words = {"grep", "-e", "$(x)", "a'b\"c", "", ">", "|"};
  auto back = command::parts(command::quote(words));
  // The two ASSERTs stop the test here on failure, since the lines below read through the optional
  // and index its first command.
  ASSERT_TRUE(back);
  ASSERT_EQ(back->commands.size(), 1u);
  EXPECT_EQ(back->commands[0], words);
  EXPECT_FALSE(back->writes);
}

// Lines far longer than any real command, and byte sequences that are not UTF-8, are read
// without a crash.
TEST(Command, LongAndDamagedLinesNeverCrash) {
  // The damaged line has two bytes that never occur in UTF-8, a lead byte with a space where its
  // second byte belongs, and a continuation byte with no lead.
  std::string words, pipes, open_quote(200000, 'a'), damaged = "ls \xFF\xFE \xC3 a\x80";
  for (int i = 0; i < 5000; ++i) words += "echo word" + std::to_string(i) + " && ";
  words += "ls";
  for (int i = 0; i < 5000; ++i) pipes += "rm -rf $TMPDIR/x | ";
  // The quote is never closed, so the splitter has to run through all 200000 letters before it can
  // give up.
  open_quote = "echo '" + open_quote;

  auto p = command::parts(words);
  ASSERT_TRUE(p);
  // The 5000 echo commands and the closing ls.
  EXPECT_EQ(p->commands.size(), 5001u);
  EXPECT_TRUE(command::reads(words));
  // Every command here only reads, so nothing is left to name.
  EXPECT_FALSE(command::names(words));
  // The 5000 commands before it stay inside $TMPDIR, so only the very last one should make the
  // line wiping: it must be read to its end.
  EXPECT_TRUE(command::wipes(pipes + "rm -rf ../x"));
  // The answers are dropped on purpose, as returning at all is what is tested. The 100000 open
  // parentheses would exhaust the stack of a parser that recursed once for each.
  for (auto& line : {words, pipes, open_quote, damaged, std::string(100000, '(')}) {
    (void)command::parts(line);
    (void)command::reads(line);
    (void)command::harmless_outside(line);
    (void)command::wipes(line);
    (void)command::fetches(line);
    (void)command::names(line);
  }
  EXPECT_FALSE(command::parts(open_quote));
  // Being unanalysable does not by itself make a line wiping, and this one has no command that
  // deletes.
  EXPECT_FALSE(command::wipes(open_quote));
  // Each bad byte gives one U+FFFD: two for FF FE, one for C3 and one for 80. The C3 does not
  // swallow the space after it, so the words still split there.
  EXPECT_EQ(show(command::parts(damaged)), "[[\"ls\",\"\uFFFD\uFFFD\",\"\uFFFD\",\"a\uFFFD\"]]");
}

}  // namespace
}  // namespace tovo
