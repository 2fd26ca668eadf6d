#include "platform/secrets_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/lib.h"

namespace tovo::sandbox {

namespace fs = std::filesystem;

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(name[i]) != prefix[i]) return false;
  return true;
}

bool ends_with(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && starts_with(name.substr(name.size() - suffix.size()), suffix);
}

// Changes that can bring a new name into a watched folder, and the folder's own end.
constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
// More folders than this left unreached are hidden through their ancestors: every hidden
// place is a mount, and thousands of mounts slow every command.
constexpr size_t kMaxUnreached = 64;
// At most this many folders outside the home folder are walked because a link in it leads
// there.
constexpr size_t kMaxLinked = 32;

std::string join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

bool inside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (folder.back() == '/' || path[folder.size()] == '/');
}

}  // namespace

bool secret_folder(std::string_view name) {
  static constexpr std::array<std::string_view, 7> folders = {".ssh",    ".gnupg",  ".aws",     ".azure",
                                                              ".kube",   ".docker", "keychains"};
  for (auto f : folders)
    if (name.size() == f.size() && starts_with(name, f)) return true;
  return false;
}

bool secret_file(std::string_view name) {
  static constexpr std::array<std::string_view, 9> prefixes = {
      ".env", ".netrc", ".npmrc", ".pypirc", ".git-credentials", ".figma-token", ".claude.json", "id_rsa",
      "id_ed25519"};
  static constexpr std::array<std::string_view, 3> suffixes = {".pem", ".p12", ".pfx"};
  for (auto p : prefixes)
    if (starts_with(name, p)) return true;
  for (auto s : suffixes)
    if (ends_with(name, s)) return true;
  return false;
}

bool secret_name(std::string_view name) { return secret_folder(name) || secret_file(name); }

struct SecretWalk::State {
  std::string home;
  std::unordered_set<std::string> skip;
  std::vector<std::string> starts;  // the home folder first, then the scope's, then linked ones
  size_t fixed_starts = 0;          // how many starts the scope gave
  std::set<std::string> linked;     // folders outside home walked because a link leads there
  bool begun = false;
  UniqueFd inotify;  // empty: changes are not followed
  UniqueFd mounts;   // the mount table, which reports a mount or unmount (inotify does not)
  std::unordered_map<int, std::string> watched;  // watch → folder
  std::set<std::string> found;
  std::deque<std::string> pending;  // folders still to read
  std::vector<std::string> blocked;  // folders that could not be read this time

  bool is_start(const std::string& path) const {
    return std::find(starts.begin(), starts.end(), path) != starts.end();
  }

