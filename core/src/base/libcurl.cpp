// The functions of libcurl the core calls, defined here so that the executable does not name
// the library: each loads it on first use (base/lazy.h) and forwards to its own. Where the
// library cannot be loaded, each fails as libcurl itself reports a failure (a null handle, an
// error code) and the error texts say why.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "base/lazy.h"

namespace {
// Code that includes the ordinary curl.h links to the definitions below, whose C linkage and
// signatures match that header. Each gets `real`, passes its arguments on unchanged and returns
// the result, so a caller's usual checks for null handles and error codes also cover a library
// that did not load.
constexpr char library[] = "libcurl.so.4";
}  // namespace

// Gives the calling function `real`, the library's own function or null, so test it before use.
#define REAL(name) TOVO_LAZY_REAL(library, name)

extern "C" {

// A failure here makes curl_ready() in net.cpp throw before a handle is made; its static keeps the
// code, so later calls throw too.
CURLcode curl_global_init(long flags) {
  REAL(curl_global_init);
  return real ? real(flags) : CURLE_FAILED_INIT;
}

// Without the library `code` is ignored and the text tells of the loading failure.
const char* curl_easy_strerror(CURLcode code) {
  REAL(curl_easy_strerror);
  return real ? real(code) : tovo::lazy::failure(library);
}

CURL* curl_easy_init(void) {
  REAL(curl_easy_init);
  return real ? real() : nullptr;
}

// Each option takes one argument, whose type its number says.
CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  REAL(curl_easy_setopt);
  if (!real) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  // A `...` cannot be forwarded, so the argument is read with the type of its option's range and
  // passed again. CURLOPT_NOSIGNAL (99) is read as long, so callers must write 1L, not 1;
  // CURLOPT_POSTFIELDSIZE_LARGE (30120) is read as curl_off_t. Each test checks only an upper
  // bound, so their ascending order matters.
  if (option < CURLOPTTYPE_OBJECTPOINT)
    rc = real(curl, option, va_arg(args, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    rc = real(curl, option, va_arg(args, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    rc = real(curl, option, va_arg(args, void (*)()));
  else if (option < CURLOPTTYPE_BLOB)
    rc = real(curl, option, va_arg(args, curl_off_t));
  else
    rc = real(curl, option, va_arg(args, void*));
  va_end(args);
  return rc;
}

void curl_easy_cleanup(CURL* curl) {
  REAL(curl_easy_cleanup);
  if (real) real(curl);
}

void curl_free(void* p) {
  REAL(curl_free);
  if (real) real(p);
}

CURLM* curl_multi_init(void) {
  REAL(curl_multi_init);
  return real ? real() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  REAL(curl_multi_add_handle);
  return real ? real(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  REAL(curl_multi_remove_handle);
  return real ? real(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  REAL(curl_multi_cleanup);
  return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

// Null also means an empty queue: a draining loop just ends, and the failure shows in
// curl_multi_perform's code.
CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  REAL(curl_multi_info_read);
  return real ? real(multi, left) : nullptr;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  REAL(curl_multi_perform);
  return real ? real(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int* ret) {
  REAL(curl_multi_poll);
  return real ? real(multi, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code) {
  REAL(curl_multi_strerror);
  return real ? real(code) : tovo::lazy::failure(library);
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  REAL(curl_multi_wakeup);
  return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

// On null the old list still belongs to the caller, so header_list() releases its pointer only
// after a non-null return.
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  REAL(curl_slist_append);
  return real ? real(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  REAL(curl_slist_free_all);
  if (real) real(list);
}

CURLU* curl_url(void) {
  REAL(curl_url);
  return real ? real() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  REAL(curl_url_cleanup);
  if (real) real(url);
}

CURLU* curl_url_dup(CURLU* in) {
  REAL(curl_url_dup);
  return real ? real(in) : nullptr;
}

// Without the library `*part` is not written; url_part() presets it to null and checks the code.
CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  REAL(curl_url_get);
  return real ? real(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  REAL(curl_url_set);
  return real ? real(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  REAL(curl_url_strerror);
  return real ? real(code) : tovo::lazy::failure(library);
}

}  // extern "C"
