// The HTTP/2 client session (see h2_session.h) and its one-request use on a caller-held stream: cleartext
// HTTP/2 with prior knowledge (RFC 9113 section 3.3).
#include <nghttp2/nghttp2.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "base/strings.h"
#include "net/http/client_internal.h"
#include "net/http/errors.h"
#include "net/http/h2_session.h"
#include "net/http/transport.h"

namespace kavren::net::http {

namespace detail {

namespace {

constexpr std::size_t kH2ReadChunk = 16 * 1024;
constexpr std::size_t kH2BodyChunk = 16 * 1024;

}  // namespace

class H2Session {
 public:
  Stream* s = nullptr;
  nghttp2_session* sess = nullptr;
  std::string scheme;
  std::size_t maxHeaderBytes = 1 << 20;
  std::string out;
  std::vector<char> readBuf = std::vector<char>(kH2ReadChunk);
  // Connection state, kept across requests.
  bool broken = false;  // an error left the connection in an unknown state
  bool goaway = false;
  int32_t goawayLast = INT32_MAX;

  // The request in flight; Reset clears it for the next one.
  int32_t sid = -1;
  ClientResponse resp;
  bool headDone = false, bodyEnded = false, closed = false, gotResponse = false, headerTooBig = false;
  bool lost = false;  // the connection failed under the request (not its Context, not its body)
  uint32_t closeCode = 0;
  std::string bodyBuf;
  std::size_t bodyOff = 0;
  std::size_t headerBytes = 0;
  // Request body: read ahead one chunk at a time while nghttp2 waits (deferred data). Null once the upload is
  // complete or given up (ReleaseUpload): the caller's request may be gone then.
  ClientRequest* req = nullptr;
  std::string reqChunk;
  bool reqDeferred = false, reqEOF = false;
  int64_t reqSent = 0;

  ~H2Session() {
    if (sess) nghttp2_session_del(sess);
  }

  void Reset() {
    sid = -1;
    resp = ClientResponse{};
    headDone = bodyEnded = closed = gotResponse = headerTooBig = lost = false;
    closeCode = 0;
    bodyBuf.clear();
    bodyOff = 0;
    headerBytes = 0;
    req = nullptr;
    reqChunk.clear();
    reqDeferred = reqEOF = false;
    reqSent = 0;
  }

  // The stream ended cleanly on a healthy connection that the peer keeps open.
  bool Reusable() const {
    return !broken && !goaway && closed && closeCode == NGHTTP2_NO_ERROR && bodyEnded && out.empty() &&
           nghttp2_session_want_read(sess) != 0;
  }

  // The peer never took the request up: no frame of its stream came before the connection failed, or a
  // GOAWAY or REFUSED_STREAM said so (RFC 9113 sections 6.8 and 8.7).
  bool Unprocessed() const {
    if (gotResponse || sid < 0) return false;
    if (closed && closeCode == NGHTTP2_REFUSED_STREAM) return true;
    // A GOAWAY that covers the stream says it may have been acted on, whatever happened to the connection.
    if (goaway) return sid > goawayLast;
    return lost;
  }

