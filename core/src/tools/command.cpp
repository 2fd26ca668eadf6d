/*
 * Judges a shell command line from its text alone, without running it: whether it only reads, is
 * harmless outside the sandbox, fetches, wipes files, or which permission names it needs. Two
 * parsers feed the answers. Splitter, reached through parts, is strict and yields nothing for a
 * line it cannot analyse; reads, harmless_outside, names_repository, fetches and names build on it
 * and hand each command's words to a classifier by first word. wipes uses the loose segments
 * instead, which accepts any line and ignores quoting. Apart from constant tables and a locale
 * created once, no state outlives a call.
 */
#include "tools/command.h"

#include <algorithm>
#include <array>
#include <locale.h>
#include <wctype.h>

#include <fmt/format.h>

#include "base/lib.h"

namespace tovo::command {

namespace {

// ---- characters ----

using Char = Utf8Char;

Char decode(std::string_view s, size_t i) { return utf8_at(s, i); }

// The Unicode White_Space property.
bool space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Letters and digits of any alphabet. The C.UTF-8 locale's classes follow Unicode; without
// that locale only ASCII letters and digits count, which refuses more, never less.
bool alnum(char32_t c) {
  // ASCII is settled before the locale is touched, so command and option names are judged alike on
  // every machine.
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Created on the first non-ASCII character and kept for the life of the process; newlocale gives
  // 0 when the locale is not installed, which the next line turns into false.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  // 0xFFFD is Unicode's replacement character, so it never passes as a letter, whatever the locale
  // says.
  return utf8 != locale_t(0) && c != 0xFFFD && iswalnum_l(static_cast<wint_t>(c), utf8);
}

bool ascii_digits(std::string_view w) {
  // The emptiness test matters because all_of is true on an empty range, and an empty word is not
  // a number.
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// substr stops at the end of s, so a text shorter than the prefix simply compares unequal.
bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

template <size_t N>
bool among(std::string_view w, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// Every character of w passes ok(c).
template <class F>
bool all_chars(std::string_view w, F ok) {
  // Steps by whole characters, not bytes. An empty word passes, so callers that need a non-empty
  // one test for it first.
  for (size_t i = 0; i < w.size();) {
    auto ch = decode(w, i);
    if (!ok(ch.c)) return false;
    i += ch.len;
  }
  return true;
}

// A non-empty word of ASCII letters, digits and - _ : . @ / that does not begin with -.
bool plain_name(std::string_view w) {
  return !w.empty() && w[0] != '-' && all_chars(w, [](char32_t c) {
           return c < 0x80 && (alnum(c) || c == '-' || c == '_' || c == ':' || c == '.' ||
                               c == '@' || c == '/');
         });
}

// A non-empty word of letters or digits of any alphabet and _ . / @ , = # -.
bool safe_argument(std::string_view w) {
  // Unlike plain_name this lets a leading - through, so options pass. Spaces, quotes, colons, $
  // and * do not.
  return !w.empty() && all_chars(w, [](char32_t c) {
           return alnum(c) || c == '_' || c == '.' || c == '/' || c == '@' || c == ',' ||
                  c == '=' || c == '#' || c == '-';
         });
}

// Returns a view into s, so the result is valid only as long as the text behind s. For "  ls -l "
// a stops at 2 and b at 7, which gives "ls -l".
std::string_view trim(std::string_view s) {
  size_t a = 0;
  while (a < s.size()) {
    auto ch = decode(s, a);
    if (!space(ch.c)) break;
    a += ch.len;
  }
  size_t b = a;  // end of the last non-space character seen
  for (size_t i = a; i < s.size();) {
    auto ch = decode(s, i);
    i += ch.len;
    if (!space(ch.c)) b = i;
  }
  return s.substr(a, b - a);
}

// ---- tables ----

constexpr std::array<std::string_view, 47> read_only_commands = {
    "ls",   "cat",   "head",  "tail",  "grep",  "egrep",    "fgrep",   "rg",       "find",     "fd",
    "wc",   "pwd",   "cd",    "echo",  "printf", "stat",    "file",    "du",       "df",       "tree",
    "sort", "uniq",  "cut",   "tr",    "sed",   "awk",      "jq",      "diff",     "cmp",      "which",
    "type", "date",  "true",  "false", "test",  "[",        "basename", "dirname", "realpath", "readlink",
    "shasum", "md5", "nl",    "column", "less", "uname",    "plutil"};

// Shared by two callers that must agree: reads_command counts these as reading, and git_name gives
// them an empty name, which asks for no permission.
constexpr std::array<std::string_view, 12> read_only_git = {
    "log", "diff", "show", "grep", "blame", "status", "ls-tree", "ls-files", "rev-list",
    "describe", "shortlog", "rev-parse"};

// Compared with a command's first word only, where these words change what the rest of the line
// means or load other code. `echo if` is not affected.
constexpr std::array<std::string_view, 14> shell_words = {
    "{", "}", "!", ".", "if", "[[", "for", "case", "eval", "while", "until", "select", "source",
    "function"};

// ---- splitting ----

class Splitter {
 public:
  // Keeps a view, not a copy, so the line must outlive run. The words in Parts are copies and may
  // outlive it.
  explicit Splitter(std::string_view line) : s_(line) {}

  // Call once: the result is moved out. None means the line has a piece that cannot be analysed,
  // holds no command, or has a command whose first word hides what would run.
  std::optional<Parts> run() {
    while (i_ < s_.size())
      if (!step()) return std::nullopt;
    // The last command has no separator after it, so it is closed here.
    end_command();
    if (out_.commands.empty()) return std::nullopt;
    for (auto& cmd : out_.commands) {
      // front() is valid because end_command stores only non-empty word lists; the word itself may
      // still be empty, as from ''.
      const std::string& w = cmd.front();
      // Refuses `FOO=1 ls`, whose first word is an assignment, and `$X a`, whose program is known
      // only when the shell runs it. Quotes are gone by now, so a quoted 'if' is refused too.
      if (among(w, shell_words) || contains(w, "=") || starts(w, "$")) return std::nullopt;
    }
    return std::move(out_);
  }

 private:
  // Reads one piece of the line outside quotes; false when the line is unanalysable.
  bool step() {
    // Each successful step moves i_ forward, which is what ends the loop in run.
    char c = s_[i_];
    switch (c) {
      case '\n':
      case ';':
        ++i_;
        end_command();
        return true;
      case '|':
        ++i_;
        // A pipe and || both just end the command: the callers judge each command alike, whether
        // or not it would be reached.
        if (i_ < s_.size() && s_[i_] == '|') ++i_;
        end_command();
        return true;
      case '&':
        // The & of 2>&1 does not get here, because redirection consumes it.
        if (i_ + 1 >= s_.size() || s_[i_ + 1] != '&') return false;  // background job
        i_ += 2;
        end_command();
        return true;
      case '(':
      case ')':
      case '<':
      case '`':
        return false;
      case '\'':
        return single_quoted();
      case '"':
        return double_quoted();
      case '\\':
        // A backslash with nothing after it would continue on a line that is not there.
        if (i_ + 1 >= s_.size()) return false;
        ++i_;
        take_char();
        return true;
      case '$':
        // Command substitution would run a command these checks cannot see. Any other $ stays in
        // the word, so later checks can find it.
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '(') return false;
        word_ += '$';
        ++i_;
        return true;
      case '>':
        ++i_;
        redirection();
        return true;
      default:
        break;
    }
    auto ch = decode(s_, i_);
    if (space(ch.c)) {
      i_ += ch.len;
      end_word();
    } else {
      take_char();
    }
    return true;
  }

  bool single_quoted() {
    // Set even when nothing stands between the quotes, so that end_word keeps '' as an empty word.
    quoted_ = true;
    auto close = s_.find('\'', i_ + 1);
    if (close == std::string_view::npos) return false;
    // Nothing is special inside single quotes, not even a backslash, so the text is copied as it
    // stands up to the next quote.
    word_.append(s_.substr(i_ + 1, close - i_ - 1));
    i_ = close + 1;
    return true;
  }

  bool double_quoted() {
    quoted_ = true;
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      // A shell still runs substitutions inside double quotes, so a backquote, and $( below, end
      // the analysis here as they do outside.
      if (c == '`') return false;
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        ++i_;
        take_char();
        continue;
      }
      if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '(') return false;
      take_char();
    }
    return false;  // no closing quote
  }