  void restart() {
    inotify.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!mounts) mounts.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    watched.clear();
    found.clear();
    blocked.clear();
    starts.resize(fixed_starts);
    linked.clear();
    pending.assign(starts.begin(), starts.end());
  }

  // A name seen in a folder: a secret is kept (a secret folder is hidden whole, so not
  // read), another folder is read later, and a link (`maybe_link`: the name may be one) to
  // a folder elsewhere has that folder read too.
  void note(const std::string& folder, std::string_view name, bool is_folder, bool maybe_link) {
    auto path = join(folder, name);
    if (skip.count(path)) return;
    if (secret_name(name))
      found.insert(std::move(path));
    else if (is_folder)
      pending.push_back(std::move(path));
    else if (maybe_link)
      follow(path);
  }
  // A link shows what it leads to by a path under the home folder. A key or secret file
  // or folder outside it (by its own name or a key folder on its way) is hidden through the
  // link. A folder outside the home folder is walked as well, and its secrets are hidden
  // where they lie. Only the user's own folders are walked (a link to /etc/ssl must not hide
  // the system's certificates), never one that holds the home folder, and no more than
  // kMaxLinked: past that the link itself is hidden, as a folder not reached is.
  void follow(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec || ::stat(canonical.c_str(), &st) != 0) return;
    auto target = canonical.string();
    // What lies in the home folder is walked there anyway; one that holds it is no secret.
    if (target == home || inside(home, target) || inside(target, home)) return;
    bool secret = std::any_of(canonical.begin(), canonical.end(), [](const fs::path& part) {
      return secret_folder(part.native());
    }) || secret_file(canonical.filename().native());
    if (secret) {
      found.insert(path);
      return;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    if (skip.count(target) || linked.count(target)) return;
    if (linked.size() >= kMaxLinked) {
      found.insert(path);
      return;
    }
    linked.insert(target);
    starts.push_back(target);
    pending.push_back(std::move(target));
  }

  // Takes in the changes since the last call; false when the walk must start over.
  bool drain() {
    // A file system mounted or unmounted anywhere may have changed what lies below the home
    // folder without a single change reported. (Polling the table takes the news in.)
    pollfd table{mounts.get(), POLLPRI, 0};
    if (!mounts || ::poll(&table, 1, 0) != 0) return false;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(inotify.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN;
      if (n == 0) return false;
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) return false;
        auto it = watched.find(e->wd);
        if (it == watched.end()) continue;
        if (e->mask & (IN_IGNORED | IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT)) {
          // Where the walk begins is gone or moved: everything below has other paths now.
          if (is_start(it->second)) return false;
          // A moved folder is read again under its new name, from its new parent's change.
          if (e->mask & IN_MOVE_SELF) inotify_rm_watch(inotify.get(), e->wd);
          watched.erase(it);
          continue;
        }
        if (e->len > 0 && (e->mask & (IN_CREATE | IN_MOVED_TO)))
          note(it->second, std::string_view(e->name), (e->mask & IN_ISDIR) != 0, true);
      }
    }
  }

  // Watches the folder just opened (the very folder, through its descriptor), so that a
  // name added after the listing below is reported.
  void watch(int fd, const std::string& folder) {
    if (!inotify) return;
    auto link = "/proc/self/fd/" + std::to_string(fd);
    int wd = inotify_add_watch(inotify.get(), link.c_str(), kMask);
    if (wd < 0) wd = inotify_add_watch(inotify.get(), folder.c_str(), kMask | IN_DONT_FOLLOW);
    if (wd < 0) {
      inotify.reset();  // out of watches: changes can no longer be followed
      watched.clear();
      return;
    }
    watched[wd] = folder;
  }

  void read_folder(const std::string& folder, size_t& entries) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // Gone or no longer a folder: nothing to hide. Otherwise unreadable: hidden for now.
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) blocked.push_back(folder);
      return;
    }
    watch(fd, folder);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      blocked.push_back(folder);
      return;
    }
    while (auto* e = ::readdir(dir)) {
      ++entries;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_folder = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_folder = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      note(folder, name, is_folder, e->d_type == DT_LNK || e->d_type == DT_UNKNOWN);
    }
    ::closedir(dir);
  }

  void walk(const WalkLimits& limits) {
    // Folders unreadable last time are tried once more, after the others.
    pending.insert(pending.end(), blocked.begin(), blocked.end());
    blocked.clear();
    auto deadline = std::chrono::steady_clock::now() + limits.time;
    size_t entries = 0;
    while (!pending.empty() && entries < limits.entries && std::chrono::steady_clock::now() < deadline) {
      auto folder = std::move(pending.front());
      pending.pop_front();
      read_folder(folder, entries);
    }
  }

  // The unreached folders, few enough to mount: while there are too many, the deepest are
  // replaced by their parents (never climbing to a place the walk begins at).
  std::vector<std::string> unreached() const {
    std::vector<std::string> out(pending.begin(), pending.end());
    out.insert(out.end(), blocked.begin(), blocked.end());
    auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
    for (;;) {
      // Sorted with '/' below every other byte, a folder comes right before what lies in it.
      std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
          auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
          return rank(x) < rank(y);
        });
      });
      out.erase(std::unique(out.begin(), out.end()), out.end());
      std::vector<std::string> outer;
      for (auto& p : out)
        if (outer.empty() || !inside(p, outer.back())) outer.push_back(p);
      out = std::move(outer);
      if (out.size() <= kMaxUnreached) break;
      long deepest = 0;
      for (auto& p : out)
        if (!is_start(p) && !is_start(parent_of(p))) deepest = std::max(deepest, depth(p));
      if (deepest == 0) break;
      for (auto& p : out)
        if (depth(p) == deepest && !is_start(p) && !is_start(parent_of(p))) p = parent_of(p);
    }
    return out;
  }
};

SecretWalk::SecretWalk(WalkScope scope) : state_(std::make_unique<State>()) {
  state_->home = scope.home.string();
  state_->starts.push_back(state_->home);
  for (auto& s : scope.starts)
    if (inside(s.string(), state_->home)) state_->starts.push_back(s.string());
  state_->fixed_starts = state_->starts.size();
  for (auto& s : scope.skip) state_->skip.insert(s.string());
}

SecretWalk::~SecretWalk() = default;

bool SecretWalk::watching() const { return static_cast<bool>(state_->inotify); }

std::vector<fs::path> SecretWalk::hidden(const WalkLimits& limits) {
  auto& s = *state_;
  if (!s.begun || !s.inotify || !s.drain()) s.restart();
  s.begun = true;
  s.walk(limits);
  std::vector<fs::path> out;
  for (auto it = s.found.begin(); it != s.found.end();) {
    struct stat st {};
    if (::lstat(it->c_str(), &st) != 0 && errno == ENOENT) {
      it = s.found.erase(it);  // removed since: nothing to hide
      continue;
    }
    out.emplace_back(*it);
    ++it;
  }
  for (auto& u : s.unreached()) out.emplace_back(u);
  return out;
}

std::vector<fs::path> home_secrets(const WalkScope& scope, const WalkLimits& limits) {
  if (scope.home.empty()) return {};
  std::string key = scope.home.string();
  for (auto* list : {&scope.skip, &scope.starts}) {
    std::vector<std::string> parts;
    for (auto& p : *list) parts.push_back(p.string());
    std::sort(parts.begin(), parts.end());
    key += '\1';
    for (auto& p : parts) key += '\0' + p;
  }

  // A few scopes are kept (each project's folders make one); the least recently used goes.
  constexpr size_t kKept = 4;
  static std::mutex mutex;
  static std::list<std::pair<std::string, std::unique_ptr<SecretWalk>>> walks;
  std::lock_guard lock(mutex);
  auto it = std::find_if(walks.begin(), walks.end(), [&](auto& w) { return w.first == key; });
  if (it == walks.end()) {
    walks.emplace_front(key, std::make_unique<SecretWalk>(scope));
    if (walks.size() > kKept) walks.pop_back();
  } else {
    walks.splice(walks.begin(), walks, it);
  }
  return walks.front().second->hidden(limits);
}

}  // namespace tovo::sandbox
