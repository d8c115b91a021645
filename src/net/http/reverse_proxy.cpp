#include "net/http/reverse_proxy.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace kavren::net::http {

namespace {

constexpr std::size_t kCopyBuffer = 32 * 1024;
// Spare copy buffers a thread keeps; more requests than this in flight at once allocate their own.
constexpr std::size_t kSpareBuffers = 4;

// Set once this thread's spares are destroyed at thread exit: a request torn down after that frees its own.
thread_local bool tlsSparesGone = false;

// This thread's spare buffers. A request holds its buffer across its awaits, while other requests of the
// worker run and take buffers of their own, so the spares are a list and not a single buffer.
struct SpareBuffers {
  std::vector<std::unique_ptr<char[]>> list;
  ~SpareBuffers() { tlsSparesGone = true; }
};
thread_local SpareBuffers tlsSpares;

// The body copy buffer of one request: a spare of this thread when there is one, handed back at the end.
class CopyBuffer {
 public:
  CopyBuffer() {
    if (!tlsSparesGone && !tlsSpares.list.empty()) {
      buf_ = std::move(tlsSpares.list.back());
      tlsSpares.list.pop_back();
    } else {
      // Not zero-filled: every byte handed on was first read into it.
      buf_ = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    }
  }
  ~CopyBuffer() {
    if (tlsSparesGone || tlsSpares.list.size() >= kSpareBuffers) return;
    if (tlsSpares.list.capacity() == 0) tlsSpares.list.reserve(kSpareBuffers);
    tlsSpares.list.push_back(std::move(buf_));
  }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;

  std::span<char> span() { return {buf_.get(), kCopyBuffer}; }

 private:
  std::unique_ptr<char[]> buf_;
};

constexpr std::string_view kHopHeaders[] = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

// What a client claims about the hops before us; the rewrite states what the node vouches for instead.
constexpr std::string_view kForwardingHeaders[] = {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
                                                   "X-Forwarded-Proto"};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void RemoveHopByHopHeaders(Header& h) {
  // Taken out first: the names it lists are then removed from the map its values lived in.
  const HeaderValues conn = h.Take("Connection");
  for (const auto& v : conn) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view name = Trim(rest.substr(0, comma));
      if (!name.empty()) h.Del(name);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  h.DelAll(kHopHeaders);
}

bool IsHopByHopHeader(std::string_view name) {
  for (std::string_view hop : kHopHeaders) {
    if (base::EqualFoldASCII(name, hop)) return true;
  }
  return false;
}

asio::awaitable<void> ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) {
  ClientRequest out;
  out.method = r.method;
  out.target = r.url.RequestURI();
  out.host = r.host;
  // Moved, not copied: nothing reads the inbound fields once the proxy has them (see ProxyRequest).
  out.header = std::move(r.header);
  out.ctx = r.ctx;
  if (r.body != nullptr && r.contentLength != 0) {
    out.contentLength = r.contentLength;
    out.body = BorrowBody(r.body.get());
  }
  RemoveHopByHopHeaders(out.header);
  if (rewrite) {
    out.header.DelAll(kForwardingHeaders);
    ProxyRequest pr{r, out};
    rewrite(pr);
  }

  auto fail = [&](const base::Error& err) -> asio::awaitable<void> {
    if (errorHandler) {
      co_await errorHandler(w, r, err);
    } else {
      w.WriteHeader(502);
    }
  };

  base::Result<ClientResponse> res = base::Fail("http: reverse proxy has no transport");
  if (transport) res = co_await transport->RoundTrip(out);
  if (!res) {
    co_await fail(res.error());
    co_return;
  }
  ClientResponse& resp = *res;
  RemoveHopByHopHeaders(resp.header);
  if (modifyResponse) {
    if (auto st = modifyResponse(resp, r); !st) {
      resp.body->Close();
      co_await fail(st.error());
      co_return;
    }
  }
  Header& dst = w.Header();
  for (Header::Entry& e : resp.header.Release()) {
    // Cookies the handler set before proxying (a sticky-backend cookie) stay beside the backend's own.
    if (e.name != "Set-Cookie") dst.Del(e.name);
    dst.Add(std::move(e));
  }
  w.WriteHeader(resp.status);
  // A streamed answer (no length: SSE, long polls) shows its head to the client at once.
  if (resp.contentLength < 0) (void)co_await FlushThrough(w);

  CopyBuffer buf;
  for (;;) {
    auto n = co_await resp.body->Read(buf.span());
    if (!n) {
      // The backend broke off (or the client went away): cut the client's transfer so it cannot look
      // complete.
      resp.body->Close();
      w.Abort();
      throw AbortHandler();
    }
    if (*n == 0) break;
    if (auto st = co_await w.Write(std::string_view(buf.span().data(), *n)); !st) {
      resp.body->Close();
      w.Abort();
      throw AbortHandler();
    }
    (void)co_await FlushThrough(w);
  }
}

}  // namespace kavren::net::http
