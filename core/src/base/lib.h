// What base/, the lowest layer of the core, offers, and where:
//
//   text         lib.h       UTF-8 characters, valid_utf8, lossy, trim, first_chars, clip
//   ids, time    lib.h       new_id, now_ms
//   errors       lib.h       Error (a sentence and its causes), error_text
//   files        lib.h       UniqueFd, read_fd, write_all, read_file, open_regular,
//                            read_regular, read_small_file, create_private, write_private,
//                            is_file, is_dir, real_path
//   JSON from    record.h    outside (bounded parse), member, text_member, text_or
//   outside      json_scan.h the fast bounded reader behind record::outside
//   stored JSON  record.h    Shape, from_text, from_value, stored
//   processes    proc.h      proc::run, proc::spawn, Child, Reader
//   waiting      sync.h      Waker, StopWaker, Broadcast, Oneshot, Notify, Locked, SetOnce,
//                            Running, Task, ThreadPool, spawn_thread, poll_timeout
//   network      net.h       Net (the policy), Http, Stream, Sse
//   memory       memory.h    keep_freed_memory
//   libraries    lazy.h      lazy::symbol, lazy::failure (libraries loaded on first use:
//                            libcurl.cpp, libarchive.cpp, ../serve/libmicrohttpd.cpp,
//                            ../serve/libqrencode.cpp, ../update/libsodium.cpp)
//   version      version.h   version (written by CMake from version.h.in)
//
// This header: identifiers, time, UTF-8 text, whole-file reads and writes, the owner of a
// file descriptor and the error type. Everything here is safe to call from any thread; a
// UniqueFd, like any object, belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovo {

// One character of a UTF-8 text: its code point and its length in bytes. A damaged or
// stray byte is one character U+FFFD of length 1, so every byte belongs to some character.
struct Utf8Char {
  char32_t c;
  size_t len;
};
// The character that starts at byte i (i < s.size()).
Utf8Char utf8_at(std::string_view s, size_t i);

// Appends the UTF-8 form of a code point (at most U+10FFFF; surrogates are not checked).
void append_utf8(std::string& out, char32_t c);

// Whether the text is valid UTF-8 throughout: no stray byte, cut character, overlong form,
// surrogate or value past U+10FFFF. A real U+FFFD in the text is valid.
bool valid_utf8(std::string_view s);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD; for showing
// paths and program output that may hold any bytes.
std::string lossy(std::string_view bytes);

// The first n characters (not bytes) of a UTF-8 text; never cuts inside a character.
std::string_view first_chars(std::string_view text, size_t n);

// Whether the code point has the Unicode White_Space property.
bool is_white(char32_t c);

// The text without white space (the Unicode White_Space characters) at either end.
std::string_view trim(std::string_view s);

// A random version-4 UUID as 32 lower-case hex digits without dashes
// ("3f2a…"): the id of every stored row the system creates.
std::string new_id();

// Milliseconds since the Unix epoch from the wall clock (may step backwards).
int64_t now_ms();

// The first n characters (not bytes) of a UTF-8 text, followed by
// "\n[обрезано: показано n символов]" when the text was longer. Never cuts inside a
// character; a stray byte of invalid UTF-8 counts as one character.
std::string clip(std::string_view text, size_t n);

// ---- Files ----

// The owner of one file descriptor: closes it when destroyed, reset or assigned over.
// Move-only; -1 is "none". A failure of that close is ignored (nothing can be done about
// it); where a close's failure matters, close(release()) and check the result.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; the owner is then empty.
  int release() noexcept;
  // Closes the held descriptor (if any) and takes `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// The outcome of a whole-file read: all of the bytes, or the error number that stopped it.
struct FileText {
  std::string text;  // the whole content when error is 0, else empty
  int error = 0;     // errno of the failed open or read; EFBIG past the limit
};

