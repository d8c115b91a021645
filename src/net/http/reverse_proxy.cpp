#include "net/http/reverse_proxy.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

namespace kavren::net::http {

namespace {

constexpr std::size_t kCopyBuffer = 32 * 1024;

constexpr std::string_view kHopHeaders[] = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void RemoveHopByHopHeaders(Header& h) {
  if (const auto* conn = h.Values("Connection")) {
    std::vector<std::string> listed;
    for (const auto& v : *conn) {
      std::string_view rest = v;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view name = Trim(rest.substr(0, comma));
        if (!name.empty()) listed.emplace_back(name);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    for (const auto& name : listed) h.Del(name);
  }
  for (auto name : kHopHeaders) h.Del(name);
}

asio::awaitable<void> ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) {
  ClientRequest out;
  out.method = r.method;
  out.target = r.url.RequestURI();
  out.host = r.host;
  out.header = r.header;
  out.ctx = r.ctx;
  if (r.body != nullptr && r.contentLength != 0) {
    out.contentLength = r.contentLength;
    out.body = BorrowBody(r.body.get());
  }
  RemoveHopByHopHeaders(out.header);
  if (rewrite) {
    for (auto name : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) out.header.Del(name);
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
  for (const auto& e : resp.header.Entries()) {
    // Cookies the handler set before proxying (a sticky-backend cookie) stay beside the backend's own.
    if (e.name != "Set-Cookie") dst.Del(e.name);
    for (const auto& v : e.values) dst.Add(e.name, v);
  }
  w.WriteHeader(resp.status);
  // A streamed answer (no length: SSE, long polls) shows its head to the client at once.
  if (resp.contentLength < 0) (void)co_await FlushThrough(w);

  // Not zero-filled: every byte handed on was first read into it.
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  for (;;) {
    auto n = co_await resp.body->Read(std::span<char>(buf.get(), kCopyBuffer));
    if (!n) {
      // The backend broke off (or the client went away): cut the client's transfer so it cannot look
      // complete.
      resp.body->Close();
      w.Abort();
      throw AbortHandler();
    }
    if (*n == 0) break;
    if (auto st = co_await w.Write(std::string_view(buf.get(), *n)); !st) {
      resp.body->Close();
      w.Abort();
      throw AbortHandler();
    }
    (void)co_await FlushThrough(w);
  }
}

}  // namespace kavren::net::http
