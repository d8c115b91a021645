// The text of OpenSSL's thread-local error queue, for error messages of the layers that call OpenSSL.
#pragma once

#include <string>

namespace kavren::crypto {

// The reason text of the earliest queued error ("unknown error" when the queue is empty); clears the queue
// so that a later failure on this thread is not reported with this one's cause.
std::string OpenSSLError();

}  // namespace kavren::crypto
