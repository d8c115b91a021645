/*
 * Reads the certificate cache directory straight from disk and serves what it finds as JSON. A
 * request first passes the guarded wrapper, then a step that takes acmeAdminMu, calls ListCerts,
 * GetCertStatus or ForceRenewCacheEntry, and builds its reply in memory. Listing and single lookup
 * both end in readCertInfo, which decodes one PEM file. These free functions take no lock and do
 * not check the domain, so both are left to the handlers. A step has to release the mutex before
 * it awaits a response write.
 */
#include "acme/admin.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "acme/cache.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/hmac.h"
#include "net/http/query.h"
#include "net/tls/certificate.h"
#include "types/validation.h"

namespace kavren::acme {
namespace {

namespace asio = boost::asio;

// Locked by the handlers, not by the functions they call, so a direct caller of ListCerts or
// ForceRenewCacheEntry is not serialised with them.
std::mutex acmeAdminMu;

// An empty dir yields the bare name, a relative path, rather than "/name" at the root.
std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Keeps at most 1 MiB, which is 128 full chunks of 8192 bytes; the rest of a longer file is
// dropped without an error. The cap also keeps the size well within the int that BIO_new_mem_buf
// takes.
base::Result<std::string> ReadWhole(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < (1u << 20)) out.append(buf, n);
  std::fclose(f);
  return out;
}

void WriteCertInfo(base::json::Writer& w, const CertInfo& c) {
  w.BeginObject().Key("domain").String(c.Domain).Key("not_before").String(base::FormatRFC3339Nano(c.NotBefore))
      .Key("not_after").String(base::FormatRFC3339Nano(c.NotAfter)).Key("days_left").Int(c.DaysLeft)
      .Key("serial").String(c.Serial).Key("issuer").String(c.Issuer).Key("subject").String(c.Subject);
  // A certificate without DNS names has no "dns_names" key at all, rather than an empty array.
  if (!c.DNSNames.empty()) {
    w.Key("dns_names").BeginArray();
    for (const auto& n : c.DNSNames) w.String(n);
    w.EndArray();
  }
  w.Key("is_ca").Bool(c.IsCA).Key("source_path").String(c.SourcePath).EndObject();
}

// Takes the body by value so that the coroutine owns the text while the write is suspended.
// Headers have to be set before WriteHeader sends the status.
asio::awaitable<void> WriteJSON(net::http::ResponseWriter& w, std::string body) {
  w.Header().Set("Content-Type", "application/json");
  body.push_back('\n');
  w.WriteHeader(200);
  co_await w.Write(body);
}

}  // namespace

// Fails when the file cannot be read, holds no certificate block, or its first certificate does
// not parse. The name is joined to the directory as it stands, so the caller must have made sure
// it is a plain file name.
base::Result<CertInfo> readCertInfo(const std::string& name, const std::string& cacheDir, base::Time now) {
  CertInfo info;
  info.Domain = name;
  info.SourcePath = JoinPath(cacheDir, name);
  auto data = ReadWhole(info.SourcePath);
  if (!data) {
    struct stat st {};
    char target[4096];
    ssize_t n = ::lstat(info.SourcePath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)
                    ? ::readlink(info.SourcePath.c_str(), target, sizeof target - 1)
                    : -1;
    if (n > 0) {
      // readlink adds no terminating zero, so the string is built from the returned length.
      std::string t(target, static_cast<std::size_t>(n));
      // The link's target is read as a path under the cache directory, never outside it.
      if (t.find('/') == std::string::npos && t != "..") data = ReadWhole(JoinPath(cacheDir, t));
    }
    if (!data) return base::Fail(data.error().Wrap("read cert pem: "));
  }
  // The first "CERTIFICATE" block is the leaf; the key block before it is skipped.
  BIO* bio = BIO_new_mem_buf(data->data(), static_cast<int>(data->size()));
  // Stays null until a certificate is decoded, which is how the check after the loop tells that
  // none was found. The BIO reads from data's own buffer without copying it, so data must stay
  // unchanged until BIO_free.
  X509* x = nullptr;
  for (;;) {
    char* pemName = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    // Ends the loop at the end of the input and also at a block that cannot be read. On success
    // the three buffers belong to this pass and are freed on each way out of it.
    if (PEM_read_bio(bio, &pemName, &header, &der, &len) != 1) break;
    bool isCert = std::strcmp(pemName, "CERTIFICATE") == 0;
    if (isCert) {
      // d2i_X509 advances the pointer it is given, so it gets a copy; der must keep the start of
      // the buffer for OPENSSL_free.
      const unsigned char* p = der;
      x = d2i_X509(nullptr, &p, len);
      if (!x) {
        OPENSSL_free(pemName);
        OPENSSL_free(header);
        OPENSSL_free(der);
        BIO_free(bio);
        return base::Fail("parse cert: x509: malformed certificate");
      }
    }
    OPENSSL_free(pemName);
    OPENSSL_free(header);
    OPENSSL_free(der);
    if (isCert) break;
  }
  BIO_free(bio);
  if (!x) return base::Fail("decode pem: no certificate block found");
  info.NotBefore = net::tls::NotBefore(x);
  info.NotAfter = net::tls::NotAfter(x);
  // Whole days, rounded toward zero: 47 hours left gives 1, and 5 hours left gives 0. A
  // certificate that expired 5 hours ago gives 0 as well, so only NotAfter tells those two apart.
  info.DaysLeft = info.NotAfter.Sub(now) / base::kHour / 24;
  info.Serial = net::tls::SerialHex(x);
  if (info.Serial.empty()) info.Serial = "<nil>";
  info.Issuer = net::tls::IssuerRFC2253(x);
  info.Subject = net::tls::SubjectRFC2253(x);
  info.DNSNames = net::tls::DNSNames(x);
  // X509_check_ca returns different positive codes depending on how it recognised a CA, so the
  // test is for above zero, not for 1.
  info.IsCA = X509_check_ca(x) > 0;
  X509_free(x);
  return info;
}

