// Cleartext HTTP/2 with prior knowledge (RFC 9113 section 3.3) for one request on a caller-held stream. The
// connection lives as long as the response body; the body's reads drive it, so nothing is read from the
// peer that nobody asked for beyond one receive buffer.
#include <nghttp2/nghttp2.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "base/strings.h"
#include "net/http/client_internal.h"
#include "net/http/transport.h"

namespace kavren::net::http {

namespace {

constexpr std::size_t kH2ReadChunk = 16 * 1024;
constexpr std::size_t kH2BodyChunk = 16 * 1024;

struct H2Conn {
  StreamPtr s;
  nghttp2_session* sess = nullptr;
  std::string out;
  int32_t sid = -1;
  ClientResponse resp;
  bool headDone = false, bodyEnded = false, closed = false;
  uint32_t closeCode = 0;
  std::string bodyBuf;
  std::size_t bodyOff = 0;
  std::size_t headerBytes = 0;
  std::vector<char> readBuf = std::vector<char>(kH2ReadChunk);
  // Request body: read ahead one chunk at a time while nghttp2 waits (deferred data). Null once the upload is
  // complete or given up (ReleaseUpload): the caller's request may be gone then.
  ClientRequest* req = nullptr;
  std::string reqChunk;
  bool reqDeferred = false, reqEOF = false;
  std::optional<base::Error> reqErr;

  ~H2Conn() {
    if (sess) nghttp2_session_del(sess);
    if (s) s->Close();
  }

  static ssize_t Send(nghttp2_session*, const uint8_t* data, size_t len, int, void* u) {
    static_cast<H2Conn*>(u)->out.append(reinterpret_cast<const char*>(data), len);
    return static_cast<ssize_t>(len);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void* u) {
    auto* c = static_cast<H2Conn*>(u);
    if (f->hd.stream_id != c->sid || c->headDone) return 0;
    c->headerBytes += nlen + vlen + 32;
    if (c->headerBytes > (1u << 20)) return NGHTTP2_ERR_CALLBACK_FAILURE;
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
    auto* c = static_cast<H2Conn*>(u);
    if (f->hd.stream_id != c->sid) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && c->resp.status >= 200) c->headDone = true;
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (c->headDone) c->bodyEnded = true;
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t sid, const uint8_t* data, size_t len, void* u) {
    auto* c = static_cast<H2Conn*>(u);
    if (sid == c->sid) c->bodyBuf.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t sid, uint32_t code, void* u) {
    auto* c = static_cast<H2Conn*>(u);
    if (sid == c->sid) {
      c->closed = true;
      c->closeCode = code;
    }
    return 0;
  }
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                          void* u) {
    auto* c = static_cast<H2Conn*>(u);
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

  // Moves the connection on until done() holds, the stream of the request closes, or an error.
  template <typename Done>
  asio::awaitable<base::Status> Pump(Done done, const base::ContextPtr& ctx) {
    detail::CloseOnCancel cancel(ctx, s.get());
    for (;;) {
      if (reqDeferred && !reqEOF && req != nullptr) {
        reqChunk.resize(kH2BodyChunk);
        auto r = co_await req->body->Read(std::span<char>(reqChunk.data(), reqChunk.size()));
        if (!r) {
          reqErr = r.error();
          reqChunk.clear();
          nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, sid, NGHTTP2_CANCEL);
          co_return base::Fail(r.error().Wrap("http2: read request body: "));
        }
        reqChunk.resize(*r);
        if (*r == 0) {
          reqEOF = true;
          req = nullptr;
        }
        reqDeferred = false;
        nghttp2_session_resume_data(sess, sid);
      }
      if (int rv = nghttp2_session_send(sess); rv != 0) {
        co_return base::Fail(fmt::format("http2: send: {}", nghttp2_strerror(rv)));
      }
      if (!out.empty()) {
        std::string pending = std::move(out);
        out.clear();
        if (auto st = co_await s->WriteAll(pending); !st) {
          if (ctx && ctx->Done()) co_return base::Fail(ctx->Err()->Wrap("http2: write: "));
          co_return base::Fail(st.error().Wrap("http2: write: "));
        }
      }
      if (done() || closed) co_return base::Ok();
      if (reqDeferred && !reqEOF && req != nullptr) continue;  // the request body has the next move
      if (!nghttp2_session_want_read(sess) && !nghttp2_session_want_write(sess)) {
        co_return base::Fail(std::string("http2: connection ended"));
      }
      auto n = co_await s->ReadSome(readBuf);
      if (ctx && ctx->Done()) co_return base::Fail(ctx->Err()->Wrap("http2: read: "));
      if (!n) {
        if (n.error().Is(ErrEOF)) co_return base::Fail(std::string("http2: unexpected EOF"));
        co_return base::Fail(n.error().Wrap("http2: read: "));
      }
      auto rv = nghttp2_session_mem_recv(sess, reinterpret_cast<const uint8_t*>(readBuf.data()), *n);
      if (rv < 0) co_return base::Fail(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(rv))));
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

class H2Body final : public Body {
 public:
  H2Body(std::unique_ptr<H2Conn> c, base::ContextPtr ctx) : c_(std::move(c)), ctx_(std::move(ctx)) {}
  asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) override {
    if (!c_) co_return base::Fail(std::string("http2: read on closed body"));
    if (buf.empty()) co_return std::size_t{0};
    H2Conn* c = c_.get();
    if (c->bodyOff == c->bodyBuf.size() && !c->bodyEnded) {
      c->bodyBuf.clear();
      c->bodyOff = 0;
      auto st = co_await c->Pump([c] { return !c->bodyBuf.empty() || c->bodyEnded; }, ctx_);
      if (!st) co_return base::Fail(st.error());
    }
    if (c->bodyOff < c->bodyBuf.size()) {
      std::size_t n = std::min(buf.size(), c->bodyBuf.size() - c->bodyOff);
      std::memcpy(buf.data(), c->bodyBuf.data() + c->bodyOff, n);
      c->bodyOff += n;
      co_return n;
    }
    if (c->bodyEnded) co_return std::size_t{0};
    co_return base::Fail(fmt::format("http2: stream closed with error code {}", c->closeCode));
  }
  void Close() override { c_.reset(); }
  void ReleaseRequest() override {
    if (c_) c_->ReleaseUpload();
  }