  // After `>`: the target never becomes a word; anything but the harmless targets marks a
  // write. A descriptor number written before `>` (the 2 of 2>) is no word either.
  void redirection() {
    // Starts just after the `>`. For `ls 2>&1` the word is "2", this loop puts & in target and the
    // next adds 1: "&1" is no write and the 2 is dropped. For `ls >> out.txt` the second > is
    // skipped, the target is "out.txt" and writes is set. Quotes in a target are not read, so `>
    // "/dev/null"` counts as a write.
    std::string target;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '&') {
        target += '&';
        ++i_;
      } else if (c == '>' || (c == ' ' && target.empty())) {
        ++i_;
      } else {
        break;
      }
    }
    while (i_ < s_.size()) {
      auto ch = decode(s_, i_);
      // The character that ends the target is left unread, so step still sees the separator or
      // refuses a parenthesis.
      if (space(ch.c) || contains("&();<>|", std::string_view(&s_[i_], 1))) break;
      target.append(s_.substr(i_, ch.len));
      i_ += ch.len;
    }
    // Only digits that touch the > are a descriptor. In `echo 2 > x` the space has already closed
    // the word 2, which stays an argument.
    if (ascii_digits(word_)) word_.clear();
    end_word();
    if (target != "&1" && target != "&2" && target != "/dev/null") out_.writes = true;
  }

  void take_char() {
    auto ch = decode(s_, i_);
    word_.append(s_.substr(i_, ch.len));
    i_ += ch.len;
  }

  void end_word() {
    // The quoted_ flag tells '' from no word at all: without it an empty argument would vanish and
    // the words after it would shift.
    if (!word_.empty() || quoted_) words_.push_back(std::move(word_));
    // A moved-from string has no promised content, so it is cleared before the next word begins.
    word_.clear();
    quoted_ = false;
  }

  void end_command() {
    end_word();
    // Empty commands, as after a closing ; or between two newlines, leave nothing behind.
    if (!words_.empty()) out_.commands.push_back(std::move(words_));
    words_.clear();
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string word_;
  bool quoted_ = false;
  std::vector<std::string> words_;
  Parts out_;
};

