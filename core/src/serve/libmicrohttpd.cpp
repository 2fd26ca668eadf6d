// The functions of libmicrohttpd the servers call, defined here so that the executable does
// not name the library: each loads it on first use (base/lazy.h) and forwards to its own.
// Where the library cannot be loaded, a server does not start (MHD_start_daemon returns
// null, as on any failure to start) and the reason is written to the error stream once.
#include <microhttpd.h>

#include <cstdarg>

#include "base/lazy.h"

namespace {
constexpr char library[] = "libmicrohttpd.so.12";
}  // namespace

#define REAL(name) TOVO_LAZY_REAL(library, name)

extern "C" {

struct MHD_Daemon* MHD_start_daemon(unsigned int flags, uint16_t port, MHD_AcceptPolicyCallback apc, void* apc_cls,
                                    MHD_AccessHandlerCallback dh, void* dh_cls, ...) {
  // The options, up to MHD_OPTION_END, go on as the library's own list form takes them.
  REAL(MHD_start_daemon_va);
  if (!real) return nullptr;
  va_list options;
  va_start(options, dh_cls);
  auto* daemon = real(flags, port, apc, apc_cls, dh, dh_cls, options);
  va_end(options);
  return daemon;
}

void MHD_stop_daemon(struct MHD_Daemon* daemon) {
  REAL(MHD_stop_daemon);
  if (real) real(daemon);
}

MHD_socket MHD_quiesce_daemon(struct MHD_Daemon* daemon) {
  REAL(MHD_quiesce_daemon);
  return real ? real(daemon) : MHD_INVALID_SOCKET;
}

// No kind of information the servers ask for takes an argument.
const union MHD_ConnectionInfo* MHD_get_connection_info(struct MHD_Connection* connection,
                                                        enum MHD_ConnectionInfoType info_type, ...) {
  REAL(MHD_get_connection_info);
  return real ? real(connection, info_type) : nullptr;
}

int MHD_get_connection_values(struct MHD_Connection* connection, enum MHD_ValueKind kind,
                              MHD_KeyValueIterator iterator, void* iterator_cls) {
  REAL(MHD_get_connection_values);
  return real ? real(connection, kind, iterator, iterator_cls) : 0;
}

// The one option there is, the timeout, takes an unsigned int.
enum MHD_Result MHD_set_connection_option(struct MHD_Connection* connection, enum MHD_CONNECTION_OPTION option, ...) {
  REAL(MHD_set_connection_option);
  if (!real || option != MHD_CONNECTION_OPTION_TIMEOUT) return MHD_NO;
  va_list args;
  va_start(args, option);
  auto seconds = va_arg(args, unsigned int);
  va_end(args);
  return real(connection, option, seconds);
}

void MHD_suspend_connection(struct MHD_Connection* connection) {
  REAL(MHD_suspend_connection);
  if (real) real(connection);
}

void MHD_resume_connection(struct MHD_Connection* connection) {
  REAL(MHD_resume_connection);
  if (real) real(connection);
}

struct MHD_Response* MHD_create_response_from_buffer(size_t size, void* buffer, enum MHD_ResponseMemoryMode mode) {
  REAL(MHD_create_response_from_buffer);
  return real ? real(size, buffer, mode) : nullptr;
}

struct MHD_Response* MHD_create_response_from_callback(uint64_t size, size_t block_size, MHD_ContentReaderCallback crc,
                                                       void* crc_cls, MHD_ContentReaderFreeCallback crfc) {
  REAL(MHD_create_response_from_callback);
  return real ? real(size, block_size, crc, crc_cls, crfc) : nullptr;
}

enum MHD_Result MHD_add_response_header(struct MHD_Response* response, const char* header, const char* content) {
  REAL(MHD_add_response_header);
  return real ? real(response, header, content) : MHD_NO;
}

enum MHD_Result MHD_queue_response(struct MHD_Connection* connection, unsigned int status_code,
                                   struct MHD_Response* response) {
  REAL(MHD_queue_response);
  return real ? real(connection, status_code, response) : MHD_NO;
}

void MHD_destroy_response(struct MHD_Response* response) {
  REAL(MHD_destroy_response);
  if (real) real(response);
}

}  // extern "C"