  static ssize_t Send(nghttp2_session*, const uint8_t* data, size_t len, int, void* u) {
    static_cast<H2Session*>(u)->out.append(reinterpret_cast<const char*>(data), len);
    return static_cast<ssize_t>(len);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void* u) {
    auto* c = static_cast<H2Session*>(u);
    if (f->hd.stream_id != c->sid || c->headDone) return 0;
    c->gotResponse = true;
    c->headerBytes += nlen + vlen + 32;
    if (c->headerBytes > c->maxHeaderBytes) {
      c->headerTooBig = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), nlen), v(reinterpret_cast<const char*>(value), vlen);
    if (n == ":status") {
      int code = 0;
      std::from_chars(v.data(), v.data() + v.size(), code);
      c->resp = ClientResponse{};  // a 1xx head before the real one is dropped
      c->resp.status = code;
      c->resp.proto = "HTTP/2.0";
      return 0;
    }
    if (!n.empty() && n.front() == ':') return 0;
    c->resp.header.Add(n, v);
    return 0;
  }
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) {
    auto* c = static_cast<H2Session*>(u);
    if (f->hd.type == NGHTTP2_GOAWAY) {
      c->goaway = true;
      c->goawayLast = f->goaway.last_stream_id;
      return 0;
    }
    if (f->hd.stream_id != c->sid) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && c->resp.status >= 200) c->headDone = true;
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (c->headDone) c->bodyEnded = true;
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t sid, const uint8_t* data, size_t len, void* u) {
    auto* c = static_cast<H2Session*>(u);
    if (sid == c->sid) {
      c->gotResponse = true;
      c->bodyBuf.append(reinterpret_cast<const char*>(data), len);
    }
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t sid, uint32_t code, void* u) {
    auto* c = static_cast<H2Session*>(u);
    if (sid == c->sid) {
      c->closed = true;
      c->closeCode = code;
    }
    return 0;
  }
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                          void* u) {
    auto* c = static_cast<H2Session*>(u);
    if (c->reqChunk.empty()) {
      if (c->reqEOF) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      c->reqDeferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    std::size_t n = std::min(len, c->reqChunk.size());
    std::memcpy(buf, c->reqChunk.data(), n);
    c->reqChunk.erase(0, n);
    return static_cast<ssize_t>(n);
  }

  base::Status Init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return base::Fail(std::string("http2: session: out of memory"));
    nghttp2_session_callbacks_set_send_callback(cbs, Send);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
    int rv = nghttp2_session_client_new(&sess, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return base::Fail(fmt::format("http2: session: {}", nghttp2_strerror(rv)));
    // Pushed streams would have no reader on a connection that outlives its requests.
    nghttp2_settings_entry noPush{NGHTTP2_SETTINGS_ENABLE_PUSH, 0};
    nghttp2_submit_settings(sess, NGHTTP2_FLAG_NONE, &noPush, 1);
    return base::Ok();
  }

  base::Status Broken(base::Error e) {
    broken = true;
    return base::Fail(std::move(e));
  }

  // Moves the connection on until done() holds, the stream of the request closes, or an error (after which
  // the session is broken).
  template <typename Done>
  asio::awaitable<base::Status> Pump(Done done, const base::ContextPtr& ctx) {
    if (broken) co_return base::Fail(std::string("http2: connection broken"));
    detail::CloseOnCancel cancel(ctx, s);
    for (;;) {
      if (reqDeferred && !reqEOF && req != nullptr) {
        reqChunk.resize(kH2BodyChunk);
        auto r = co_await req->body->Read(std::span<char>(reqChunk.data(), reqChunk.size()));
        std::optional<base::Error> fault;
        if (!r) {
          fault = r.error().Wrap("http2: read request body: ");
        } else if (req->contentLength > 0 && (reqSent + static_cast<int64_t>(*r) > req->contentLength ||
                                              (*r == 0 && reqSent != req->contentLength))) {
          // The declared length went out in the head: a body of another length would be taken for it.
          fault = base::Error(fmt::format("http: ContentLength={} with Body length {}", req->contentLength,
                                          reqSent + static_cast<int64_t>(*r)));
        }
        if (fault) {
          reqChunk.clear();
          req = nullptr;
          nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, sid, NGHTTP2_CANCEL);
          co_return Broken(*fault);
        }
        reqChunk.resize(*r);
        reqSent += static_cast<int64_t>(*r);
        if (*r == 0) {
          reqEOF = true;
          req = nullptr;
        }
        reqDeferred = false;
        nghttp2_session_resume_data(sess, sid);
      }
      if (int rv = nghttp2_session_send(sess); rv != 0) {
        co_return Broken(base::Error(fmt::format("http2: send: {}", nghttp2_strerror(rv))));
      }
      if (!out.empty()) {
        std::string pending = std::move(out);
        out.clear();
        if (auto st = co_await s->WriteAll(pending); !st) {
          if (ctx && ctx->Done()) co_return Broken(ctx->Err()->Wrap("http2: write: "));
          lost = true;
          co_return Broken(st.error().Wrap("http2: write: "));
        }
      }
      if (done() || closed) co_return base::Ok();
      if (reqDeferred && !reqEOF && req != nullptr) continue;  // the request body has the next move
      if (!nghttp2_session_want_read(sess) && !nghttp2_session_want_write(sess)) {
        co_return Broken(base::Error(std::string("http2: connection ended")));
      }
      auto n = co_await s->ReadSome(readBuf);
      if (ctx && ctx->Done()) co_return Broken(ctx->Err()->Wrap("http2: read: "));
      if (!n) {
        lost = true;
        if (n.error().Is(ErrEOF)) co_return Broken(base::Error(std::string("http2: unexpected EOF")));
        co_return Broken(n.error().Wrap("http2: read: "));
      }
      auto rv = nghttp2_session_mem_recv(sess, reinterpret_cast<const uint8_t*>(readBuf.data()), *n);
      if (headerTooBig) {
        co_return Broken(base::Error(fmt::format("net/http: server response headers exceeded {} bytes", maxHeaderBytes)));
      }
      if (rv < 0) co_return Broken(base::Error(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(rv)))));
    }
  }

  // The request is going away: an upload that has not reached its end can never be finished, so the stream
  // is cancelled (the peer must not take the cut body for a whole one) and nothing reads the request again.
  void ReleaseUpload() {
    if (req == nullptr) return;
    req = nullptr;
    if (!reqEOF && !closed) nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, sid, NGHTTP2_CANCEL);
  }
};

