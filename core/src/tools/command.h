// Reading of the shell command lines a model asks to run, without running them.
//
// Every function here is a pure function of the text: nothing is run, expanded or looked up
// (no environment, no files, no aliases). The reading is conservative: a line the splitter
// cannot follow is "unanalysable", and every question that rests on the split then answers
// no. `wipes` reads the raw line instead, so it judges unanalysable lines too. Safe to call
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovo::command {

// A command line split into simple commands.
struct Parts {
  // The simple commands in order; each is a non-empty list of words after quote removal
  // (an empty word only where a pair of quotes with nothing between was written).
  std::vector<std::vector<std::string>> commands;
  // True when the line redirects output to anything but "&1", "&2" or "/dev/null".
  bool writes = false;
};

// The split of a line at `;`, `|`, `||`, `&&` and line feeds, or none when the line is
// unanalysable: empty, an unbalanced quote, a trailing backslash, a lone `&`, `(`, `)`, `<`,
// a backquote, `$(`, or a command that starts with a shell keyword, an assignment or `$`.
std::optional<Parts> parts(std::string_view line);

// True when every simple command only reads (the read-only command table, read-only git
// subcommands; no `sed -i`, no `find -delete`/`-exec`) and nothing is redirected to a file.
bool reads(std::string_view line);

// True when every simple command is one of the few network or input-only forms that do no
// harm outside the sandbox: `git fetch` with plain arguments whose first word that is not an
// option (the repository) is one of `remotes`, the remotes the project's own git
// configuration defines (a path or a URL there could name a repository a command made),
// read-only `gh` subcommands, `gh auth status`, `head`/`tail` on standard input.
bool harmless_outside(std::string_view line, const std::vector<std::string>& remotes = {});

// True when some `git pull`/`git fetch` of the line names the repository to fetch from: only
// then does `harmless_outside` need the remotes.
bool names_repository(std::string_view line);

// True when the line deletes or discards data: recursive or pattern `rm` outside the usual
// build folders, `find -delete`, `shred`, destructive `git` subcommands. Works on the raw
// line, so unanalysable lines are judged too.
bool wipes(std::string_view line);

// True when some simple command downloads packages (npm install, cargo build, npx, …).
bool fetches(std::string_view line);

// The names under which the line can be allowed for a whole project ("npm test",
// "git push --force", …), in order and without repeats; none when the line is unanalysable,
// changes folder, or has a command without a naming rule. Read-only commands add no name;
// none is also given when every command is read-only.
std::optional<std::vector<std::string>> names(std::string_view line);

// One simple command as a line: each word single-quoted (a quote inside as '\''), joined by
// single spaces; an empty word is ''.
std::string quote(const std::vector<std::string>& words);

}  // namespace tovo::command
