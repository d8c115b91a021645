// The capture inside the node's HTTP server, in front of a reverse proxy to an echo backend: the backend
// must receive every body byte for byte whatever the capture kept, over HTTP/1.1 (with a length, chunked,
// after "100 Continue", stalled) and HTTP/2.
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "net/client_backend.h"
#include "net/http/http.h"
#include "support/http_test_server.h"
#include "waf/body.h"

namespace kavren::waf {
namespace {

namespace asio = boost::asio;
namespace http = net::http;
using namespace std::chrono_literals;
using kavren::testing::HttpTestServer;
using kavren::testing::RawClient;

constexpr int64_t kLimit = 2048;

std::string SHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(' ' + (i * 31 + i / 95) % 95);
  return s;
}

// Captures made by the handler, handed to the test thread.
class Captures {
 public:
  void Add(BodyCapture c) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(c));
    cv_.notify_all();
  }
  BodyCapture Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 20s, [this] { return !q_.empty(); })) throw std::runtime_error("no capture came");
    BodyCapture c = std::move(q_.front());
    q_.pop_front();
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BodyCapture> q_;
};

struct Response {
  int status = 0;
  int informational100 = 0;  // "100 Continue" heads before it
  std::string body;
};

// Reads one response (after any 1xx heads) with a Content-Length or chunked body.
Response ReadResponse(RawClient& c, std::string& in) {
  Response resp;
  auto fill = [&] {
    std::string s = c.ReadSome();
    if (s.empty()) throw std::runtime_error("connection ended inside a response: " + in);
    in += s;
  };
  for (;;) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) fill();
    std::string head = in.substr(0, end + 2);
    in.erase(0, end + 4);
    resp.status = std::stoi(head.substr(9, 3));
    if (resp.status >= 100 && resp.status < 200) {
      if (resp.status == 100) ++resp.informational100;
      continue;
    }
    std::string lower = base::ToLowerASCII(head);
    if (std::size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
      std::size_t n = std::stoul(head.substr(cl + 17));
      while (in.size() < n) fill();
      resp.body = in.substr(0, n);
      in.erase(0, n);
    } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        std::size_t eol;
        while ((eol = in.find("\r\n")) == std::string::npos) fill();
        std::size_t n = std::stoul(in.substr(0, eol), nullptr, 16);
        while (in.size() < eol + 2 + n + 2) fill();
        resp.body += in.substr(eol + 2, n);
        in.erase(0, eol + 2 + n + 2);
        if (n == 0) break;
      }
    }
    return resp;
  }
}

std::string Head(std::string_view path, std::string_view framing, std::string_view extra = {}) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/octet-stream\r\n{}{}\r\n",
                     path, framing, extra);
}

std::string Chunked(std::string_view data, std::size_t piece) {
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += piece) {
    std::string_view p = data.substr(i, piece);
    out += fmt::format("{:x}\r\n", p.size());
    out += p;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

class BodyServerTest : public ::testing::Test {
 protected:
  BodyServerTest()
      : proxy_(kavren::testing::ProxyTo(backend_.Address())),
        server_(http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
          BodyCapture cap = co_await CaptureBodyForInspection(r, kLimit, wait_.load());
          if (r.url.path == "/hijack") {
            // The connection cannot be taken over while the read the capture left is still under way
            // (tried before the test is told of the capture, so the client has not sent the rest yet).
            auto h = http::HijackThrough(w);
            captures_.Add(cap);
            // Built before the await: g++ 12 destroys a conditional's temporary twice inside co_await.
            const std::string text = h ? std::string("taken\n") : h.error().Message() + "\n";
            w.WriteHeader(h ? 200 : 409);
            co_await w.Write(text);
            co_return;
          }
          captures_.Add(cap);
          if (r.url.path == "/deny") {
            // A handler that answers without reading what the capture left under way.
            w.WriteHeader(403);
            co_await w.Write("denied\n");
            co_return;
          }
          co_await proxy_->ServeHTTP(w, r);
        })) {}

  kavren::testing::PyBackend backend_;
  std::shared_ptr<http::ReverseProxy> proxy_;
  std::atomic<base::Duration> wait_{kBodyCaptureWait};
  Captures captures_;
  HttpTestServer server_;  // last: its handler uses the members above
};

