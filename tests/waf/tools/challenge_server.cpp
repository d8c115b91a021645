// The WAF's proof-of-work challenge behind the node's HTTP server, for the headless-browser test
// (tests/e2e/test_browser_challenge.py). HTTPS on 127.0.0.1 with a throw-away certificate, HTTP/2 and
// HTTP/1.1; the challenge manager reads its settings from the environment as the node's does.
//
//   KAVREN_WAF_CHALLENGE_SECRET_FILE=/scratch/secret kavren-waf-challenge-server
//       prints "port=N" once it listens; runs until its standard input closes
//
// Every path but the verify endpoint is a page behind the clearance: with a valid "kavren_clearance" cookie
// it answers 200 with the page, else the challenge page when the request can run it, else a plain 403.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/strings.h"
#include "net/http/http.h"
#include "support/http_test_server.h"
#include "waf/challenge.h"
#include "waf/client_ip.h"

namespace asio = boost::asio;
namespace http = kavren::net::http;
namespace waf = kavren::waf;

namespace {

asio::awaitable<void> Serve(http::ResponseWriter& w, http::Request& r) {
  waf::challengeManager& mgr = waf::GetChallengeManager();
  std::string clientIP = waf::getClientIP(r, {});
  if (co_await mgr.HandleVerify(w, r, clientIP)) co_return;
  if (mgr.HasClearance(r, clientIP)) {
    std::string page = "<!DOCTYPE html><html><head><title>Final page</title></head><body><p>Final page for <code>" +
                       kavren::base::HTMLEscape(r.requestURI) + "</code></p></body></html>\n";
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    (void)co_await w.Write(page);
    co_return;
  }
  if (waf::challengeEligibleRequest(r)) {
    co_await mgr.ServeChallenge(w, r, clientIP, "");
    co_return;
  }
  co_await http::Error(w, "challenge required", 403);
}

}  // namespace

int main() {
  // A test must never write the node's real secret file.
  if (std::getenv("KAVREN_WAF_CHALLENGE_SECRET_FILE") == nullptr) {
    std::fprintf(stderr, "set KAVREN_WAF_CHALLENGE_SECRET_FILE to a scratch path\n");
    return 2;
  }
  if (!waf::GetChallengeManager().Available()) {
    std::fprintf(stderr, "challenge manager has no secret: %s\n",
                 waf::GetChallengeManager().SecretError()->Message().c_str());
    return 1;
  }
  kavren::testing::HttpTestServer server(http::MakeHandler(Serve));
  std::printf("port=%u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