namespace {

class H2Body final : public Body {
 public:
  H2Body(std::shared_ptr<H2Session> s, H2Release release, base::ContextPtr ctx, bool keepAfter,
         std::shared_ptr<void> keep)
      : s_(std::move(s)), release_(std::move(release)), ctx_(std::move(ctx)), keepAfter_(keepAfter),
        keep_(std::move(keep)) {
    // A response without a body (HEAD, 204, 304, an empty DATA end) frees the session at once.
    if (s_->bodyEnded && s_->bodyBuf.empty()) Finish();
  }
  ~H2Body() override { Close(); }

  asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) override {
    if (err_) co_return base::Fail(*err_);
    if (done_) co_return std::size_t{0};
    if (!s_) co_return base::Fail(std::string("http2: read on closed body"));
    if (buf.empty()) co_return std::size_t{0};
    H2Session* c = s_.get();
    if (c->bodyOff == c->bodyBuf.size() && !c->bodyEnded) {
      c->bodyBuf.clear();
      c->bodyOff = 0;
      auto st = co_await c->Pump([c] { return !c->bodyBuf.empty() || c->bodyEnded; }, ctx_);
      if (!st) co_return Fail(st.error());
    }
    if (c->bodyOff < c->bodyBuf.size()) {
      std::size_t n = std::min(buf.size(), c->bodyBuf.size() - c->bodyOff);
      std::memcpy(buf.data(), c->bodyBuf.data() + c->bodyOff, n);
      c->bodyOff += n;
      if (c->bodyOff == c->bodyBuf.size() && c->bodyEnded) Finish();
      co_return n;
    }
    if (c->bodyEnded) {
      Finish();
      co_return std::size_t{0};
    }
    co_return Fail(base::Error(fmt::format("http2: stream closed with error code {}", c->closeCode)));
  }

  // Dropped before its end: the stream's rest would meet the next request, so the connection goes.
  void Close() override {
    if (s_) {
      s_->broken = true;
      Release(false);
    }
    keep_.reset();
  }
  void ReleaseRequest() override {
    if (s_) s_->ReleaseUpload();
  }

 private:
  std::unexpected<base::Error> Fail(base::Error e) {
    err_ = e;
    Release(false);
    keep_.reset();
    return base::Fail(std::move(e));
  }