// Reads `fd` from its current offset to the end, retrying EINTR; the descriptor stays
// open. With more than `limit` bytes to give, the read stops at limit + 1 bytes and gives
// EFBIG: a file that grows while read or a device without an end is held to the limit too.
// Exactly `limit` bytes read fine. On a non-blocking descriptor an empty pipe with a
// writer gives EAGAIN. Blocks only where the descriptor blocks.
FileText read_fd(int fd, size_t limit = SIZE_MAX);

// Writes all of `bytes` to `fd` at its current offset, retrying EINTR and short writes; the
// descriptor stays open. Gives 0 when every byte is written, else the errno of the write
// that failed (some bytes may have been written before it). On a non-blocking descriptor a
// full pipe gives EAGAIN. Blocks only where the descriptor blocks.
int write_all(int fd, std::string_view bytes);

// Whether a path names a regular file / a folder, links followed; false on any error.
bool is_file(const std::filesystem::path& path);
bool is_dir(const std::filesystem::path& path);

// True when path lies in folder, comparing whole components ("/a/bc" is not in "/a/b").
// Both are taken as written: pass canonical paths.
bool within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The real path of an open descriptor, as the kernel knows it now: an absolute path, or none
// (no /proc, or a place outside this process's root).
std::optional<std::filesystem::path> real_path(int fd);

// Opens the path (read-only, close-on-exec, non-blocking, so that a named pipe or a device
// never holds the caller: a pipe without a writer reads as empty) and read_fd()s it. Any
// kind of file is read; a caller that wants only regular files checks first.
FileText read_file(const std::filesystem::path& path, size_t limit = SIZE_MAX);

// Opens a file that another program wrote, for reading: only a regular file, never blocking
// on a named pipe or a device while opening, and (unless follow_links) never through a final
// link. An empty UniqueFd with errno set otherwise; EINVAL means "not a regular file".
UniqueFd open_regular(const std::filesystem::path& path, bool follow_links = false);

// The whole of a small file that a command could have planted (a `.git` file, a git
// directory's `commondir` or configuration): opened by open_regular, so never through a
// final link and never waiting on a named pipe, and at most `limit` bytes. EINVAL for
// anything but a regular file, ELOOP for a link, EFBIG past the limit.
FileText read_regular(const std::filesystem::path& path, size_t limit);

// The whole of a small file, or none when it cannot be read. Meant for the kernel's files
// under /proc: a process that ends while its file is read makes the read fail, and that
// must be an answer ("gone"), never an exception.
std::optional<std::string> read_small_file(const std::string& path);

// Creates a new file at the path for writing that only its owner may read and write: never
// over an existing file and never through a link. An empty UniqueFd with errno set otherwise.
UniqueFd create_private(const std::filesystem::path& path);

// Replaces whatever is at the path with a new file that only its owner may read and
// write, holding exactly `bytes`. The old file is removed first (a failure to remove is
// ignored) and the new one is created exclusively, so a link planted at the path is
// never followed. An open or write failure throws Error with the system's sentence.
void write_private(const std::filesystem::path& path, std::string_view bytes);

// How a failure is to be understood where the difference matters.
enum class ErrorKind {
  plain,    // an ordinary failure with a sentence for the user
  stopped,  // the operation was cancelled
  lost,     // the outcome is unknown: the action may have happened (an MCP call cut off)
};

// The one error type of the core: a complete sentence for the user and an optional chain
// of causes. what() gives the sentence alone; error_text() the whole chain.
class Error : public std::runtime_error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::plain);
  Error(std::string text, const std::exception& cause, ErrorKind kind = ErrorKind::plain);
  Error(std::string text, std::string cause, ErrorKind kind = ErrorKind::plain);

  ErrorKind kind() const { return kind_; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;  // shared so that Error stays cheaply copyable
};

// The sentence of an error followed by each cause after ": ". For other exceptions their
// what(); for a non-exception, a fixed text.
std::string error_text(const std::exception& e);
std::string error_text(std::exception_ptr e);

}  // namespace tovo
