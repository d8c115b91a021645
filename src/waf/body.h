// Body capture for inspection: reads the start of a request body for the rules, hands the request a body that
// yields exactly what the backend would have read, and tells what the rules should see.
//
// The capture runs in the request's task; its reads run in a task of their own on the same executor, so a body
// that stalls costs the request at most the capture's wait: when the wait ends first, the read still under way
// is not abandoned or repeated but handed to the replacement body, whose first read past the captured bytes
// takes its result. Captured bytes are replayed from the capture buffer, without a copy, and the buffer is
// given back once they have been read. A read error that ended the capture is given again, for good, by the
// replacement body once the captured bytes are out, so a handler never sees a body with a gap.
//
// The server answers "Expect: 100-continue" on the first read of a body; the capture makes that read and the
// replay never reads the server's body again for the captured bytes, so the client gets one answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/duration.h"
#include "waf/json_doc.h"

namespace kavren::net::http {
struct Request;
}

namespace kavren::waf {

inline constexpr int64_t kDefaultBodyInspectionLimit = 1048576;
// How long a capture waits for the body bytes the rules read (up to the limit + 1, or the body's end). A
// capture that runs out of it is marked timedOut, and the WAF refuses the request (408) rather than hand on
// bytes the rules never saw. As long as the server gives a request head: the inspected start of a body is, to
// the WAF, part of what it needs before it can decide.
inline constexpr base::Duration kBodyCaptureWait = std::chrono::seconds(30);

// The limit from a "KAVREN_WAF_BODY_LIMIT" value: a base-10 integer above 0, taken as it is (no trimming);
// anything else, or no value, gives kDefaultBodyInspectionLimit.
int64_t ParseBodyInspectionLimit(std::optional<std::string_view> value);
// Read from the environment on first use and fixed for the process.
int64_t BodyInspectionLimit();

struct BodyCapture {
  std::string inspection;     // the redacted text the rules see; "" when nothing was captured
  std::size_t captured = 0;   // body bytes the inspection was made from (at most limit + 1)
  bool truncated = false;     // the declared length or the bytes read exceed the limit
  bool timedOut = false;      // the wait ended before the body did, or before limit + 1 bytes came
  // A JSON body's first value as the inspection text holds it (see sanitizeRequestBodyForInspection), read
  // once for the redaction and the engine's field extraction; empty otherwise.
  std::optional<JSONDocument> json;
};

// Captures up to limit + 1 bytes of r's body (limit above 0), waiting at most `wait` for them, and redacts
// them by the request's media type. Nothing is captured, and r is left as it is, when r has no body, declares
// a length of 0, or is gRPC ("application/grpc..." streams are not held back). When at least one byte came,
// or a read is still under way, r.body is replaced by the preserving body described above (Close closes the
// original). Must run on r's executor; r must stay alive until the call completes.
boost::asio::awaitable<BodyCapture> CaptureBodyForInspection(net::http::Request& r,
                                                             int64_t limit = BodyInspectionLimit(),
                                                             base::Duration wait = kBodyCaptureWait);

}  // namespace kavren::waf
