// What the WAF middleware learns of the answer its inner handlers gave: the first status written. It is a view
// over the writer the middleware was handed, not a layer in front of it: every server writer keeps a
// ResponseRecord reachable through ResponseWriter::Record(), so inner handlers get the writer itself (the
// edge's connection take-over, flushes and the record stay theirs, with no forwarding call per write) and
// the middleware reads the record when they are done.
//
// status() is the first final status written, 200 once a Write or Flush sent the head without one, 0 while
// nothing is written. A later WriteHeader (a 500 after the body began) is forwarded to the writer but changes
// nothing: the client already has the first head. Informational 1xx heads are not the status.
//
// Belongs to one request and is used by that request's task only; it must not outlive the writer.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "net/http/http.h"

namespace kavren::waf {

class statusCapturingWriter {
 public:
  explicit statusCapturingWriter(net::http::ResponseWriter& w) noexcept : w_(w) {}

  // The writer inner handlers are given.
  net::http::ResponseWriter& Unwrap() const noexcept { return w_; }

  net::http::Header& Header() const { return w_.Header(); }
  void WriteHeader(int status) const { w_.WriteHeader(status); }
  boost::asio::awaitable<base::Status> Write(std::string_view data) const { return w_.Write(data); }
  // Forwarded to the first writer of the chain that can flush; none that can is no error.
  boost::asio::awaitable<base::Status> Flush() const {
    base::Status st = co_await net::http::FlushThrough(w_);
    if (!st && st.error().Is(net::http::ErrNotSupported)) co_return base::Ok();
    co_return st;
  }

  int status() const {
    const net::http::ResponseRecord& rec = w_.Record();
    return rec.headWritten ? rec.Status() : 0;
  }
  bool wroteHeader() const { return w_.Record().headWritten; }

 private:
  net::http::ResponseWriter& w_;
};

}  // namespace kavren::waf