// ---- read-only commands ----

bool reads_command(const std::vector<std::string>& w) {
  // The subcommand is the second word, or the fourth in `git -C dir status`. When neither form
  // fits, sub stays null and the read-only list, which has no git, answers false.
  if (w[0] == "git") {
    const std::string* sub = nullptr;
    if (w.size() >= 2 && w[1] != "-C") sub = &w[1];
    if (w.size() >= 4 && w[1] == "-C") sub = &w[3];
    if (sub) return among(*sub, read_only_git);
  }
  if (!among(w[0], read_only_commands)) return false;
  if (w[0] == "sed")
    return std::none_of(w.begin(), w.end(), [](auto& x) { return x.size() >= 2 && starts(x, "-i"); });
  if (w[0] == "find")
    return std::none_of(w.begin(), w.end(), [](auto& x) { return x == "-delete" || starts(x, "-exec"); });
  return true;
}

// ---- harmless outside ----

// The first word that is not an option names the repository to fetch from. Only a remote
// the project's configuration defines is harmless: git takes any other word for a path or
// a URL when one exists by that name, and a repository a command made in the project would
// then run its configuration and programs here, outside every sandbox.
bool harmless_git_sync(const std::vector<std::string>& w, const std::vector<std::string>& remotes) {
  static constexpr std::array<std::string_view, 9> options = {
      "-p", "-q", "--all", "--tags", "--prune", "--quiet", "--rebase", "--ff-only", "--no-rebase"};
  bool named = false;
  // Starts past `git fetch`. With origin as the one remote, `git fetch origin main` passes: origin
  // is looked up, and main, coming later, needs only the allowed characters. A bare `git fetch`
  // passes as well, even with no remotes.
  for (size_t k = 2; k < w.size(); ++k) {
    const auto& x = w[k];
    // Options must match the list exactly; any other word with a leading - is refused on the next
    // line.
    if (x.empty() || among(x, options)) continue;
    if (x[0] == '-' || x[0] == '.' || x[0] == '/') return false;
    // Leaving out the colon rejects URLs, host:path addresses and refspecs such as a:b.
    if (!all_chars(x, [](char32_t c) { return alnum(c) || c == '_' || c == '.' || c == '/' || c == '-'; }))
      return false;
    if (!named && std::find(remotes.begin(), remotes.end(), x) == remotes.end()) return false;
    named = true;
  }
  return true;
}