 private:
  std::unique_ptr<H2Conn> c_;
  base::ContextPtr ctx_;
};

// Fields not carried as they stand: the connection-specific ones, and those the request's own head sets
// (":authority" for Host, content-length from the request's length).
bool skippedRequestField(std::string_view name) {
  return detail::ConnectionSpecific(name) || base::EqualFoldASCII(name, "Host") ||
         base::EqualFoldASCII(name, "Content-Length");
}

}  // namespace

asio::awaitable<base::Result<ClientResponse>> RoundTripH2COnStream(StreamPtr stream, ClientRequest& req) {
  if (!req.ctx) req.ctx = base::Context::Background();
  auto c = std::make_unique<H2Conn>();
  c->s = std::move(stream);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, H2Conn::Send);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2Conn::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2Conn::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2Conn::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2Conn::OnClose);
  int rv = nghttp2_session_client_new(&c->sess, cbs, c.get());
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) co_return base::Fail(fmt::format("http2: session: {}", nghttp2_strerror(rv)));
  nghttp2_submit_settings(c->sess, NGHTTP2_FLAG_NONE, nullptr, 0);

  std::vector<std::string> names, values;  // kept alive until submitted
  auto add = [&](std::string n, std::string v) {
    names.push_back(std::move(n));
    values.push_back(std::move(v));
  };
  add(":method", req.method);
  add(":scheme", "http");
  add(":authority", req.host.empty() ? req.address : req.host);
  add(":path", req.target);
  for (const auto& e : req.header.Entries()) {
    if (skippedRequestField(e.name)) continue;
    std::string lower = base::ToLowerASCII(e.name);
    for (const auto& v : e.values) {
      // Only "te: trailers" may cross into HTTP/2 (RFC 9113 section 8.2.2).
      if (lower == "te" && !base::EqualFoldASCII(v, "trailers")) continue;
      if (!ValidFieldValue(v)) co_return base::Fail(fmt::format("net/http: invalid header field value for {:?}", e.name));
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
  prd.read_callback = H2Conn::ReadBody;
  c->req = hasBody ? &req : nullptr;
  c->sid = nghttp2_submit_request(c->sess, nullptr, nva.data(), nva.size(), hasBody ? &prd : nullptr, nullptr);
  if (c->sid < 0) co_return base::Fail(fmt::format("http2: submit: {}", nghttp2_strerror(c->sid)));

  H2Conn* cp = c.get();
  auto st = co_await c->Pump([cp] { return cp->headDone; }, req.ctx);
  if (!st) co_return base::Fail(st.error());
  if (!c->headDone) co_return base::Fail(fmt::format("http2: stream closed with error code {}", c->closeCode));
  ClientResponse resp = std::move(c->resp);
  if (auto cl = resp.header.Get("Content-Length"); !cl.empty()) {
    int64_t v = -1;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && p == cl.data() + cl.size()) resp.contentLength = v;
  }
  if (req.method == "HEAD" || resp.status == 204 || resp.status == 304) resp.contentLength = 0;
  resp.body = std::make_unique<H2Body>(std::move(c), req.ctx);
  co_return resp;
}

}  // namespace kavren::net::http