  void Finish() {
    done_ = true;
    // A Context that ended may have queued a close of this stream: never offer it again then.
    Release(keepAfter_ && s_->Reusable() && !(ctx_ && ctx_->Done()));
  }

  // The session may serve the next request once released: nothing here touches it afterwards.
  void Release(bool reusable) {
    auto release = std::move(release_);
    release_ = nullptr;
    s_.reset();
    if (release) release(reusable);
  }

  std::shared_ptr<H2Session> s_;
  H2Release release_;
  base::ContextPtr ctx_;
  bool keepAfter_;
  std::shared_ptr<void> keep_;
  bool done_ = false;
  std::optional<base::Error> err_;
};

// Fields not carried as they stand: the connection-specific ones, and those the request's own head sets
// (":authority" for Host, content-length from the request's length).
bool skippedRequestField(std::string_view name) {
  return detail::ConnectionSpecific(name) || base::EqualFoldASCII(name, "Host") ||
         base::EqualFoldASCII(name, "Content-Length");
}

}  // namespace

base::Result<std::shared_ptr<H2Session>> NewH2Session(Stream* stream, std::string scheme,
                                                      std::size_t maxResponseHeaderBytes) {
  auto s = std::make_shared<H2Session>();
  s->s = stream;
  s->scheme = std::move(scheme);
  s->maxHeaderBytes = maxResponseHeaderBytes;
  if (auto st = s->Init(); !st) return base::Fail(st.error());
  return s;
}

asio::awaitable<bool> H2ServeIdle(std::shared_ptr<H2Session> session, base::Duration wait) {
  H2Session* c = session.get();
  if (c->broken) co_return false;
  c->Reset();
  CloseAfter timer(c->s, wait);
  // Bounded: a peer that keeps the connection busy while we do not use it is not worth keeping.
  for (int round = 0; round < 8; ++round) {
    auto n = co_await c->s->ReadSome(c->readBuf);
    if (!n || timer.Fired()) {
      c->broken = true;
      co_return false;
    }
    auto rv = nghttp2_session_mem_recv(c->sess, reinterpret_cast<const uint8_t*>(c->readBuf.data()), *n);
    if (rv < 0 || nghttp2_session_send(c->sess) != 0) {
      c->broken = true;
      co_return false;
    }
    if (!c->out.empty()) {
      std::string pending = std::move(c->out);
      c->out.clear();
      if (auto st = co_await c->s->WriteAll(pending); !st || timer.Fired()) {
        c->broken = true;
        co_return false;
      }
    }
    if (c->goaway || !nghttp2_session_want_read(c->sess)) co_return false;
    if (!c->s->IdleReadable()) co_return true;
  }
  co_return false;
}