bool harmless_command(const std::vector<std::string>& w, const std::vector<std::string>& remotes) {
  // A pull writes the work tree: only its fetch is harmless (see mode::split_pull).
  if (w[0] == "git" && w.size() >= 2 && w[1] == "fetch") return harmless_git_sync(w, remotes);
  if (w[0] == "gh") {
    // The exact word count refuses any further option to `gh auth status`.
    if (w.size() == 3 && w[1] == "auth" && w[2] == "status") return true;
    static constexpr std::array<std::string_view, 5> groups = {"pr", "run", "repo", "issue", "release"};
    static constexpr std::array<std::string_view, 5> verbs = {"view", "list", "diff", "status", "checks"};
    if (w.size() < 3 || !among(w[1], groups) || !among(w[2], verbs)) return false;
    // The size check above makes begin() + 3 valid; with exactly three words the range is empty
    // and the command passes.
    return std::all_of(w.begin() + 3, w.end(),
                       [](auto& x) { return safe_argument(x) && x != "-w" && x != "--web"; });
  }
  if (w[0] == "head" || w[0] == "tail")
    return std::all_of(w.begin() + 1, w.end(), [](auto& x) {
      // `head -n 20` passes and `head notes.txt` does not, so the two serve to shorten another
      // command's output.
      return x.empty() || (x[0] == '-' && safe_argument(x)) || ascii_digits(x);
    });
  return false;
}

// ---- wiping ----

// The raw line's segments and their words, quotes and backslashes at each word's ends
// removed.
std::vector<std::vector<std::string>> segments(std::string_view line) {
  // Never refuses a line and splits even inside quotes, so it finds more than a shell would run:
  // `echo "a; rm -rf b"` gives the segments echo, a and rm, -rf, b, and wipes reports the second.
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> seg;
  std::string word;
  bool in_word = false;
  auto end_word = [&] {
    if (in_word) {
      auto a = word.find_first_not_of("\"'\\");
      auto b = word.find_last_not_of("\"'\\");
      // Only the ends are stripped: "rm" in quotes becomes rm. A word made of quotes alone is kept
      // as an empty one.
      seg.push_back(a == std::string::npos ? std::string() : word.substr(a, b - a + 1));
    }
    word.clear();
    in_word = false;
  };
  auto end_segment = [&] {
    end_word();
    // Only non-empty segments are stored, which may_assign_tmpdir relies on when it calls front().
    if (!seg.empty()) out.push_back(std::move(seg));
    seg.clear();
  };
  for (size_t i = 0; i < line.size();) {
    auto ch = decode(line, i);
    if (contains("()\n&;|`", std::string_view(&line[i], 1)) && ch.len == 1) {
      end_segment();
    } else if (space(ch.c)) {
      end_word();
    } else {
      word.append(line.substr(i, ch.len));
      in_word = true;
    }
    i += ch.len;
  }
  end_segment();
  return out;
}

