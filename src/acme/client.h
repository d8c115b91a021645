// An ACME client (RFC 8555): the directory, a pool of replay nonces with the badNonce retry, the account
// (terms agreed automatically, optional external account binding, registered again when the CA answers
// accountDoesNotExist), orders, authorizations, challenges, polling that honours Retry-After, finalization
// and the chain download.
//
// HTTPS runs on the coordinator client's libcurl transport (one driver thread for the whole process): no
// worker or blocking-pool thread waits on the CA. Every exchange has a deadline and bounded bodies.
//
// Threading: one Client may be used by several coroutines at once; its account URL and nonce pool are behind
// a mutex never held across a suspension. Errors from the CA read "acme: <problem type>: <detail>" and keep
// the problem type in Problem().
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acme/keys.h"
#include "agent/http_client.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace kavren::acme {

namespace asio = boost::asio;

inline constexpr char kProblemBadNonce[] = "urn:ietf:params:acme:error:badNonce";
inline constexpr char kProblemAccountDoesNotExist[] = "urn:ietf:params:acme:error:accountDoesNotExist";
inline constexpr char kALPNProtocol[] = "acme-tls/1";  // RFC 8737 section 6.2

struct Directory {
  std::string NewNonce, NewAccount, NewOrder, RevokeCert, KeyChange;
  std::string TermsOfService;
  bool ExternalAccountRequired = false;
};

struct Challenge {
  std::string Type, URL, Token, Status;
  std::string Error;  // the problem's text when the CA reported one
};

struct Authorization {
  std::string URL, Status;
  std::string IdentifierType, IdentifierValue;
  bool Wildcard = false;
  std::vector<Challenge> Challenges;
};

struct Order {
  std::string URL, Status;
  std::vector<std::string> Identifiers;  // dns values
  std::vector<std::string> Authorizations;
  std::string Finalize, Certificate;
  std::string Error;
};

struct ExternalAccountBinding {
  std::string KeyID;
  std::string MACKey;  // raw bytes; secret
};

struct ClientOptions {
  std::string DirectoryURL;
  std::string RootCAsPEM;  // trust for the directory's TLS; empty: the system roots
  std::string Email;       // contact; may be empty
  std::optional<ExternalAccountBinding> EAB;
  base::Duration RequestTimeout = 30 * base::kSecond;
  // Polling: the wait when the CA gives no Retry-After, and the cap on any wait it asks for.
  base::Duration PollInterval = 1 * base::kSecond;
  base::Duration MaxPollWait = 30 * base::kSecond;
  std::size_t MaxBody = 1u << 20;
};

// The problem type of an ACME error ("" when the error did not come from the CA's problem document).
std::string Problem(const base::Error& err);

class Client {
 public:
  Client(ClientOptions options, ECKeyPtr accountKey);

  const ECKey& AccountKey() const { return *key_; }

  // Fetches the directory once (later calls reuse it).
  asio::awaitable<base::Result<Directory>> Discover(base::ContextPtr ctx);
  // newAccount with termsOfServiceAgreed, the contact and the EAB; returns the account URL. An existing
  // account for the key is found the same way (the CA answers 200 with its URL).
  asio::awaitable<base::Result<std::string>> Register(base::ContextPtr ctx);
  asio::awaitable<base::Result<Order>> NewOrder(base::ContextPtr ctx, std::vector<std::string> hosts);
  asio::awaitable<base::Result<Order>> GetOrder(base::ContextPtr ctx, std::string url);
  asio::awaitable<base::Result<Authorization>> GetAuthorization(base::ContextPtr ctx, std::string url);
  asio::awaitable<base::Status> Accept(base::ContextPtr ctx, std::string challengeURL);
  // Polls until the authorization is "valid" (ok) or final otherwise (error naming the status and problem).
  asio::awaitable<base::Result<Authorization>> WaitAuthorization(base::ContextPtr ctx, std::string url);
  // Polls while the order is "pending" or "processing"; returns it in any other state.
  asio::awaitable<base::Result<Order>> WaitOrder(base::ContextPtr ctx, std::string url);
  asio::awaitable<base::Result<Order>> Finalize(base::ContextPtr ctx, Order order, std::string csrDER);
  // The PEM chain, leaf first.
  asio::awaitable<base::Result<std::string>> FetchCertificate(base::ContextPtr ctx, std::string url);

  // How many newAccount calls succeeded (tests).
  int Registrations() const;

 private:
  struct Reply {
    long status = 0;
    std::string body, location, retryAfter;
  };
  asio::awaitable<base::Result<agent::HTTPResponse>> Exchange(base::ContextPtr ctx, std::string method,
                                                              std::string url, std::string body);
  asio::awaitable<base::Result<std::string>> Nonce(base::ContextPtr ctx);
  void KeepNonce(const agent::HTTPResponse& resp);
  // One signed POST with the badNonce retry; with the account's kid unless jwk is set. A reply from the CA
  // whose problem is accountDoesNotExist registers again once and resends.
  asio::awaitable<base::Result<Reply>> Post(base::ContextPtr ctx, std::string url, std::string payload,
                                            bool jwk = false);
  asio::awaitable<base::Result<Reply>> PostOnce(base::ContextPtr ctx, const std::string& url,
                                                const std::string& payload, bool jwk);
  asio::awaitable<base::Result<std::string>> AccountURL(base::ContextPtr ctx);
  base::Duration RetryAfter(const std::string& header) const;

  ClientOptions options_;
  ECKeyPtr key_;
  agent::HTTPClient http_;
  mutable std::mutex mu_;
  std::optional<Directory> dir_;
  std::string kid_;
  std::deque<std::string> nonces_;
  int registrations_ = 0;
};

}  // namespace kavren::acme
