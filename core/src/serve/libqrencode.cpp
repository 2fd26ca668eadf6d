// The functions of libqrencode the phone pairing calls, defined here so that the executable
// does not name the library: each loads it on first use (base/lazy.h) and forwards to its own.
// Where the library cannot be loaded, no code is made (null, errno ELIBACC) and the reason is
// written to the error stream once.
#include <qrencode.h>

#include <cerrno>

#include "base/lazy.h"

namespace {
constexpr char library[] = "libqrencode.so.4";
}  // namespace

#define REAL(name) TOVO_LAZY_REAL(library, name)

extern "C" {

QRcode* QRcode_encodeString(const char* string, int version, QRecLevel level, QRencodeMode hint, int casesensitive) {
  REAL(QRcode_encodeString);
  if (real) return real(string, version, level, hint, casesensitive);
  errno = ELIBACC;
  return nullptr;
}

void QRcode_free(QRcode* code) {
  REAL(QRcode_free);
  if (real) real(code);
}

}  // extern "C"