// Lets /bin/rm match rm. A word that ends in a slash gives an empty name, so build_operand strips
// closing slashes first.
std::string_view base_name(std::string_view w) {
  auto slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

// Whether the line may give TMPDIR another value before an `rm` reads it: it names TMPDIR
// other than as $TMPDIR (an assignment, export, unset, read, ${TMPDIR:=…}, also when split
// by quotes), or it can set a variable under a computed name: a builtin that takes a
// variable name, sourcing a file, or an arithmetic context ((( )), $[ ], [[ ]], subscripts).
bool may_assign_tmpdir(std::string_view line) {
  // Quotes and backslashes are dropped so that a name split as TMP"DIR" is still found.
  std::string bare;
  for (char c : line)
    if (c != '"' && c != '\'' && c != '\\') bare += c;
  // Judged by the one character before the name: `$TMPDIR/a` is a plain use, while `TMPDIR=/x`,
  // `${TMPDIR}` and `MYTMPDIR` each count as a possible assignment.
  for (auto at = bare.find("TMPDIR"); at != std::string::npos; at = bare.find("TMPDIR", at + 1))
    if (at == 0 || bare[at - 1] != '$') return true;
  // Any [ in the line counts, a glob such as [ab] included. The cost is only that operands under
  // $TMPDIR lose their exemption.
  if (contains(line, "((") || contains(line, "[")) return true;
  static constexpr std::array<std::string_view, 16> setters = {
      "export", "declare", "typeset", "readonly", "local",  "read", "readarray", "mapfile",
      "getopts", "printf", "unset",  "eval",     "source", "let",  "wait",      "trap"};
  // The setters are looked for at any position, not just first, so `echo read` counts too.
  for (auto& seg : segments(line)) {
    if (seg.front() == ".") return true;
    for (auto& w : seg)
      if (among(base_name(w), setters)) return true;
  }
  return false;
}

// An rm operand inside the sandbox's own temporary folder. The rest after "$TMPDIR/" must
// not climb out or expand to something else: no "..", no further expansion, quoting or
// braces that could spell ".." after the shell has read it.
bool temp_operand(std::string_view w, bool tmpdir_assigned) {
  // The exemption rests on TMPDIR keeping the value the sandbox gave it, so it falls away for the
  // whole line once the variable may have changed.
  if (!starts(w, "$TMPDIR/") || tmpdir_assigned) return false;
  auto rest = w.substr(8);
  return !contains(rest, "..") && rest.find_first_of("$\\'\"{}[]") == std::string_view::npos;
}

bool build_operand(std::string_view w) {
  static constexpr std::array<std::string_view, 14> build_dirs = {
      "out",      "dist",     "build",         "target",       ".next",      ".nuxt",
      ".vite",    ".turbo",   ".cache",        "coverage",     "__pycache__", "DerivedData",
      "node_modules", ".pytest_cache"};
  // The last component says nothing about the target if the path can climb or expand, so those
  // forms are refused before `packages/app/dist/` is reduced to dist.
  if (contains(w, "..") || w.find_first_of("$*?") != std::string_view::npos) return false;
  while (!w.empty() && w.back() == '/') w.remove_suffix(1);
  return among(base_name(w), build_dirs);
}

// When the segment has an rm, that branch alone decides; the find, shred and git rules below are
// reached only without one.
bool segment_wipes(const std::vector<std::string>& seg, bool tmpdir_assigned) {
  auto has_base = [&](std::string_view name) {
    return std::any_of(seg.begin(), seg.end(), [&](auto& w) { return base_name(w) == name; });
  };
  auto has = [&](std::string_view word) { return std::find(seg.begin(), seg.end(), word) != seg.end(); };

  auto rm = std::find_if(seg.begin(), seg.end(), [](auto& w) { return base_name(w) == "rm"; });
  if (rm != seg.end()) {
    // Here the names to remove come from find or from input, so the operands in the text cannot
    // clear the command.
    if (has_base("find") || has_base("xargs")) return true;
    bool pattern = false, all_safe = true, any_operand = false;
    for (auto it = rm + 1; it != seg.end(); ++it) {
      const auto& w = *it;
      if (!w.empty() && w[0] == '-') {
        // Long options are kept out of the letter search because --force contains an r without
        // being recursive.
        if (w == "--recursive" || (!starts(w, "--") && w.find_first_of("rR") != std::string::npos))
          pattern = true;
      } else {
        any_operand = true;
        if (w.find_first_of("$*?") != std::string::npos) pattern = true;
        if (!temp_operand(w, tmpdir_assigned) && !build_operand(w)) all_safe = false;
      }
    }
    // An rm counts when it is recursive or expands something, and not every operand is exempt. `rm
    // a.txt` is no wipe (pattern is false), nor is `rm -rf dist`; `rm -rf dist src` is, because of
    // src, and so is `rm -rf` with no operand.
    return pattern && (!any_operand || !all_safe);
  }

  if (has_base("find") && has("-delete")) return true;
  if (has_base("shred")) return true;
  auto git = std::find_if(seg.begin(), seg.end(), [](auto& w) { return base_name(w) == "git"; });
  if (git == seg.end() || git + 1 == seg.end()) return false;
  std::vector<std::string> after(git + 1, seg.end());
  // Looks at any position after git, so `git -C dir reset --hard` is found. The price is that `git
  // checkout clean` also counts, for the word clean.
  auto in = [&](std::string_view x) { return std::find(after.begin(), after.end(), x) != after.end(); };
  return (in("reset") && in("--hard")) || in("clean") || (in("restore") && !in("--staged")) ||
         (in("checkout") && (in("--") || in(".") || in("-f") || in("--force"))) ||
         (in("stash") && (in("drop") || in("clear"))) || (in("branch") && in("-D")) ||
         in("filter-branch");
}

// ---- fetching ----

bool fetches_command(const std::vector<std::string>& w) {
  // Stays empty when there are only options or no arguments; yarn below depends on that.
  std::string_view verb;
  for (size_t k = 1; k < w.size(); ++k)
    if (w[k].empty() || w[k][0] != '-') {
      verb = w[k];
      break;
    }
  const auto& cmd = w[0];
  using L = std::array<std::string_view, 9>;
  auto is = [&](std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), verb) != list.end();
  };
  // The npm and cargo lists fill the nine places of L exactly. With fewer names the spare places
  // would be empty views and would match the empty verb of a bare `npm`.
  if (cmd == "npm") return among(verb, L{"i", "ci", "add", "view", "info", "audit", "update", "install", "outdated"});
  if (cmd == "bun" || cmd == "pnpm") return is({"i", "add", "update", "install", "outdated"});
  if (cmd == "npx" || cmd == "bunx" || cmd == "pnpx") return true;
  if (cmd == "pip" || cmd == "pip3") return is({"install", "download"});
  // A bare `yarn` installs, so an empty verb counts here.
  if (cmd == "yarn") return verb.empty() || is({"add", "install", "upgrade"});
  // Building, checking and testing count as well, because cargo downloads missing dependencies
  // first.
  if (cmd == "cargo") return among(verb, L{"add", "run", "test", "fetch", "build", "check", "update", "clippy", "search"});
  if (cmd == "uv") return is({"add", "pip", "sync", "lock"});
  if (cmd == "go") return is({"get", "mod", "test", "build"});
  return false;
}

