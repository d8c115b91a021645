// OpenSSL's thread-local error queue, for error messages of the layers that call OpenSSL.
//
// OpenSSL only ever adds to the queue, and some calls that succeed leave entries behind (a PEM reader at the
// end of its input: "no start line"). A failure reported from the queue without clearing it first names
// whatever an earlier call on this thread left there. So a call whose failure is reported runs through
// OpenSSLCall, and the report is OpenSSLError():
//
//   if (OpenSSLCall(EVP_PKEY_derive, ctx, out, &len) != 1) return Fail("x25519: " + OpenSSLError());
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace kavren::crypto {

// Empties this thread's OpenSSL error queue.
void ClearOpenSSLErrors();

// Makes one OpenSSL call (a function and its arguments, or a callable for a macro) on an empty error queue
// and returns its result, so that OpenSSLError() after its failure reports this call's own error.
template <typename F, typename... Args>
decltype(auto) OpenSSLCall(F&& call, Args&&... args) {
  ClearOpenSSLErrors();
  return std::invoke(std::forward<F>(call), std::forward<Args>(args)...);
}

// The reason text of the earliest queued error ("unknown error" when the queue is empty); clears the queue
// so that a later failure on this thread is not reported with this one's cause.
std::string OpenSSLError();

}  // namespace kavren::crypto
