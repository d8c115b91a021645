/*
 * Talks to an ACME CA in coroutines, from the directory lookup to the certificate download. Signed
 * requests share one path: PostOnce gets the account URL and a nonce, signs, and sends through
 * Exchange, and the reply is decoded into an Order or Authorization. Discover, AccountURL and
 * Nonce fetch what they lack on demand, so a caller may begin with NewOrder. After that come
 * Accept, WaitAuthorization, Finalize and FetchCertificate. The directory, account URL and nonce
 * pool are shared between concurrent calls under mu_.
 */
#include "acme/client.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/ticker.h"

namespace kavren::acme {
namespace {

constexpr int kNonceRetries = 10;    // badNonce answers in a row before giving up (RFC 8555 section 6.5)
constexpr std::size_t kNoncePool = 16;
// With the default 30 s cap on one wait, 120 polls sleep for at most an hour in total.
constexpr int kMaxPolls = 120;       // bounds a poll loop whatever the CA answers

// Writes the text that Problem() later parses: type "urn:x" with detail "no" gives "acme: urn:x:
// no". A body that is not a JSON object or names no type falls back to the status number, in which
// Problem() finds no type.
std::string ProblemText(const std::string& body, long status) {
  std::string type, detail;
  if (auto v = base::json::Parse(body); v && v->is_object()) {
    base::json::ObjectReader(*v).Str("type", type).Str("detail", detail);
  }
  if (type.empty()) return base::Errorf("acme: unexpected status {}", status).Message();
  return "acme: " + type + ": " + detail;
}

base::Result<base::json::Value> ParseObject(const std::string& body, std::string_view what) {
  auto v = base::json::Parse(body);
  if (!v) return base::Fail(v.error().Wrap(base::Errorf("acme: {}: ", what).Message()));
  if (!v->is_object()) return base::Fail(base::Errorf("acme: {}: not a JSON object", what));
  return v;
}

// The text of an "error" member inside an order or challenge, "" when absent or not an object. It
// has no "acme: " in front, so Problem() does not take it for the type of a failed request.
std::string ProblemOf(base::json::ObjectReader& r, const base::json::Value& v) {
  std::string out;
  if (!r.Has("error")) return out;
  const auto& e = v.at("error");
  if (!e.is_object()) return out;
  std::string type, detail;
  base::json::ObjectReader(e).Str("type", type).Str("detail", detail);
  return type + ": " + detail;
}

// The URL is passed in because it is not read from the body. Errors from the chained reads surface
// at Done(), so the order is returned only after that check.
base::Result<Order> DecodeOrder(const std::string& body, std::string url) {
  auto v = ParseObject(body, "order");
  if (!v) return base::Fail(v.error());
  Order o;
  o.URL = std::move(url);
  base::json::ObjectReader r(*v);
  r.Str("status", o.Status).StrList("authorizations", o.Authorizations).Str("finalize", o.Finalize)
      .Str("certificate", o.Certificate);
  r.Array("identifiers", [&o](const base::json::Value& id) -> base::Status {
    std::string type, value;
    base::json::ObjectReader ir(id);
    ir.Str("type", type).Str("value", value);
    if (auto st = ir.Done(); !st) return st;
    // Identifiers of other types are dropped without an error.
    if (type == "dns") o.Identifiers.push_back(value);
    return {};
  });
  o.Error = ProblemOf(r, *v);
  if (auto st = r.Done(); !st) return base::Fail(st.error().Wrap("acme: order: "));
  return o;
}

base::Result<Authorization> DecodeAuthorization(const std::string& body, std::string url) {
  auto v = ParseObject(body, "authorization");
  if (!v) return base::Fail(v.error());
  Authorization a;
  a.URL = std::move(url);
  base::json::ObjectReader r(*v);
  r.Str("status", a.Status).Bool("wildcard", a.Wildcard);
  r.Object("identifier", [&a](const base::json::Value& id) -> base::Status {
    return base::json::ObjectReader(id).Str("type", a.IdentifierType).Str("value", a.IdentifierValue).Done();
  });
  r.Array("challenges", [&a](const base::json::Value& c) -> base::Status {
    Challenge ch;
    base::json::ObjectReader cr(c);
    cr.Str("type", ch.Type).Str("url", ch.URL).Str("token", ch.Token).Str("status", ch.Status);
    ch.Error = ProblemOf(cr, c);
    if (auto st = cr.Done(); !st) return st;
    a.Challenges.push_back(std::move(ch));
    return {};
  });
  if (auto st = r.Done(); !st) return base::Fail(st.error().Wrap("acme: authorization: "));
  return a;
}

}  // namespace

// "register: acme: urn:ietf:params:acme:error:badNonce: old" gives
// "urn:ietf:params:acme:error:badNonce". Searching, not matching at the start, allows for prefixes
// added by Wrap, and the 6 skips "acme: ". Colons within the type have no space after them, so the
// first ": " marks its end.
std::string Problem(const base::Error& err) {
  std::string_view m = err.Message();
  auto at = m.find("acme: urn:");
  if (at == std::string_view::npos) return "";
  m.remove_prefix(at + 6);
  auto colon = m.find(": ");
  return std::string(m.substr(0, colon));
}

// The lambda that builds http_ reads options_, which works because options_ is declared before
// http_ in the class. Swapping the two members would read an object not yet constructed.
Client::Client(ClientOptions options, ECKeyPtr accountKey)
    : options_(std::move(options)), key_(std::move(accountKey)), http_([this] {
        server::HTTPClientConfig c;
        c.Timeout = options_.RequestTimeout;
        c.RootCAsPEM = options_.RootCAsPEM;
        c.MinTLSVersion = server::kTLSVersion12;
        return c;
      }()) {}

int Client::Registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

asio::awaitable<base::Result<agent::HTTPResponse>> Client::Exchange(base::ContextPtr ctx, std::string method,
                                                                    std::string url, std::string body) {
  agent::HTTPRequest req;
  req.Method = std::move(method);
  req.URL = std::move(url);
  req.Body = std::move(body);
  if (req.Method == "POST") req.Headers.emplace_back("Content-Type", "application/jose+json");
  req.Headers.emplace_back("User-Agent", "kavren-ingress-acme");
  req.SuccessStatuses = {200, 201, 204};
  req.SuccessBodyLimit = options_.MaxBody;
  auto resp = co_await http_.Do(ctx, std::move(req));
  if (!resp) co_return base::Fail(resp.error().Wrap("acme: "));
  if (resp->BodyTooLarge) co_return base::Fail("acme: answer body too large");
  // Runs before the caller looks at the status, so error answers refill the pool too. An oversized
  // answer has already been refused, and its nonce is not kept.
  KeepNonce(*resp);
  co_return resp;
}

void Client::KeepNonce(const agent::HTTPResponse& resp) {
  std::string n = resp.Header("Replay-Nonce");
  // RFC 8555 section 6.5.1: base64url characters only; anything else is not kept.
  if (n.empty() || n.size() > 256 || !base::Base64RawURLDecode(n)) return;
  std::lock_guard lock(mu_);
  nonces_.push_back(std::move(n));
  while (nonces_.size() > kNoncePool) nonces_.pop_front();
}

// The lock is not held during the fetch, so coroutines starting together may each fetch the
// directory, and the last one stored stays. A failure stores nothing, so the next call tries
// again.
asio::awaitable<base::Result<Directory>> Client::Discover(base::ContextPtr ctx) {
  {
    std::lock_guard lock(mu_);
    if (dir_) co_return *dir_;
  }
  auto resp = co_await Exchange(ctx, "GET", options_.DirectoryURL, "");
  if (!resp) co_return base::Fail(resp.error());
  if (resp->Status != 200) co_return base::Fail(base::Error(ProblemText(resp->Body, resp->Status)).Wrap("directory: "));
  auto v = ParseObject(resp->Body, "directory");
  if (!v) co_return base::Fail(v.error());
  Directory d;
  base::json::ObjectReader r(*v);
  r.Str("newNonce", d.NewNonce).Str("newAccount", d.NewAccount).Str("newOrder", d.NewOrder)
      .Str("revokeCert", d.RevokeCert).Str("keyChange", d.KeyChange);
  r.Object("meta", [&d](const base::json::Value& m) -> base::Status {
    return base::json::ObjectReader(m).Str("termsOfService", d.TermsOfService)
        .Bool("externalAccountRequired", d.ExternalAccountRequired).Done();
  });
  if (auto st = r.Done(); !st) co_return base::Fail(st.error().Wrap("acme: directory: "));
  // These three are the URLs the client itself calls; the other directory members may be empty.
  if (d.NewNonce.empty() || d.NewAccount.empty() || d.NewOrder.empty()) {
    co_return base::Fail("acme: directory: newNonce, newAccount or newOrder missing");
  }
  std::lock_guard lock(mu_);
  dir_ = d;
  co_return d;
}

// A nonce is popped under the lock, so it is handed out once. When the pool is empty the newNonce
// answer is not read here directly: Exchange puts its nonce into the pool, and it is taken from
// the back, where KeepNonce adds.
asio::awaitable<base::Result<std::string>> Client::Nonce(base::ContextPtr ctx) {
  {
    std::lock_guard lock(mu_);
    if (!nonces_.empty()) {
      std::string n = std::move(nonces_.front());
      nonces_.pop_front();
      co_return n;
    }
  }
  auto dir = co_await Discover(ctx);
  if (!dir) co_return base::Fail(dir.error());
  auto resp = co_await Exchange(ctx, "GET", dir->NewNonce, "");
  if (!resp) co_return base::Fail(resp.error());
  std::lock_guard lock(mu_);
  if (nonces_.empty()) co_return base::Fail("acme: newNonce gave no Replay-Nonce");
  std::string n = std::move(nonces_.back());
  nonces_.pop_back();
  co_return n;
}

// url and payload are references, so the caller must keep them alive until the awaited call ends.
// For a jwk request kid stays empty, and SignJWS then embeds the public key.
asio::awaitable<base::Result<Client::Reply>> Client::PostOnce(base::ContextPtr ctx, const std::string& url,
                                                              const std::string& payload, bool jwk) {
  std::string kid;
  if (!jwk) {
    auto account = co_await AccountURL(ctx);
    if (!account) co_return base::Fail(account.error());
    kid = *account;
  }
  // attempt runs from 0 to 9: the tenth badNonce in a row fails the attempt + 1 < 10 test and is
  // returned. Another problem ends the loop at once.
  for (int attempt = 0;; ++attempt) {
    auto nonce = co_await Nonce(ctx);
    if (!nonce) co_return base::Fail(nonce.error());
    // The nonce is part of the signed header, so each attempt needs a new signature.
    auto jws = SignJWS(*key_, kid, *nonce, url, payload);
    if (!jws) co_return base::Fail(jws.error());
    auto resp = co_await Exchange(ctx, "POST", url, std::move(*jws));
    if (!resp) co_return base::Fail(resp.error());
    if (resp->Status >= 200 && resp->Status < 300) {
      co_return Reply{resp->Status, std::move(resp->Body), resp->Header("Location"), resp->Header("Retry-After")};
    }
    base::Error err(ProblemText(resp->Body, resp->Status));
    // A rejected nonce is retried with a fresh one (the answer carried it); RFC 8555 section 6.5.
    if (Problem(err) == kProblemBadNonce && attempt + 1 < kNonceRetries) continue;
    co_return base::Fail(err);
  }
}

asio::awaitable<base::Result<Client::Reply>> Client::Post(base::ContextPtr ctx, std::string url, std::string payload,
                                                          bool jwk) {
  auto r = co_await PostOnce(ctx, url, payload, jwk);
  if (r || jwk || Problem(r.error()) != kProblemAccountDoesNotExist) co_return r;
  // The CA forgot the account (a reset test CA, a deactivated account): register the key again and resend.
  {
    std::lock_guard lock(mu_);
    // With kid_ empty, AccountURL inside the second PostOnce calls Register. If the resent request
    // is refused as well, that error goes to the caller, so there is no endless loop.
    kid_.clear();
  }
  co_return co_await PostOnce(ctx, url, payload, jwk);
}

asio::awaitable<base::Result<std::string>> Client::AccountURL(base::ContextPtr ctx) {
  {
    std::lock_guard lock(mu_);
    if (!kid_.empty()) co_return kid_;
  }
  co_return co_await Register(ctx);
}

// Sends through PostOnce with jwk set, because a request with a kid would need AccountURL, which
// calls back into Register.
asio::awaitable<base::Result<std::string>> Client::Register(base::ContextPtr ctx) {
  auto dir = co_await Discover(ctx);
  if (!dir) co_return base::Fail(dir.error());
  if (dir->ExternalAccountRequired && !options_.EAB) {
    co_return base::Fail("acme: the CA requires an external account binding");
  }
  base::json::Writer w;
  w.BeginObject().Key("termsOfServiceAgreed").Bool(true);
  std::string email(base::TrimSpace(options_.Email));
  if (!email.empty()) w.Key("contact").BeginArray().String("mailto:" + email).EndArray();
  if (options_.EAB) {
    w.Key("externalAccountBinding").Raw(SignEAB(options_.EAB->KeyID, options_.EAB->MACKey, *key_, dir->NewAccount));
  }
  w.EndObject();
  auto r = co_await PostOnce(ctx, dir->NewAccount, w.Take(), /*jwk=*/true);
  if (!r) co_return base::Fail(r.error().Wrap("register: "));
  // Later requests carry this Location value as their kid, so an answer without it cannot be used.
  if (r->location.empty()) co_return base::Fail("acme: register: no account URL in the answer");
  std::lock_guard lock(mu_);
  kid_ = r->location;
  ++registrations_;
  co_return kid_;
}

asio::awaitable<base::Result<Order>> Client::NewOrder(base::ContextPtr ctx, std::vector<std::string> hosts) {
  auto dir = co_await Discover(ctx);
  if (!dir) co_return base::Fail(dir.error());
  base::json::Writer w;
  w.BeginObject().Key("identifiers").BeginArray();
  for (const auto& h : hosts) w.BeginObject().Key("type").String("dns").Key("value").String(h).EndObject();
  w.EndArray().EndObject();
  auto r = co_await Post(ctx, dir->NewOrder, w.Take());
  if (!r) co_return base::Fail(r.error().Wrap("new order: "));
  if (r->location.empty()) co_return base::Fail("acme: new order: no order URL in the answer");
  co_return DecodeOrder(r->body, r->location);
}

asio::awaitable<base::Result<Order>> Client::GetOrder(base::ContextPtr ctx, std::string url) {
  // An empty payload makes this a POST-as-GET (RFC 8555 section 6.3), the signed way to read a
  // resource. The polling and download methods do the same.
  auto r = co_await Post(ctx, url, "");
  if (!r) co_return base::Fail(r.error().Wrap("order: "));
  co_return DecodeOrder(r->body, url);
}

asio::awaitable<base::Result<Authorization>> Client::GetAuthorization(base::ContextPtr ctx, std::string url) {
  auto r = co_await Post(ctx, url, "");
  if (!r) co_return base::Fail(r.error().Wrap("authorization: "));
  co_return DecodeAuthorization(r->body, url);
}

asio::awaitable<base::Status> Client::Accept(base::ContextPtr ctx, std::string challengeURL) {
  // An empty object tells the CA to validate (RFC 8555 section 7.5.1).
  auto r = co_await Post(ctx, challengeURL, "{}");
  if (!r) co_return base::Fail(r.error().Wrap("accept challenge: "));
  co_return base::Ok();
}

// "5" gives 5 s; "120" gives 30 s under the default cap. "0" or text that is not a number, such as
// an HTTP date, falls back to PollInterval, which the cap limits too.
base::Duration Client::RetryAfter(const std::string& header) const {
  base::Duration d = options_.PollInterval;
  if (auto secs = base::ParseUint(base::TrimSpace(header), 32); secs && *secs > 0) {
    d = static_cast<int64_t>(*secs) * base::kSecond;
  }
  return std::min(d, options_.MaxPollWait);
}

// Asks first and sleeps afterwards, so an authorization that is already valid returns without
// delay. A status other than "valid", "pending" or "processing" is final and becomes an error.
asio::awaitable<base::Result<Authorization>> Client::WaitAuthorization(base::ContextPtr ctx, std::string url) {
  for (int i = 0; i < kMaxPolls; ++i) {
    auto r = co_await Post(ctx, url, "");
    if (!r) co_return base::Fail(r.error().Wrap("authorization: "));
    auto a = DecodeAuthorization(r->body, url);
    if (!a) co_return base::Fail(a.error());
    if (a->Status == "valid") co_return a;
    if (a->Status != "pending" && a->Status != "processing") {
      std::string why;
      for (const auto& c : a->Challenges) {
        // When several challenges carry an error, the last one is reported.
        if (!c.Error.empty()) why = c.Error;
      }
      co_return base::Fail(base::Errorf("acme: authorization for {} is {}{}", a->IdentifierValue, a->Status,
                                        why.empty() ? "" : ": " + why));
    }
    if (!co_await base::SleepFor(RetryAfter(r->retryAfter), ctx)) {
      co_return base::Fail(ctx->Err().value_or(base::ErrCanceled));
    }
  }
  co_return base::Fail("acme: authorization still pending after the poll limit");
}

asio::awaitable<base::Result<Order>> Client::WaitOrder(base::ContextPtr ctx, std::string url) {
  for (int i = 0; i < kMaxPolls; ++i) {
    auto r = co_await Post(ctx, url, "");
    if (!r) co_return base::Fail(r.error().Wrap("order: "));
    auto o = DecodeOrder(r->body, url);
    if (!o) co_return base::Fail(o.error());
    // "ready" ends the polling too, so a caller waiting for its authorizations to count can go on
    // to Finalize.
    if (o->Status != "pending" && o->Status != "processing") co_return o;
    if (!co_await base::SleepFor(RetryAfter(r->retryAfter), ctx)) {
      co_return base::Fail(ctx->Err().value_or(base::ErrCanceled));
    }
  }
  co_return base::Fail("acme: order still processing after the poll limit");
}

// order is taken by value, so its URLs live as long as the coroutine. The CA may answer before it
// has issued; WaitOrder then polls the order's own URL. A status other than "valid" after that,
// "ready" included, is an error.
asio::awaitable<base::Result<Order>> Client::Finalize(base::ContextPtr ctx, Order order, std::string csrDER) {
  base::json::Writer w;
  w.BeginObject().Key("csr").String(base::Base64RawURLEncode(csrDER)).EndObject();
  auto r = co_await Post(ctx, order.Finalize, w.Take());
  if (!r) co_return base::Fail(r.error().Wrap("finalize: "));
  auto o = DecodeOrder(r->body, order.URL);
  if (!o) co_return base::Fail(o.error());
  if (o->Status == "valid") co_return o;
  auto done = co_await WaitOrder(ctx, order.URL);
  if (!done) co_return base::Fail(done.error());
  if (done->Status != "valid") {
    co_return base::Fail(base::Errorf("acme: order is {} after finalize{}", done->Status,
                                      done->Error.empty() ? "" : ": " + done->Error));
  }
  co_return done;
}

asio::awaitable<base::Result<std::string>> Client::FetchCertificate(base::ContextPtr ctx, std::string url) {
  auto r = co_await Post(ctx, url, "");
  if (!r) co_return base::Fail(r.error().Wrap("certificate: "));
  // Looks for the PEM marker without parsing the chain, which catches a successful answer with
  // some other kind of body.
  if (r->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    co_return base::Fail("acme: certificate: the answer holds no PEM certificate");
  }
  co_return std::move(r->body);
}

}  // namespace kavren::acme