// ---- names ----

// The project permission name of one command that is not read-only; none refuses the line.
std::optional<std::string> git_name(const std::vector<std::string>& w) {
  // An option before the subcommand, as in `git -C dir push`, fails plain_name and so gets no
  // name.
  if (w.size() < 2 || !plain_name(w[1])) return std::nullopt;
  const auto& sub = w[1];
  // An empty name differs from none: the command is allowed without asking, and names leaves it
  // out of its list.
  if (among(sub, read_only_git)) return std::string();
  static constexpr std::array<std::string_view, 5> refused = {"filter-branch", "submodule", "config",
                                                               "bisect", "rebase"};
  if (among(sub, refused)) return std::nullopt;
  bool forced = false;
  for (size_t k = 2; k < w.size(); ++k) {
    const auto& x = w[k];
    // Options such as --upload-pack and --exec, and addresses of the form helper::address, name a
    // program for git to run, which the permission's name would not show.
    if (contains(x, "-pack") || contains(x, "::") || starts(x, "--exec")) return std::nullopt;
    // Covers the ways to overwrite or delete: --force and --force-with-lease, a +main or :main
    // refspec, and f or d among short options. `git push -f origin main` is named "git push
    // --force", so a permission for "git push" does not cover it.
    if ((x.size() >= 7 && starts(x, "--force")) || x == "--delete" || x == "--mirror" ||
        starts(x, "+") || starts(x, ":") ||
        (starts(x, "-") && !starts(x, "--") && x.find_first_of("fd") != std::string::npos))
      forced = true;
  }
  return fmt::format("git {}{}", sub, forced ? " --force" : "");
}