// Fails only when the directory is not given or cannot be opened. An entry that readCertInfo
// rejects is left out, so one broken file does not hide the others.
base::Result<std::vector<CertInfo>> ListCerts(const std::string& cacheDir, base::Time now) {
  if (cacheDir.empty()) return base::Fail("cache dir is empty");
  DIR* d = ::opendir(cacheDir.c_str());
  if (!d) return base::Fail(base::Errorf("read cache dir: open {}: {}", cacheDir, std::strerror(errno)));
  std::vector<CertInfo> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::lstat(JoinPath(cacheDir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Only plain host entries are listed: "shop.example.com" is kept, while "shop.example.com+rsa"
    // and names without a dot are passed over.
    if (name.find('+') != std::string::npos || name.find('.') == std::string::npos) continue;
    if (name.starts_with(".")) continue;  // temporary files of an atomic write
    if (auto info = readCertInfo(name, cacheDir, now)) out.push_back(std::move(*info));
  }
  ::closedir(d);
  // readdir returns entries in no particular order; sorting makes the reply the same from call to
  // call.
  std::sort(out.begin(), out.end(), [](const CertInfo& a, const CertInfo& b) { return a.Domain < b.Domain; });
  return out;
}

// Problems are reported in Error, not as a failed result. Exists true together with Error means
// the file is there but could not be read or parsed; NotAfter and DaysLeft then keep their
// defaults. Only the plain name is looked up, not the "+rsa" or "+ecdsa" entries.
CertStatusResponse GetCertStatus(const std::string& cacheDir, const std::string& domain, base::Time now) {
  CertStatusResponse r;
  r.Domain = domain;
  if (cacheDir.empty()) {
    r.Error = "cache dir is empty";
    return r;
  }
  struct stat st {};
  if (::stat(JoinPath(cacheDir, domain).c_str(), &st) != 0) {
    r.Error = "cert not found in cache";
    return r;
  }
  r.Exists = true;
  auto info = readCertInfo(domain, cacheDir, now);
  if (!info) {
    r.Error = info.error().Message();
    return r;
  }
  // These are copied out before info is moved into Cert below.
  r.NotAfter = info->NotAfter;
  r.DaysLeft = info->DaysLeft;
  r.Cert = std::move(*info);
  return r;
}

// A missing file is not an error: if only "shop.example.com+rsa" exists, the first unlink reports
// ENOENT, the second sets removed, and the result is true. Any other error stops the loop at once,
// and entries already deleted stay deleted.
base::Result<bool> ForceRenewCacheEntry(const std::string& cacheDir, const std::string& domain) {
  if (cacheDir.empty()) return base::Fail("cache dir is empty");
  bool removed = false;
  for (const std::string& name : {domain, domain + "+rsa", domain + "+ecdsa"}) {
    std::string path = JoinPath(cacheDir, name);
    if (::unlink(path.c_str()) == 0) {
      removed = true;
    } else if (errno != ENOENT) {
      return base::Fail(base::Errorf("remove {}: {}", path, std::strerror(errno)));
    }
  }
  return removed;
}

std::string ACMEAdminHandlers::Register(server::Mux& mux) const {
  if (Token.empty()) return "";
  // The handlers share this copy, so they do not depend on the lifetime of the object Register was
  // called on, and later changes to its fields do not reach them.
  auto self = std::make_shared<const ACMEAdminHandlers>(*this);
  using Step = std::function<asio::awaitable<void>(net::http::ResponseWriter&, net::http::Request&, std::string)>;
  // Wraps a step in the checks common to all three paths: method first (405), then token (401),
  // then the domain where one is needed (400). The step runs only when all of them pass.
  auto guarded = [self](std::string method, bool needsDomain, Step step) {
    return net::http::MakeHandler([self, method, needsDomain, step](net::http::ResponseWriter& w,
                                                                    net::http::Request& r) -> asio::awaitable<void> {
      if (r.method != method) co_return co_await net::http::Error(w, "method not allowed", 405);
      std::string auth = r.header.Get("Authorization");
      if (!auth.starts_with("Bearer ")) co_return co_await net::http::Error(w, "missing bearer token", 401);
      // "Bearer " is 7 characters long, and the prefix check above guarantees they are present, so
      // substr cannot throw.
      if (!crypto::ConstantTimeEqual(std::string_view(auth).substr(7), self->Token)) {
        co_return co_await net::http::Error(w, "invalid token", 401);
      }
      // Stays empty for a step that needs no domain; the listing step ignores it.
      std::string domain;
      if (needsDomain) {
        auto q = net::http::ParseQuery(r.url.rawQuery);
        domain = std::string(base::TrimSpace(q.Get("domain")));
        if (domain.empty()) co_return co_await net::http::Error(w, "missing domain query param", 400);
        // Checked before the cache is touched: the value becomes a file name.
        if (!types::isValidDomain(domain) || domain.find('/') != std::string::npos) {
          co_return co_await net::http::Error(w, "domain is not a valid host name", 400);
        }
        // Host names are case-insensitive and the cache names its entries in lower case: "Shop.Example" must
        // find (and evict) the entry of shop.example rather than answer that none exists.
        domain = base::ToLowerASCII(domain);
      }
      co_await step(w, r, domain);
    });
  };
  auto log = [self](net::http::Request& r, std::string_view event, server::Fields fields) {
    if (!self->Logger) return;
    fields.emplace("method", r.method);
    fields.emplace("path", r.url.path);
    fields.emplace("remote", r.remoteAddr);
    self->Logger->Info(event, fields);
  };
  mux.Handle("/v1/admin/acme/certs", guarded("GET", false, [self, log](net::http::ResponseWriter& w,
                                                                       net::http::Request& r,
                                                                       std::string) -> asio::awaitable<void> {
    std::unique_lock lock(acmeAdminMu);
    auto certs = ListCerts(self->CacheDir);
    if (!certs) {
      // A std::mutex must be unlocked by the thread that locked it, and a coroutine may resume on
      // another thread after an await, so the error path releases it first too.
      lock.unlock();
      co_return co_await net::http::Error(w, "list certs: " + certs.error().Message(), 500);
    }
    base::json::Writer j;
    j.BeginObject().Key("cache_dir").String(self->CacheDir).Key("certs").BeginArray();
    for (const auto& c : *certs) WriteCertInfo(j, c);
    j.EndArray().Key("count").Uint(certs->size()).EndObject();
    log(r, "acme_admin_list_certs", {{"count", certs->size()}});
    lock.unlock();  // never held across the write
    co_await WriteJSON(w, j.Take());
  }));
  mux.Handle("/v1/admin/acme/cert", guarded("GET", true, [self, log](net::http::ResponseWriter& w,
                                                                     net::http::Request& r,
                                                                     std::string domain) -> asio::awaitable<void> {
    std::unique_lock lock(acmeAdminMu);
    // A host without a cached certificate is still answered with 200: "exists" is false and
    // "error" gives the reason.
    auto st = GetCertStatus(self->CacheDir, domain);
    base::json::Writer j;
    j.BeginObject().Key("domain").String(st.Domain).Key("not_after").String(base::FormatRFC3339Nano(st.NotAfter))
        .Key("days_left").Int(st.DaysLeft).Key("exists").Bool(st.Exists);
    // Present only when the certificate was parsed, so clients have to treat "cert" as optional.
    if (st.Cert) {
      j.Key("cert");
      WriteCertInfo(j, *st.Cert);
    }
    if (!st.Error.empty()) j.Key("error").String(st.Error);
    j.EndObject();
    log(r, "acme_admin_cert_status", {{"domain", domain}, {"exists", st.Exists}});
    lock.unlock();
    co_await WriteJSON(w, j.Take());
  }));
  mux.Handle("/v1/admin/acme/renew", guarded("POST", true, [self, log](net::http::ResponseWriter& w,
                                                                       net::http::Request& r,
                                                                       std::string domain) -> asio::awaitable<void> {
    std::unique_lock lock(acmeAdminMu);
    auto removed = ForceRenewCacheEntry(self->CacheDir, domain);
    if (!removed) {
      lock.unlock();
      co_return co_await net::http::Error(w, "force-renew: " + removed.error().Message(), 500);
    }
    base::json::Writer j;
    j.BeginObject().Key("domain").String(domain).Key("renewed").Bool(*removed).Key("method").String("cache-evict");
    j.Key("note").String("the certificate was removed from the certificate cache; the next certificate request "
                         "for this host issues it anew with the configured challenge type");
    // Carries the same value as "renewed". False is a normal reply and means that no entry was
    // there to remove.
    j.Key("cache_hit").Bool(*removed).EndObject();
    log(r, "acme_admin_force_renew", {{"domain", domain}, {"cache_hit", *removed}});
    lock.unlock();
    // The hook runs with the mutex released: it may do anything, a call back into these endpoints included.
    if (self->OnEvict) self->OnEvict(domain);
    co_await WriteJSON(w, j.Take());
  }));
  return "/v1/admin/acme";
}

}  // namespace kavren::acme
