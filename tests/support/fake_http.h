// In-memory fakes of the HTTP contract for unit tests of handlers and middleware: a response writer that
// records what a handler sent, request builders, a scripted body, and a runner that drives a handler's
// coroutine to completion on a private io_context. Nothing here opens a socket.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/context.h"
#include "base/error.h"
#include "net/http/http.h"

namespace kavren::testing {

namespace asio = boost::asio;
namespace http = net::http;

// Records the response as a client would see it: the first final status (later WriteHeader calls are
// ignored, as the server does), the headers as they were when the head went out, the body, flushes, abort.
// Keeps the ResponseRecord as the server's writers do.
class FakeResponseWriter : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header_; }

  void WriteHeader(int status) override {
    NoteWriteHeader(status);
    ++writeHeaderCalls;
    if (status >= 100 && status < 200 && status != 101) {
      informational.push_back(status);
      return;
    }
    if (headSent()) return;
    this->status = status;
    sentHeader = header_;
  }

  asio::awaitable<base::Status> Write(std::string_view data) override {
    NoteWriteOrFlush();
    if (aborted) co_return base::Fail("fake: write after abort");
    if (!headSent()) WriteHeader(200);
    if (!writeError.empty()) co_return base::Fail(writeError);
    body.append(data);
    NoteWritten(data.size());
    co_return base::Ok();
  }

  asio::awaitable<base::Status> Flush() override {
    NoteWriteOrFlush();
    if (!canFlush) co_return base::Fail(http::ErrNotSupported);
    ++flushes;
    co_return base::Ok();
  }

  // With hijackable set, hands over a null stream and the text in hijackBuffered (once).
  base::Result<http::Hijacked> Hijack() override {
    if (!hijackable || hijacked) return base::Fail(http::ErrNotSupported);
    hijacked = true;
    NoteHijacked();
    return http::Hijacked{nullptr, hijackBuffered};
  }

  void Abort() override {
    NoteAborted();
    aborted = true;
  }

  bool headSent() const { return status != 0; }

  // What the server does when the handler returns: a response nobody started is sent as a bare 200.
  void Finish() {
    if (!headSent() && !aborted && !hijacked) WriteHeader(200);
  }

  int status = 0;  // 0 until a final head was sent
  http::Header sentHeader;
  std::string body;
  std::vector<int> informational;
  int writeHeaderCalls = 0;
  int flushes = 0;
  bool aborted = false;
  bool canFlush = true;
  bool hijackable = false;
  bool hijacked = false;
  std::string hijackBuffered;
  std::string writeError;  // when set, Write fails with this text

 private:
  http::Header header_;
};

// A layer that forwards every call to the writer beneath and keeps no record of its own. With `hijack` false
// it cannot hand the connection over itself (as over an HTTP/2 stream); Unwrap still reaches the writer below.
class ForwardingWriter final : public http::ResponseWriter {
 public:
  explicit ForwardingWriter(http::ResponseWriter& in, bool hijack = true) : in_(in), hijack_(hijack) {}
  http::Header& Header() override { return in_.Header(); }
  void WriteHeader(int status) override { in_.WriteHeader(status); }
  asio::awaitable<base::Status> Write(std::string_view data) override { return in_.Write(data); }
  asio::awaitable<base::Status> Flush() override { return in_.Flush(); }
  http::ResponseWriter* Unwrap() override { return &in_; }
  base::Result<http::Hijacked> Hijack() override {
    if (!hijack_) return base::Fail(http::ErrNotSupported);
    return in_.Hijack();
  }
  void Abort() override { in_.Abort(); }

 private:
  http::ResponseWriter& in_;
  bool hijack_;
};

// A body that hands out its chunks one Read at a time (a Read never spans two chunks), then end of data.
class FakeBody : public http::Body {
 public:
  explicit FakeBody(std::vector<std::string> chunks, bool* closed = nullptr)
      : chunks_(std::move(chunks)), closed_(closed) {}

  asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) override {
    while (index_ < chunks_.size() && offset_ == chunks_[index_].size()) {
      ++index_;
      offset_ = 0;
    }
    if (index_ == chunks_.size()) co_return std::size_t{0};
    const std::string& chunk = chunks_[index_];
    std::size_t n = std::min(buf.size(), chunk.size() - offset_);
    std::memcpy(buf.data(), chunk.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

  void Close() override {
    if (closed_) *closed_ = true;
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t index_ = 0, offset_ = 0;
  bool* closed_;
};

// A request as the server would hand it over: target split into path (percent-decoded when it decodes,
// else as given) and raw query; a fresh Background context.
inline http::Request MakeRequest(std::string method, std::string target, std::string remoteAddr = "192.0.2.1:1234") {
  http::Request r;
  r.method = std::move(method);
  r.requestURI = target;
  std::string_view t = target;
  std::size_t q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) r.url.rawQuery = std::string(t.substr(q + 1));
  if (auto decoded = http::UnescapePath(rawPath)) {
    r.url.path = *decoded;
  } else {
    r.url.path = std::string(rawPath);
  }
  if (http::EscapePath(r.url.path) != rawPath) r.url.rawPath = std::string(rawPath);
  r.contentLength = 0;
  r.remoteAddr = std::move(remoteAddr);
  r.ctx = base::Context::Background();
  return r;
}

// Runs an awaitable to completion on a private io_context; an exception it throws is rethrown here.
inline void RunCoro(asio::awaitable<void> aw) {
  asio::io_context io;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::runtime_error("coroutine did not finish");
}

// Serves r with h into a fresh FakeResponseWriter and finishes the response as the server would.
inline FakeResponseWriter Serve(http::Handler& h, http::Request& r) {
  FakeResponseWriter w;
  RunCoro(h.ServeHTTP(w, r));
  w.Finish();
  return w;
}

}  // namespace kavren::testing