// Returns the name a permission is stored under, cut to the words that decide what runs; none
// refuses the whole line in names. The views w2 and w3 point into w.
std::optional<std::string> command_name(const std::vector<std::string>& w) {
  const auto& cmd = w[0];
  auto w2 = w.size() >= 2 ? std::optional<std::string_view>(w[1]) : std::nullopt;
  auto w3 = w.size() >= 3 ? std::optional<std::string_view>(w[2]) : std::nullopt;
  auto is = [&](std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), cmd) != list.end();
  };

  // These get one permission for the tool, whatever its arguments.
  if (is({"pod", "tsc", "xcodebuild", "playwright", "vercel", "eslint", "vitest", "pytest", "vite",
          "jest", "fastlane", "wrangler", "prettier"}))
    return cmd;
  if (is({"gh", "glab", "flutter", "dart", "brew", "supabase"})) {
    if (!w2 || !plain_name(*w2)) return std::nullopt;
    auto third = w3 && plain_name(*w3) ? *w3 : std::string_view();
    // `gh pr view 12` becomes "gh pr view". When the third word is missing or not plain, the
    // format leaves a space at the end, which the loop below removes.
    auto name = fmt::format("{} {} {}", cmd, *w2, third);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
  }
  if (is({"pip", "pip3", "npx", "kubectl", "cargo", "swift", "go", "docker", "make"})) {
    if (!w2 || !plain_name(*w2)) return std::nullopt;
    if ((cmd == "docker" || cmd == "kubectl") && (*w2 == "compose" || *w2 == "exec" || *w2 == "run"))
      return std::nullopt;
    return fmt::format("{} {}", cmd, *w2);
  }
  if (is({"npm", "bun", "pnpm", "yarn"})) {
    // These subcommands run a program named by a later word, which a name of two words would hide.
    if (!w2 || *w2 == "x" || *w2 == "exec" || *w2 == "dlx") return std::nullopt;
    if (*w2 == "run") {
      if (!w3 || !plain_name(*w3)) return std::nullopt;
      return fmt::format("{} run {}", cmd, *w3);
    }
    if (!plain_name(*w2)) return std::nullopt;
    return fmt::format("{} {}", cmd, *w2);
  }
  if (is({"sh", "zsh", "bash", "python", "python3", "node", "deno", "ruby"})) {
    // The second word must look like a script's path: `python3 tools/gen.py` is named in full,
    // while `bash -c ...`, code on standard input and `deno run` are refused.
    if (!w2 || starts(*w2, "-") || w2->find_first_of("./") == std::string_view::npos || contains(*w2, "$"))
      return std::nullopt;
    return fmt::format("{} {}", cmd, *w2);
  }
  if (cmd == "git") return git_name(w);
  if (cmd == "open") {
    for (size_t k = 1; k < w.size(); ++k) {
      const auto& x = w[k];
      // A word passes as a known option, a web address, or the value after -a or -b, so `open
      // notes.txt` is refused. k starts at 1, which keeps w[k - 1] in range.
      bool ok = x == "-a" || x == "-b" || x == "-g" || starts(x, "http://") || starts(x, "https://") ||
                w[k - 1] == "-a" || w[k - 1] == "-b";
      if (!ok) return std::nullopt;
    }
    return "open";
  }
  return std::nullopt;
}

}  // namespace

