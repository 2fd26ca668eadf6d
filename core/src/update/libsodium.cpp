// The functions of libsodium the update check calls, defined here so that the executable does
// not name the library: each loads it on first use (base/lazy.h) and forwards to its own.
// Where the library cannot be loaded, each fails (-1), so no update passes the check.
#include <sodium.h>

#include "base/lazy.h"

namespace {
constexpr char library[] = "libsodium.so.23";
}  // namespace

#define REAL(name) TOVO_LAZY_REAL(library, name)

extern "C" {

int sodium_init(void) {
  REAL(sodium_init);
  return real ? real() : -1;
}

int sodium_base642bin(unsigned char* bin, size_t bin_maxlen, const char* b64, size_t b64_len,
                      const char* ignore, size_t* bin_len, const char** b64_end, int variant) {
  REAL(sodium_base642bin);
  return real ? real(bin, bin_maxlen, b64, b64_len, ignore, bin_len, b64_end, variant) : -1;
}

int crypto_generichash(unsigned char* out, size_t outlen, const unsigned char* in, unsigned long long inlen,
                       const unsigned char* key, size_t keylen) {
  REAL(crypto_generichash);
  return real ? real(out, outlen, in, inlen, key, keylen) : -1;
}

int crypto_sign_verify_detached(const unsigned char* sig, const unsigned char* m, unsigned long long mlen,
                                const unsigned char* pk) {
  REAL(crypto_sign_verify_detached);
  return real ? real(sig, m, mlen, pk) : -1;
}

}  // extern "C"