TEST_F(BodyServerTest, HTTP1BodiesReachTheBackendWholeWhileTheCaptureSawLimitPlusOne) {
  const std::string data = Pattern(3000);
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"content-length", Head("/echo", "Content-Length: 3000\r\n") + data},
      {"chunked", Head("/echo", "Transfer-Encoding: chunked\r\n") + Chunked(data, 700)},
  };
  for (const auto& c : cases) {
    RawClient client(server_.Port(), true);
    ASSERT_TRUE(client.Write(c.request)) << c.name;
    std::string in;
    Response resp = ReadResponse(client, in);
    BodyCapture cap = captures_.Next();
    EXPECT_EQ(resp.status, 200) << c.name;
    EXPECT_EQ(SHA256(resp.body), SHA256(data)) << c.name << ": backend got " << resp.body.size() << " bytes";
    EXPECT_EQ(cap.captured, 2049u) << c.name;
    EXPECT_TRUE(cap.truncated) << c.name;
    EXPECT_EQ(cap.inspection, data.substr(0, 2049)) << c.name;
  }
}

std::size_t Collect(char* p, std::size_t s, std::size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

TEST_F(BodyServerTest, HTTP2BodyReachesTheBackendWhole) {
  const std::string data = Pattern(3000);
  std::string body;
  CURL* c = curl_easy_init();
  std::string url = fmt::format("https://localhost:{}/echo", server_.Port());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, server_.CertFile().c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, data.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
  CURLcode rc = curl_easy_perform(c);
  long status = 0, version = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
  curl_easy_cleanup(c);
  ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  EXPECT_EQ(version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(SHA256(body), SHA256(data)) << "backend got " << body.size() << " bytes";
  BodyCapture cap = captures_.Next();
  EXPECT_EQ(cap.captured, 2049u);
  EXPECT_TRUE(cap.truncated);
}

// The capture makes the body's first read, which sends "100 Continue"; replaying the captured bytes must not
// make the server send it again.
TEST_F(BodyServerTest, ExpectContinueIsAnsweredOnce) {
  const std::string data = Pattern(3000);
  RawClient client(server_.Port(), true);
  ASSERT_TRUE(client.Write(Head("/echo", "Content-Length: 3000\r\n", "Expect: 100-continue\r\n")));
  std::string in = client.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(in.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << in;
  ASSERT_TRUE(client.Write(data));
  Response resp = ReadResponse(client, in);
  EXPECT_EQ(resp.informational100, 1);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(SHA256(resp.body), SHA256(data));
  EXPECT_EQ(captures_.Next().captured, 2049u);
}

// A client that stops after 100 bytes is inspected on them once the wait is over, and its body still reaches
// the backend whole when it goes on.
TEST_F(BodyServerTest, StalledBodyIsInspectedAfterTheWaitAndStillArrivesWhole) {
  wait_ = std::chrono::milliseconds(300);
  const std::string data = Pattern(3000);
  RawClient client(server_.Port(), true);
  ASSERT_TRUE(client.Write(Head("/echo", "Content-Length: 3000\r\n") + data.substr(0, 100)));
  BodyCapture cap = captures_.Next();
  EXPECT_TRUE(cap.timedOut);
  EXPECT_EQ(cap.captured, 100u);
  EXPECT_EQ(cap.inspection, data.substr(0, 100));
  ASSERT_TRUE(client.Write(data.substr(100)));
  std::string in;
  Response resp = ReadResponse(client, in);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(SHA256(resp.body), SHA256(data)) << "backend got " << resp.body.size() << " bytes";
}

// The handler answers while the read the capture left is still waiting for the client: the server reads the
// rest of the body only after that read, and the connection serves the next request as usual.
TEST_F(BodyServerTest, AnswerBeforeAStalledBodyKeepsTheConnectionSound) {
  wait_ = std::chrono::milliseconds(200);
  const std::string data = Pattern(3000);
  RawClient client(server_.Port(), true);
  ASSERT_TRUE(client.Write(Head("/deny", "Content-Length: 3000\r\n") + data.substr(0, 100)));
  EXPECT_EQ(captures_.Next().captured, 100u);
  ASSERT_TRUE(client.Write(data.substr(100)));
  std::string in;
  Response denied = ReadResponse(client, in);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "denied\n");

  wait_ = kBodyCaptureWait;
  ASSERT_TRUE(client.Write(Head("/echo", "Content-Length: 5\r\n") + "again"));
  Response next = ReadResponse(client, in);
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "again");
  EXPECT_EQ(captures_.Next().captured, 5u);
}

TEST_F(BodyServerTest, HijackIsRefusedWhileABodyReadIsUnderWay) {
  wait_ = std::chrono::milliseconds(200);
  const std::string data = Pattern(3000);
  RawClient client(server_.Port(), true);
  ASSERT_TRUE(client.Write(Head("/hijack", "Content-Length: 3000\r\n") + data.substr(0, 100)));
  EXPECT_EQ(captures_.Next().captured, 100u);
  ASSERT_TRUE(client.Write(data.substr(100)));
  std::string in;
  Response refused = ReadResponse(client, in);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "http: Hijack called while the request body is being read\n");
}

}  // namespace
}  // namespace kavren::waf
