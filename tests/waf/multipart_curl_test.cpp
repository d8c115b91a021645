// Multipart bodies as a real client writes them: curl -F posts to a loopback listener of this test, which keeps
// the body bytes, and the summary is checked against what was posted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/client_backend.h"
#include "net/http/http.h"
#include "waf/redact.h"

namespace kavren::waf {
namespace {

namespace http = net::http;
using namespace std::chrono_literals;

// Both values come from the same request: the boundary in contentType is what splits body into
// parts, so a test must hand the pair on together.
struct Posted {
  std::string contentType;
  std::string body;
};

// Accepts one connection on 127.0.0.1, reads one request with a Content-Length body, answers 200 and closes.
class OneRequestListener {
 public:
  OneRequestListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves sin_port at 0, which makes the kernel pick a free port at bind.
    // Listening starts before the constructor returns, so curl may connect before Take reaches
    // accept and waits in the backlog.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 1) != 0) {
      throw std::runtime_error("listen");
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~OneRequestListener() { ::close(fd_); }
  uint16_t Port() const { return port_; }

  Posted Take(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) throw std::runtime_error("curl did not connect");
    int c = ::accept(fd_, nullptr, nullptr);
    // Whole seconds only: 20000 ms gives 20, while anything under 1000 ms gives 0, which means no
    // timeout. It bounds each recv, not the request as a whole.
    timeval tv{static_cast<time_t>(limit.count() / 1000), 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[65536];
    std::size_t headEnd = std::string::npos;
    std::size_t want = 0;
    // Each pass looks at what has arrived before reading more, because the head and some of the
    // body can come in one recv. Once headEnd is set, the head is not parsed again.
    for (;;) {
      if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
        headEnd += 4;
        http::Header h;
        std::string_view head(in.data(), headEnd);
        // Starts behind the request line, at 23 for "POST /upload HTTP/1.1", and stops at headEnd
        // - 2, where the empty line begins.
        for (std::size_t pos = head.find("\r\n") + 2; pos < headEnd - 2;) {
          std::size_t eol = head.find("\r\n", pos);
          std::string_view line = head.substr(pos, eol - pos);
          std::size_t colon = line.find(':');
          // Skips the colon and the one space after it: in "Content-Length: 42" the colon is at 14
          // and the value starts at 16.
          h.Add(line.substr(0, colon), line.substr(colon + 2));
          pos = eol + 2;
        }
        contentType_ = h.Get("Content-Type");
        want = std::stoul(h.Get("Content-Length"));
      }
      // The body is binary and may contain any byte sequence, so only the announced length tells
      // where it ends.
      if (headEnd != std::string::npos && in.size() - headEnd >= want) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // Zero means the peer closed early, a negative value an error or the receive timeout.
      if (n <= 0) {
        ::close(c);
        throw std::runtime_error("request cut short");
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    const char* answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(c, answer, std::strlen(answer), MSG_NOSIGNAL);
    ::close(c);
    return {contentType_, in.substr(headEnd, want)};
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string contentType_;
};

class CurlMultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("kavren-waf-multipart-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // A fixed seed gives the same bytes in every run.
    std::mt19937 rng(7);
    // The length is explicit because the literal contains zero bytes; without it the string would
    // end after the first 8 of the 16.
    png_ = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    while (png_.size() < 3000) png_.push_back(static_cast<char>(rng() & 0xFF));
    // Both files exceed the 2048 bytes that the summary shows, so the expected text also proves
    // the truncation.
    svg_ = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(document.cookie)</script>";
    while (svg_.size() < 3000) svg_ += "<rect width=\"1\" height=\"1\"/>\n";
    // The temporary stream closes at the end of the statement, so the file is complete before curl
    // opens it.
    std::ofstream(dir_ / "a.png", std::ios::binary) << png_;
    std::ofstream(dir_ / "b.svg", std::ios::binary) << svg_;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs curl with the -F arguments and returns the request it made.
  Posted Post(const std::vector<std::string>& fields) {
    OneRequestListener l;
    // The empty "Expect:" stops curl from sending that header and then waiting for a 100 Continue
    // that the listener does not send.
    std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "--max-time", "20", "-H", "Expect:"};
    for (const auto& f : fields) {
      argv.push_back("-F");
      argv.push_back(f);
    }
    argv.push_back(fmt::format("http://127.0.0.1:{}/upload", l.Port()));
    kavren::testing::ChildProcess curl;
    curl.Start(argv);
    // Take has to run before the wait for curl's end, since curl finishes only once it has its
    // answer.
    Posted p = l.Take(20s);
    curl.ReadLine(5s);  // until curl ends (its stdout closes)
    return p;
  }

  std::string File(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  std::string png_;
  std::string svg_;
};

// The part named same sends the PNG bytes declared as SVG and is expected as content, whereas png
// is replaced by a placeholder: the declared type decides, not the bytes or the file name.
TEST_F(CurlMultipartTest, TwentyPartsSummarisedOnTheFirstSixteen) {
  std::vector<std::string> fields = {
      "password=' OR '1'='1",
      "png=@" + File("a.png") + ";type=image/png",
      "svg=@" + File("b.svg") + ";type=image/svg+xml",
      "same=@" + File("a.png") + ";type=image/svg+xml",
  };
  for (int i = 5; i <= 20; ++i) fields.push_back(fmt::format("field{}=value {}", i, i));
  Posted p = Post(fields);
  ASSERT_TRUE(p.contentType.starts_with("multipart/form-data; boundary=")) << p.contentType;

  http::Request r;
  r.header.Set("Content-Type", p.contentType);
  const std::string summary = sanitizeRequestBodyForInspection(r, p.body);

  std::string want =
      "\npart name=password disposition=form-data; name=\"password\" content-type=text/plain content=[redacted]"
      "\npart name=png disposition=form-data; name=\"png\"; filename=\"a.png\" filename=a.png"
      " content-type=image/png content=[binary-file-redacted]"
      "\npart name=svg disposition=form-data; name=\"svg\"; filename=\"b.svg\" filename=b.svg"
      " content-type=image/svg+xml content=" + svg_.substr(0, 2048) +
      "\npart name=same disposition=form-data; name=\"same\"; filename=\"a.png\" filename=a.png"
      " content-type=image/svg+xml content=" + png_.substr(0, 2048);
  // The four named parts plus fields 5 to 16 make sixteen; fields 17 to 20 must leave no trace in
  // the summary.
  for (int i = 5; i <= 16; ++i) {
    want += fmt::format("\npart name=field{0} disposition=form-data; name=\"field{0}\" content-type=text/plain"
                        " content=value {0}",
                        i);
  }
  EXPECT_EQ(summary, want);
  EXPECT_EQ(summary.find("field17"), std::string::npos);
  EXPECT_NE(p.body.find("field20"), std::string::npos);  // the parts were sent, only not inspected
}

// The capture keeps limit + 1 bytes of a large upload: the part it cuts shows its first 2048 bytes when that
// much arrived, and the summary still names the parts before it.
TEST_F(CurlMultipartTest, CaptureCutInsideAFilePart) {
  Posted p = Post({"note=hello", "svg=@" + File("b.svg") + ";type=image/svg+xml", "tail=x"});
  http::Request r;
  r.header.Set("Content-Type", p.contentType);
  // The cut is measured from the file's first byte, so it doesn't depend on the length of the
  // boundary or part headers.
  const std::size_t svgStart = p.body.find("<svg");
  ASSERT_NE(svgStart, std::string::npos);
  // 2500 lies between the 2048 bytes shown and the file's size of at least 3000, so the part has
  // no closing boundary and the tail part is missing altogether.
  const std::string summary = sanitizeRequestBodyForInspection(r, p.body.substr(0, svgStart + 2500));
  EXPECT_EQ(summary,
            "\npart name=note disposition=form-data; name=\"note\" content-type=text/plain content=hello"
            "\npart name=svg disposition=form-data; name=\"svg\"; filename=\"b.svg\" filename=b.svg"
            " content-type=image/svg+xml content=" +
                svg_.substr(0, 2048));
}

}  // namespace
}  // namespace kavren::waf
