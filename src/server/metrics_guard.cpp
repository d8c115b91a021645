/*
 * Gates a wrapped handler: a request either reaches it or gets a bare 401 or 403. The constructor
 * turns the settings into an expected header value, single addresses and networks, and these stay
 * unchanged afterwards. For each request, Allowed lets the first configured rule decide alone,
 * without falling through to a weaker or stronger one. The client is judged by the request's
 * remote address; no forwarding header is read.
 */
#include "server/metrics_guard.h"

#include <openssl/crypto.h>

#include <utility>

#include "base/strings.h"

namespace kavren::server {

namespace asio = boost::asio;

namespace {

// The host part of "host:port" when the text splits so, else the whole text; trimmed, brackets removed.
std::string HostPart(std::string_view remoteAddr) {
  std::string host;
  if (auto split = base::SplitHostPort(remoteAddr)) {
    host = split->first;
  } else {
    host = std::string(remoteAddr);
  }
  std::string_view h = base::TrimSpace(host);
  // The size test comes first because front() and back() are undefined on an empty view. A bare
  // "[::1]" that does not split becomes "::1" here.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::optional<base::IPAddr> ParseHostIP(std::string_view host) {
  auto addr = base::ParseAddr(host);
  if (!addr || !addr->Zone().empty()) return std::nullopt;
  return addr->Unmap();
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length is not secret; only the bytes are compared in constant time.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

class metricsGuard final : public http::Handler {
 public:
  metricsGuard(http::HandlerPtr next, std::string token, bool isPublic, const std::vector<std::string>& allowed)
      : next_(std::move(next)), isPublic_(isPublic) {
    // Without this test an empty token would make "Bearer " a valid credential; left empty, the
    // field tells Allowed that no token rule exists.
    if (!token.empty()) expectedAuth_ = "Bearer " + token;
    for (const std::string& raw : allowed) {
      std::string_view entry = base::TrimSpace(raw);
      if (entry.empty()) continue;
      if (auto prefix = base::ParsePrefix(entry)) {
        networks_.push_back(prefix->Masked());
      } else if (auto addr = base::ParseAddr(entry)) {
        addrs_.push_back(addr->Unmap());
      }
    }
  }

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // The refusal status is already written at this point, so the response must not be touched
    // again.
    if (!Allowed(w, r)) co_return;
    co_await next_->ServeHTTP(w, r);
  }

 private:
  // Writes the refusal itself and returns false when the request may not pass.
  bool Allowed(http::ResponseWriter& w, const http::Request& r) const {
    if (isPublic_) return true;
    if (!expectedAuth_.empty()) {
      if (ConstantTimeEqual(r.header.Get("Authorization"), expectedAuth_)) return true;
      w.WriteHeader(401);
      return false;
    }
    // A usable list replaces the loopback default: a local client that is not listed gets 403.
    if (!addrs_.empty() || !networks_.empty()) {
      if (auto ip = ClientIPFromRemote(r.remoteAddr); ip && Listed(*ip)) return true;
      w.WriteHeader(403);
      return false;
    }
    if (IsLoopbackRemote(r.remoteAddr)) return true;
    w.WriteHeader(403);
    return false;
  }

  bool Listed(const base::IPAddr& ip) const {
    for (const auto& a : addrs_) {
      if (a == ip) return true;
    }
    for (const auto& n : networks_) {
      if (n.Contains(ip)) return true;
    }
    return false;
  }

  http::HandlerPtr next_;
  bool isPublic_;
  std::string expectedAuth_;
  std::vector<base::IPAddr> addrs_;
  std::vector<base::Prefix> networks_;
};

}  // namespace

std::optional<base::IPAddr> ClientIPFromRemote(std::string_view remoteAddr) {
  return ParseHostIP(HostPart(remoteAddr));
}

bool IsLoopbackRemote(std::string_view remoteAddr) {
  std::string host = HostPart(remoteAddr);
  if (host.empty()) return false;
  // Tested before parsing, since "localhost" is a name and not an IP address.
  if (base::EqualFoldASCII(host, "localhost")) return true;
  auto ip = ParseHostIP(host);
  return ip && ip->IsLoopback();
}

http::HandlerPtr ProtectMetricsWithIPAllowlist(http::HandlerPtr next, std::string token, bool isPublic,
                                               const std::vector<std::string>& allowed) {
  return std::make_shared<metricsGuard>(std::move(next), std::move(token), isPublic, allowed);
}

}  // namespace kavren::server
