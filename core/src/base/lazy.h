// Shared libraries loaded on their first use instead of at the program's start.
//
// Every library the executable names is loaded before main and joins the search scope of
// every symbol looked up afterwards, the GL drivers' tens of thousands that GTK loads as it
// starts among them. libcurl, libmicrohttpd, libarchive, libsodium and libqrencode, with the
// libraries they bring (LDAP, SASL, SSH, GnuTLS, ACL, Nettle and more), are never needed by the
// first window: loaded on first use and locally, they cost nothing until then and slow no
// later lookup. One file per library (base/libcurl.cpp, serve/libmicrohttpd.cpp, …) defines
// the functions the core calls, each forwarding to the library's own.
#pragma once

namespace tovo::lazy {

// The symbol `name` of the library `soname`, which is loaded (locally: its symbols stay out
// of the program's scope) by the first call that names it; null when the library cannot be
// loaded or lacks the symbol. A library that failed to load is not tried again.
void* symbol(const char* soname, const char* name);

// Why `soname` or one of its symbols could not be had, as a sentence; empty while nothing
// failed. The text stays valid for the life of the process.
const char* failure(const char* soname);

}  // namespace tovo::lazy

// Inside a function defined in place of a library's function `name` (one its header
// declares): `real`, the library's own, looked up on the first call; null where it cannot be
// had.
#define TOVO_LAZY_REAL(soname, name) \
  static const auto real = reinterpret_cast<decltype(&(name))>(::tovo::lazy::symbol(soname, #name))
