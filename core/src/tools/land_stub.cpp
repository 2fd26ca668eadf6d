// A stand-in for the landing until its own module is merged: it makes the layers and applies
// an upper folder by plain renames and removals, keeping back only the protected names of the
// roots and what git's own commands never write in `.git`. Removed once tools/land.cpp lands.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/lib.h"
#include "tools/land.h"
#include "tools/mode.h"

namespace tovo::land {

namespace fs = std::filesystem;

Layers::Layers(const fs::path& data, const std::vector<fs::path>& folders) {
  folder_ = data / "cages" / new_id();
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) throw Error("Слои песочницы не созданы", ec.message());
  fs::permissions(folder_, fs::perms::owner_all, ec);
  for (size_t i = 0; i < folders.size(); ++i) {
    // The index names the layer's folder, so folders[0] gets <id>/0/upper and <id>/0/work, and two
    // folders with the same last name cannot collide.
    auto n = folder_ / std::to_string(i);
    fs::create_directories(n / "upper", ec);
    if (!ec) fs::create_directories(n / "work", ec);
    if (ec) throw Error("Слои песочницы не созданы", ec.message());
    layers_.push_back({folders[i], n / "upper", n / "work"});
  }
}

Layers::~Layers() {
  std::error_code ec;
  // The overlay's work folder holds a folder only its mounter may enter.
  for (auto& l : layers_) fs::permissions(l.work / "work", fs::perms::owner_all, ec);
  // With the error_code overload a failed removal does not throw out of the destructor; what
  // remains lies under data/cages, which sweep() clears.
  fs::remove_all(folder_, ec);
}

namespace {

// Judges a path relative to the layer's real folder, in lower case. `.git` is matched here only as
// the exact name: what lies below it is judged by the loop further down, which finds a `.git`
// folder at any depth.
bool refused(const fs::path& rel) {
  auto text = tools::lower(rel.string());
  auto begins = [&](std::string_view t, std::string_view n) {
    return t == n || (t.starts_with(n) && t[n.size()] == '/');
  };
  for (auto n : {".envrc", ".mcp.json", ".vscode", ".idea", ".husky", ".claude/settings.json",
                 ".claude/settings.local.json", ".claude/hooks", ".git"})
    if (text == n || (n != std::string_view(".git") && begins(text, n))) return true;
  // For "sub/.git/hooks/x" the match is at 4 and the rest is "hooks/x", so it is refused;
  // "foo.git/hooks" is skipped because no slash stands before the match.
  for (size_t at = 0; (at = text.find(".git/", at)) != std::string::npos; at += 5) {
    if (at > 0 && text[at - 1] != '/') continue;
    auto rest = std::string_view(text).substr(at + 5);
    for (auto n : {"config", "hooks", "commondir", "modules", "info/attributes"})
      if (begins(rest, n)) return true;
  }
  return false;
}

void apply(const fs::path& upper, const fs::path& real, const fs::path& rel, Landing& out) {
  for (auto& entry : fs::directory_iterator(upper / rel)) {
    auto name = rel / entry.path().filename();
    auto to = real / name;
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) != 0) continue;
    bool in_git = name.begin() != name.end() && *name.begin() == ".git";
    // A `.git` that is a real folder on both sides is entered, so that its entries are judged one
    // by one; a `.git` file, link or new folder stays refused.
    bool git_folder = name == ".git" && S_ISDIR(st.st_mode) && fs::is_directory(fs::symlink_status(to));
    if ((refused(name) && !git_folder) || (in_git && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISCHR(st.st_mode))) {
      out.refused.push_back(to);
      continue;
    }
    std::error_code ec;
    if (S_ISCHR(st.st_mode) && st.st_rdev == 0) {  // a whiteout
      fs::remove_all(to, ec);
    } else if (S_ISDIR(st.st_mode)) {
      char v = 0;
      // An opaque folder hides all that the lower layer held, so the real folder is removed before
      // the upper one's entries are applied.
      bool opaque = getxattr(entry.path().c_str(), "user.overlay.opaque", &v, 1) == 1 && v == 'y';
      if (opaque || !fs::is_directory(fs::symlink_status(to, ec))) fs::remove_all(to, ec);
      fs::create_directory(to, ec);
      ::chmod(to.c_str(), st.st_mode & 07777);
      apply(upper, real, name, out);
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      // rename cannot put a file in the place of a folder, so the folder goes first.
      // symlink_status does not follow a link, so a link to a folder is replaced as a link.
      if (fs::is_directory(fs::symlink_status(to, ec))) fs::remove_all(to, ec);
      fs::rename(entry.path(), to, ec);
    } else {
      out.refused.push_back(to);
      continue;
    }
    // ec holds the result of the branch's last file operation; failures below a folder were
    // already recorded by the recursive call.
    if (ec) out.failed.push_back(fmt::format("{}: {}", to.string(), ec.message()));
    else ++out.landed;
  }
}

}  // namespace

Landing land(const std::vector<Layer>& layers, const sandbox::Places&, const std::vector<Project>&,
             const fs::path&) {
  Landing out;
  for (auto& l : layers) apply(l.upper, l.real, {}, out);
  return out;
}

std::string note(const Landing& landing) {
  std::string out;
  for (auto& r : landing.refused) out += fmt::format("\n[Не перенесено в проект: {}]", r.string());
  for (auto& f : landing.failed) out += fmt::format("\n[Не перенесено: {}]", f);
  return out;
}

void sweep(const fs::path& data) {
  std::error_code ec;
  fs::remove_all(data / "cages", ec);
}

}  // namespace tovo::land
