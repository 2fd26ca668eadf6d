/*
 * Supplies the text, id, error and file helpers the rest of the core builds on. utf8_at() is the
 * one decoder: valid_utf8(), lossy() and first_chars() step through a text by the length it
 * returns, which is at least 1, so their loops always advance. The whole-file readers all end in
 * read_fd() and hand failures back as errno values, while new_id() and write_private() throw
 * Error. Descriptors opened here are held by a UniqueFd, so an early return or a throw closes
 * them.
 */
#include "base/lib.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace tovo {

std::string new_id() {
  unsigned char b[16];
  // A failed generator throws instead of falling back to weaker bytes, so no id is made from an
  // unfilled buffer.
  if (RAND_bytes(b, sizeof b) != 1) throw Error("Системный генератор случайных чисел не ответил");
  // These two masks fix six bits and leave 122 random. In the text form the 13th digit is
  // therefore 4 and the 17th is 8, 9, a or b.
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // variant 10xx (RFC 9562)
  static constexpr char hex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (int i = 0; i < 16; ++i) {
    id[2 * i] = hex[b[i] >> 4];
    id[2 * i + 1] = hex[b[i] & 0x0f];
  }
  return id;
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Decodes by the lead byte, then checks the result. For E2 82 AC: the lead gives length 3 and bits
// 0x2, the next byte makes 0x82, the last 0x20AC.
Utf8Char utf8_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // The count of leading one bits gives the length. A stray continuation byte (10xxxxxx) or a lead
  // of 0xF8 and up matches none and gets 0.
  size_t n = (c0 >> 5) == 0x6 ? 2 : (c0 >> 4) == 0xe ? 3 : (c0 >> 3) == 0x1e ? 4 : 0;
  // The length is tested against the end before any continuation byte is read, so a character cut
  // off by the end causes no read past the view.
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  // The shift leaves just the lead byte's payload bits: mask 0x1f for length 2, 0x0f for 3, 0x07
  // for 4.
  char32_t cp = c0 & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    // Only the lead byte is given up, so the next byte is judged afresh: C3 41 yields one damaged
    // byte and then "A".
    if ((b(k) & 0xc0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  // The smallest code point that needs each length, indexed by the length. C0 80 decodes to 0,
  // below 0x80, and is refused as overlong.
  static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, n};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [c, len] = utf8_at(s, i);
    if (c == 0xFFFD && len == 1) return false;  // a damaged byte: a real U+FFFD is 3 long
    i += len;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  // A first guess only: a damaged byte grows from one byte to three, so the text may outgrow it.
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    auto [c, len] = utf8_at(bytes, i);
    if (len == 1 && c == 0xFFFD)  // a damaged byte: a real U+FFFD is three bytes long
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

namespace {

// The length of the white space character at the start of a UTF-8 text, or 0.
size_t white_prefix(std::string_view s) {
  // The UTF-8 forms of the characters beyond ASCII that is_white() accepts. The two lists must be
  // changed together, or trim() and is_white() will disagree.
  static const std::string_view wide[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
      "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029",
      "\u202f", "\u205f", "\u3000"};
  if (s.empty()) return 0;
  char c = s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : wide)
    if (s.starts_with(w)) return w.size();
  return 0;
}

// Tries tails of one to three bytes, three being the longest form in the table, and wants the
// match to fill the tail. For a text ending in C2 A0, the tail A0 matches nothing and C2 A0
// matches with length 2.
size_t white_suffix(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (white_prefix(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
  while (size_t n = white_prefix(s)) s.remove_prefix(n);
  while (size_t n = white_suffix(s)) s.remove_suffix(n);
  // Still a view into the caller's bytes; a text of nothing but white space ends up empty.
  return s;
}

std::string_view first_chars(std::string_view text, size_t n) {
  size_t at = 0;
  for (size_t count = 0; at < text.size() && count < n; ++count) at += utf8_at(text, at).len;
  return text.substr(0, at);
}

std::string clip(std::string_view text, size_t n) {
  auto kept = first_chars(text, n);
  // Equal byte sizes mean nothing was cut, so a text of exactly n characters comes back without
  // the note.
  if (kept.size() == text.size()) return std::string(text);
  return fmt::format("{}\n[обрезано: показано {} символов]", kept, n);
}

Error::Error(std::string text, ErrorKind kind) : std::runtime_error(std::move(text)), kind_(kind) {}

Error::Error(std::string text, const std::exception& cause, ErrorKind kind)
    : std::runtime_error(std::move(text)), kind_(kind) {
  // An Error is copied with its kind and its own causes, so the chain goes on; from any other
  // exception only the what() text survives, as a plain Error.
  if (auto* e = dynamic_cast<const Error*>(&cause))
    cause_ = std::make_shared<const Error>(*e);
  else
    cause_ = std::make_shared<const Error>(std::string(cause.what()));
}

Error::Error(std::string text, std::string cause, ErrorKind kind)
    : std::runtime_error(std::move(text)), kind_(kind),
      cause_(std::make_shared<const Error>(std::move(cause))) {}

std::string error_text(const std::exception& e) {
  std::string out = e.what();
  auto* err = dynamic_cast<const Error*>(&e);
  for (auto* c = err ? err->cause() : nullptr; c; c = c->cause()) {
    out += ": ";
    out += c->what();
  }
  return out;
}

// Rethrowing is the way to see what the pointer holds. A null pointer throws nothing and falls
// through to the fixed text, as does a thrown object that is not a std::exception.
std::string error_text(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return error_text(x);
  } catch (...) {
  }
  return "Неизвестная ошибка";
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // `other` is emptied before the old descriptor is closed, so two owners never hold one number.
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// `fd` must not be the descriptor already held: that one is closed first.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);  // the descriptor is gone even when close reports an error
  fd_ = fd;
}

FileText read_fd(int fd, size_t limit) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(std::min(static_cast<size_t>(st.st_size), limit));
  char buf[64 * 1024];
  for (;;) {
    // One byte past the limit is asked for, to tell "exactly the limit" from "more".
    size_t room = limit - out.size();
    // Adding 1 only when room is small keeps a limit of SIZE_MAX from overflowing. With limit 10
    // and 10 bytes read, room is 0 and want is 1: end of file then means success, one more byte
    // EFBIG.
    size_t want = room < sizeof buf ? room + 1 : sizeof buf;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, errno};
    if (n == 0) return {std::move(out), 0};
    if (static_cast<size_t>(n) > room) return {{}, EFBIG};
    out.append(buf, static_cast<size_t>(n));
  }
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A short write leaves the unwritten tail for the next turn.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

bool is_dir(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

std::optional<std::filesystem::path> real_path(int fd) {
  std::error_code ec;
  auto real = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  // A descriptor without a path reads as something like "pipe:[123]", which the test for a leading
  // slash turns away.
  if (ec || real.empty() || real.native().front() != '/') return std::nullopt;
  return real;
}

// A folder lies within itself, and an empty folder path contains everything, as there is no
// component to compare.
bool within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin(), f = folder.begin();
  for (; f != folder.end(); ++f, ++p) {
    // "/a/b/" ends in an empty component. Stopping before the comparison lets "/a/b" and "/a/b/c"
    // both match it.
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing slash of folder
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

FileText read_file(const std::filesystem::path& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return {{}, errno};
  return read_fd(fd.get(), limit);
}

UniqueFd create_private(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

void write_private(const std::filesystem::path& path, std::string_view bytes) {
  ::unlink(path.c_str());
  UniqueFd fd = create_private(path);
  if (!fd) throw Error(std::strerror(errno));
  if (int err = write_all(fd.get(), bytes)) throw Error(std::strerror(err));
  // release() comes first so that the destructor does not close the number again. The result is
  // checked because some file systems report a failed write only at close.
  if (::close(fd.release()) != 0) throw Error(std::strerror(errno));
}

UniqueFd open_regular(const std::filesystem::path& path, bool follow_links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return fd;
  struct stat st {};
  // The type is asked of the open descriptor, not of the path, so the answer holds for the very
  // file that will be read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) {
    // fstat() succeeded and so left no error of its own; callers such as read_regular() pass this
    // errno on.
    errno = EINVAL;
    return {};
  }
  // Reads of a regular file never wait; the flag only mattered for the open.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

FileText read_regular(const std::filesystem::path& path, size_t limit) {
  UniqueFd fd = open_regular(path);
  if (!fd) return {{}, errno};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {{}, errno};
  // Refuses a file known to be too large before reading any of it; read_fd() applies the limit
  // again in case the file grows.
  if (static_cast<uintmax_t>(st.st_size) > limit) return {{}, EFBIG};
  return read_fd(fd.get(), limit);
}

std::optional<std::string> read_small_file(const std::string& path) {
  auto read = read_file(path);
  // An empty file gives an empty string, not none; the errno is dropped.
  if (read.error) return std::nullopt;
  return std::move(read.text);
}

}  // namespace tovo
