// The functions of libarchive the core calls (unpacking the engine, an update, a chat export),
// defined here so that the executable does not name the library: each loads it on first use
// (base/lazy.h) and forwards to its own. Where the library cannot be loaded, each fails as
// libarchive itself reports a failure (a null handle, ARCHIVE_FATAL) and the error text says
// why.
#include <archive.h>
#include <archive_entry.h>

#include "base/lazy.h"

namespace {
// Used both to load the library and to ask for its failure. lazy keeps its records under this
// name, so both uses must pass the same string.
constexpr char library[] = "libarchive.so.13";
}  // namespace

// Each use makes a static of its own inside the function, so the lookup runs once per function and
// its result, null included, is kept from then on. The pointer takes its type from the declaration
// in the library's header.
#define REAL(name) TOVO_LAZY_REAL(library, name)

extern "C" {

// The lookup goes through the library's own handle, so `real` is libarchive's function. Calling
// archive_read_new() by name here would call this definition again without end.
struct archive* archive_read_new(void) {
  REAL(archive_read_new);
  return real ? real() : nullptr;
}

int archive_read_support_filter_gzip(struct archive* a) {
  REAL(archive_read_support_filter_gzip);
  return real ? real(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_tar(struct archive* a) {
  REAL(archive_read_support_format_tar);
  return real ? real(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_zip(struct archive* a) {
  REAL(archive_read_support_format_zip);
  return real ? real(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_zip_seekable(struct archive* a) {
  REAL(archive_read_support_format_zip_seekable);
  return real ? real(a) : ARCHIVE_FATAL;
}

int archive_read_open_filename(struct archive* a, const char* filename, size_t block_size) {
  REAL(archive_read_open_filename);
  return real ? real(a, filename, block_size) : ARCHIVE_FATAL;
}

int archive_read_open_fd(struct archive* a, int fd, size_t block_size) {
  REAL(archive_read_open_fd);
  return real ? real(a, fd, block_size) : ARCHIVE_FATAL;
}

int archive_read_open_memory(struct archive* a, const void* buff, size_t size) {
  REAL(archive_read_open_memory);
  return real ? real(a, buff, size) : ARCHIVE_FATAL;
}

// ARCHIVE_FATAL differs from ARCHIVE_EOF, so a loop over entries cannot take a library that did
// not load for the end of an archive. `entry` is left unset then: check the result before using
// it.
int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
  REAL(archive_read_next_header);
  return real ? real(a, entry) : ARCHIVE_FATAL;
}

// A success is a byte count, with 0 for the end of the data. ARCHIVE_FATAL is negative and cannot
// be mistaken for either.
la_ssize_t archive_read_data(struct archive* a, void* buff, size_t size) {
  REAL(archive_read_data);
  return real ? real(a, buff, size) : ARCHIVE_FATAL;
}

// Without the library the three outputs stay untouched, so they mean something only after the
// result is checked.
int archive_read_data_block(struct archive* a, const void** buff, size_t* size, la_int64_t* offset) {
  REAL(archive_read_data_block);
  return real ? real(a, buff, size, offset) : ARCHIVE_FATAL;
}

// Without the library archive_read_new() gave no handle, so there is nothing to free, and
// reporting success keeps clean-up code from adding a second failure.
int archive_read_free(struct archive* a) {
  REAL(archive_read_free);
  return real ? real(a) : ARCHIVE_OK;
}

struct archive* archive_write_disk_new(void) {
  REAL(archive_write_disk_new);
  return real ? real() : nullptr;
}

int archive_write_disk_set_options(struct archive* a, int flags) {
  REAL(archive_write_disk_set_options);
  return real ? real(a, flags) : ARCHIVE_FATAL;
}

int archive_write_header(struct archive* a, struct archive_entry* entry) {
  REAL(archive_write_header);
  return real ? real(a, entry) : ARCHIVE_FATAL;
}

la_ssize_t archive_write_data_block(struct archive* a, const void* buff, size_t size, la_int64_t offset) {
  REAL(archive_write_data_block);
  return real ? real(a, buff, size, offset) : ARCHIVE_FATAL;
}

int archive_write_finish_entry(struct archive* a) {
  REAL(archive_write_finish_entry);
  return real ? real(a) : ARCHIVE_FATAL;
}

int archive_write_close(struct archive* a) {
  REAL(archive_write_close);
  return real ? real(a) : ARCHIVE_FATAL;
}

// Success for the same reason as archive_read_free(): archive_write_disk_new() handed out nothing.
int archive_write_free(struct archive* a) {
  REAL(archive_write_free);
  return real ? real(a) : ARCHIVE_OK;
}

// The fallback does not touch `a`, so the null that archive_read_new() returns without the library
// can be passed here to learn the reason. That text belongs to lazy and must not be freed.
const char* archive_error_string(struct archive* a) {
  REAL(archive_error_string);
  return real ? real(a) : tovo::lazy::failure(library);
}

const char* archive_entry_pathname(struct archive_entry* entry) {
  REAL(archive_entry_pathname);
  return real ? real(entry) : nullptr;
}

// There is no result to carry a failure: without the function the entry simply keeps its old path.
void archive_entry_set_pathname(struct archive_entry* entry, const char* name) {
  REAL(archive_entry_set_pathname);
  if (real) real(entry, name);
}

// Null is also the ordinary answer for an entry that is not a hard link, so it does not by itself
// show a failure.
const char* archive_entry_hardlink(struct archive_entry* entry) {
  REAL(archive_entry_hardlink);
  return real ? real(entry) : nullptr;
}

void archive_entry_set_hardlink(struct archive_entry* entry, const char* target) {
  REAL(archive_entry_set_hardlink);
  if (real) real(entry, target);
}

const char* archive_entry_symlink(struct archive_entry* entry) {
  REAL(archive_entry_symlink);
  return real ? real(entry) : nullptr;
}

// 0 equals none of the AE_IF... type constants, so an entry of unknown type passes no test for a
// file, a folder or a link.
__LA_MODE_T archive_entry_filetype(struct archive_entry* entry) {
  REAL(archive_entry_filetype);
  return real ? real(entry) : 0;
}

}  // extern "C"