asio::awaitable<H2Exchange> H2RoundTrip(std::shared_ptr<H2Session> session, ClientRequest& req,
                                        H2ExchangeOptions options, H2Release release) {
  if (!req.ctx) req.ctx = base::Context::Background();
  H2Session* c = session.get();
  auto fail = [&](base::Error e) {
    c->broken = true;
    H2Exchange x{base::Fail(std::move(e)), c->Unprocessed()};
    if (release) release(false);
    return x;
  };
  c->Reset();

  std::vector<std::string> names, values;  // kept alive until submitted
  auto add = [&](std::string n, std::string v) {
    names.push_back(std::move(n));
    values.push_back(std::move(v));
  };
  add(":method", req.method);
  add(":scheme", c->scheme);
  add(":authority", req.host.empty() ? req.address : req.host);
  add(":path", req.target);
  for (const auto& e : req.header.Entries()) {
    if (skippedRequestField(e.name)) continue;
    std::string lower = base::ToLowerASCII(e.name);
    for (const auto& v : e.values) {
      // Only "te: trailers" may cross into HTTP/2 (RFC 9113 section 8.2.2).
      if (lower == "te" && !base::EqualFoldASCII(v, "trailers")) continue;
      if (!ValidFieldValue(v)) {
        co_return fail(base::Error(fmt::format("net/http: invalid header field value for {:?}", e.name)));
      }
      add(lower, v);
    }
  }
  const bool hasBody = req.body != nullptr && req.contentLength != 0;
  if (hasBody && req.contentLength > 0) add("content-length", std::to_string(req.contentLength));
  std::vector<nghttp2_nv> nva;
  for (std::size_t i = 0; i < names.size(); ++i) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(names[i].data()), reinterpret_cast<uint8_t*>(values[i].data()),
                             names[i].size(), values[i].size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd{};
  prd.read_callback = H2Session::ReadBody;
  c->req = hasBody ? &req : nullptr;
  c->sid = nghttp2_submit_request(c->sess, nullptr, nva.data(), nva.size(), hasBody ? &prd : nullptr, nullptr);
  if (c->sid < 0) {
    const int err = c->sid;
    c->sid = -1;
    H2Exchange x = fail(base::Error(fmt::format("http2: submit: {}", nghttp2_strerror(err))));
    // Stream ids run out on a long-lived connection: a fresh one takes the request.
    x.unprocessed = err == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE;
    co_return x;
  }

  // The response-head time-out counts from the end of the upload, as for HTTP/1.1.
  auto st = co_await c->Pump([c] { return c->headDone || c->req == nullptr; }, req.ctx);
  if (!st) co_return fail(st.error());
  if (!c->headDone && !c->closed && options.responseHeaderTimeout > base::Duration::zero()) {
    std::optional<CloseAfter> headTimer;
    if (options.headTimer != nullptr) {
      headTimer.emplace(*options.headTimer, c->s, options.responseHeaderTimeout);
    } else {
      headTimer.emplace(c->s, options.responseHeaderTimeout);
    }
    st = co_await c->Pump([c] { return c->headDone; }, req.ctx);
    const bool fired = headTimer->Fired();
    headTimer->Stop();
    if (fired && !req.ctx->Done()) {
      c->gotResponse = true;  // the request may have been acted on: never replayed
      co_return fail(ErrTimeout.WithMessage("net/http: timeout awaiting response headers"));
    }
  } else if (!c->headDone && !c->closed) {
    st = co_await c->Pump([c] { return c->headDone; }, req.ctx);
  }
  if (!st) co_return fail(st.error());
  if (!c->headDone) co_return fail(base::Error(fmt::format("http2: stream closed with error code {}", c->closeCode)));
  ClientResponse resp = std::move(c->resp);
  if (auto cl = resp.header.Get("Content-Length"); !cl.empty()) {
    int64_t v = -1;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && p == cl.data() + cl.size()) resp.contentLength = v;
  }
  if (req.method == "HEAD" || resp.status == 204 || resp.status == 304) resp.contentLength = 0;
  resp.body = std::make_unique<H2Body>(std::move(session), std::move(release), req.ctx, options.keepAfter,
                                       std::move(options.keep));
  co_return H2Exchange{std::move(resp), false};
}

}  // namespace detail

asio::awaitable<base::Result<ClientResponse>> RoundTripH2COnStream(StreamPtr stream, ClientRequest& req,
                                                                  base::Duration responseHeaderTimeout) {
  // A connection of its own: the stream goes with the response body, or at once on an error.
  struct Owned {
    StreamPtr s;
    ~Owned() {
      if (s) s->Close();
    }
  };
  auto owned = std::make_shared<Owned>();
  owned->s = std::move(stream);
  auto session = detail::NewH2Session(owned->s.get(), "http", 1 << 20);
  if (!session) co_return base::Fail(session.error());
  detail::H2ExchangeOptions o;
  o.keepAfter = false;
  o.keep = owned;
  o.responseHeaderTimeout = responseHeaderTimeout;
  auto x = co_await detail::H2RoundTrip(std::move(*session), req, std::move(o), nullptr);
  co_return std::move(x.result);
}

}  // namespace kavren::net::http