std::optional<Parts> parts(std::string_view line) { return Splitter(trim(line)).run(); }

bool reads(std::string_view line) {
  auto p = parts(line);
  if (!p || p->writes) return false;
  // parts never returns an empty command list, so all_of cannot pass on a blank line.
  return std::all_of(p->commands.begin(), p->commands.end(), reads_command);
}

bool harmless_outside(std::string_view line, const std::vector<std::string>& remotes) {
  auto p = parts(line);
  if (!p || p->writes) return false;
  // One command outside the list spoils the line: `git fetch origin | tail -n 5` passes when
  // origin is a remote, but not with `| cat`.
  return std::all_of(p->commands.begin(), p->commands.end(),
                     [&](auto& w) { return harmless_command(w, remotes); });
}

bool names_repository(std::string_view line) {
  auto p = parts(line);
  // False also covers a line that cannot be analysed, so it does not prove that no repository is
  // named.
  if (!p) return false;
  return std::any_of(p->commands.begin(), p->commands.end(), [](auto& w) {
    return w[0] == "git" && w.size() >= 3 && (w[1] == "pull" || w[1] == "fetch") &&
           std::any_of(w.begin() + 2, w.end(), [](auto& x) { return !x.empty() && x[0] != '-'; });
  });
}

bool wipes(std::string_view line) {
  // Worked out once for the whole line, since an assignment in one segment reaches an rm in a
  // later one.
  bool assigned = may_assign_tmpdir(line);
  auto segs = segments(line);
  return std::any_of(segs.begin(), segs.end(), [&](auto& seg) { return segment_wipes(seg, assigned); });
}

bool fetches(std::string_view line) {
  auto p = parts(line);
  // As in names_repository, false here can also mean that the line could not be analysed.
  if (!p) return false;
  return std::any_of(p->commands.begin(), p->commands.end(), fetches_command);
}

std::optional<std::vector<std::string>> names(std::string_view line) {
  auto p = parts(line);
  if (!p) return std::nullopt;
  std::vector<std::string> out;
  for (auto& w : p->commands) {
    // Must come before the next test: cd is in the read-only list and would be skipped there.
    if (w[0] == "cd") return std::nullopt;
    // The words are quoted again so that one holding a ; or a space is read back as the same
    // single word. A listed command that fails reads, such as `find . -delete`, goes on to
    // command_name, which has no name for it and refuses the line.
    if (among(w[0], read_only_commands) && reads(quote(w))) continue;
    auto name = command_name(w);
    if (!name) return std::nullopt;
    // Names keep the order of the line, each once: `npm test && npm test` asks for "npm test" a
    // single time.
    if (!name->empty() && std::find(out.begin(), out.end(), *name) == out.end()) out.push_back(*name);
  }
  // A line of read-only commands alone also gives none, so a caller cannot tell it from a refused
  // line here and should ask reads.
  if (out.empty()) return std::nullopt;
  return out;
}

// Splitter reads the result back as the same words; an empty word becomes '' and so is not lost.
std::string quote(const std::vector<std::string>& words) {
  std::string out;
  for (size_t k = 0; k < words.size(); ++k) {
    if (k) out += ' ';
    out += '\'';
    for (char c : words[k]) {
      // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped
      // quote added and the text opened again: it's becomes 'it'\''s'.
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    out += '\'';
  }
  return out;
}

}  // namespace tovo::command
