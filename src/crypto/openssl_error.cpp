/*
 * Reads and empties the calling thread's OpenSSL error queue, formatting messages in a fixed local
 * buffer that cuts longer text.
 */
#include "crypto/openssl_error.h"

#include <openssl/err.h>

namespace kavren::crypto {

void ClearOpenSSLErrors() { ERR_clear_error(); }

std::string OpenSSLError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace kavren::crypto
