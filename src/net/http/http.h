// The HTTP contract shared by the server, the client transport, the reverse proxy and every handler:
// Header, Request, ResponseWriter, Handler.
//
// Threading: a Request and its ResponseWriter belong to one request task, which runs on the worker that owns
// the connection; handlers may be called concurrently for different requests.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "net/stream.h"

namespace kavren::net::http {

namespace asio = boost::asio;

// "content-type" -> "Content-Type" (Go's textproto canonical form; names with invalid bytes unchanged).
std::string CanonicalHeaderKey(std::string_view name);
// An RFC 9110 token (section 5.6.2): what methods and field names are made of.
bool IsToken(std::string_view s);
// A field value that can go on the wire: no CR, LF or NUL.
bool ValidFieldValue(std::string_view v);

// The values of one field. Most fields have one, held inline: only a second value allocates.
using HeaderValues = boost::container::small_vector<std::string, 1>;

// Case-insensitive, multi-valued header map that keeps insertion order of names. Lookups past a handful of
// names go through a hash index, so a block of many fields costs linear, not quadratic, time to build.
// Values come as a view (copied once into the map) or as a string the map takes over.
class Header {
 public:
  struct Entry {
    std::string name;     // canonical
    HeaderValues values;  // never empty
  };
  void Set(std::string_view name, std::string_view value);
  void Set(std::string_view name, std::string&& value);
  void Set(std::string_view name, const char* value) { Set(name, std::string_view(value)); }
  void Add(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string&& value);
  void Add(std::string_view name, const char* value) { Add(name, std::string_view(value)); }
  // Adds every value of e under its name (after those already there), taking e's strings.
  void Add(Entry&& e);
  // First value, "" when absent.
  std::string Get(std::string_view name) const;
  // The same as a view into the header (no copy); valid until the header next changes.
  std::string_view First(std::string_view name) const;
  const HeaderValues* Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  // Del of every name of the list.
  void DelAll(std::span<const std::string_view> names);
  // Removes the field and hands back its values (none when absent).
  HeaderValues Take(std::string_view name);
  // Hands out every entry, in order, and leaves the header empty.
  std::vector<Entry> Release();
  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }
  void Clear() {
    entries_.clear();
    index_.clear();
  }

 private:
  // Position of the entry in entries_, or npos.
  std::size_t find(std::string_view name) const;
  template <typename V>
  void Put(std::string_view name, V&& value, bool replace);
  void Append(Entry&& e);
  void Erase(std::size_t pos);
  void Place(std::size_t pos);
  void Reindex();

  std::vector<Entry> entries_;
  // Open addressing (linear probing) over positions in entries_, keyed by a seeded hash of the case-folded
  // name; empty while there are few entries. Built in the mutating calls only, so const lookups stay reads.
  std::vector<uint32_t> index_;
};

struct URL {
  std::string path;     // decoded
  std::string rawPath;  // escaped form when it differs from the default encoding of path, else ""
  std::string rawQuery;
  // rawPath when set, else path escaped.
  std::string EscapedPath() const;
  // EscapedPath() + ("?" + rawQuery when non-empty).
  std::string RequestURI() const;
};

// Escapes a decoded path for the request line (Go's url.PathEscape rules for paths: "/" kept).
std::string EscapePath(std::string_view path);
// Percent-decodes a path; error on a bad escape.
base::Result<std::string> UnescapePath(std::string_view escaped);
// Fills url from an origin-form target ("/a%20b?x=1", or "*"), as the server reads the request line: the path
// decoded, rawPath kept when the escaped form differs from EscapePath of the decoded one, the query as
// received. Error on a bad escape in the path (url is then partly filled).
base::Status SetURLFromTarget(URL& url, std::string_view target);

// A request or response body: an async byte source read by one task.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to buf.size() bytes; 0 means end of body. Errors: the client went away, bad framing, limits.
  virtual asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) = 0;
  virtual void Close() {}
  // The request this (response) body answers may be destroyed from now on, while the body is still read. A
  // body whose reads also send that request's body (an HTTP/2 upload held back by flow control) gives the
  // unsent rest up; any other body has nothing to let go of.
  virtual void ReleaseRequest() {}
};
using BodyPtr = std::unique_ptr<Body>;

// Reads a whole body, at most limit bytes (error "http: request body too large" above it).
asio::awaitable<base::Result<std::string>> ReadAll(Body& body, std::size_t limit);
// A body over a fixed string.
BodyPtr StringBody(std::string data);

struct TLSInfo {
  std::string serverName;  // SNI
  std::string alpn;        // negotiated protocol, "" when none
  uint16_t version = 0;    // TLS1_2_VERSION, TLS1_3_VERSION
  bool peerVerified = false;
  std::vector<std::string> peerChainDER;  // verified client chain, leaf first
};

// The remote address of a request split and parsed once: the WAF, the limiter, the access gate and the
// forwarding headers each ask for it. See PeerOf (client_addr.h).
struct RemotePeer {
  std::string source;  // the remoteAddr text it was made from
  std::string host;    // the canonical address text, else the trimmed host part
  base::IPAddr addr;   // unmapped; invalid when the host is no address
};

struct Request {
  std::string method;
  URL url;
  std::string requestURI;  // the target as received on the request line (":path" on HTTP/2)
  std::string proto = "HTTP/1.1";  // "HTTP/1.0", "HTTP/1.1", "HTTP/2.0"
  int protoMajor = 1, protoMinor = 1;
  std::string host;  // Host header or :authority
  Header header;
  int64_t contentLength = -1;  // -1 unknown; 0 with no body
  BodyPtr body;                // null when the request has no body
  std::string remoteAddr;      // real client "ip:port" ("[v6]:port"; IPv4-mapped shown as IPv4)
  // The client address once a layer of the chain has resolved it (the WAF, through forwarding headers of
  // trusted proxies); "" until then. Inner layers read it rather than resolve the client a second time.
  std::string clientIP;
  std::optional<TLSInfo> tls;
  base::ContextPtr ctx;        // cancelled when the client goes away
  // PeerOf's memo of remoteAddr; read and filled by the request's own task only, like the rest.
  mutable std::optional<RemotePeer> peerMemo;
};

// The connection taken over from the server (HTTP/1.1 only).
struct Hijacked {
  StreamPtr stream;
  std::string buffered;  // bytes the server already read past the request head
};

extern const base::Error ErrNotSupported;   // "feature not supported"
extern const base::Error ErrHijacked;       // "http: connection has been hijacked"
extern const base::Error ErrBodyTooLarge;   // "http: request body too large"
extern const base::Error ErrContentLength;  // "http: wrote more than the declared Content-Length"

// What the handler chain has made of a response so far. The writer that serves the request keeps it (through
// ResponseWriter's Note helpers), so the layers that log, count or recover read it instead of each wrapping
// the writer to watch the calls go by.
struct ResponseRecord {
  // The first final status written before the head was decided; 0 when none was (the server sends 200).
  // Informational 1xx other than 101 precede the final head and may repeat: they are not the status.
  int status = 0;
  // A final WriteHeader, a Write (which implies 200) or a Flush (which sends the head) was made.
  bool headWritten = false;
  bool hijacked = false;  // the connection was taken over
  bool aborted = false;
  int64_t bodyBytes = 0;  // bytes of the Writes that succeeded

  int Status() const { return status != 0 ? status : 200; }
  // Part of the response may have reached the client: a fresh answer can no longer replace it.
  bool Started() const { return headWritten || aborted; }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Mutable until the head is sent.
  virtual http::Header& Header() = 0;
  // Sends the head with status (once; later calls are ignored). 1xx informational statuses may repeat.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (implies WriteHeader(200) when no status was written).
  virtual asio::awaitable<base::Status> Write(std::string_view data) = 0;
  virtual asio::awaitable<base::Status> Flush() = 0;
  // The writer beneath a wrapper; null for the server's own writer.
  virtual ResponseWriter* Unwrap() { return nullptr; }
  // Takes the connection over (HTTP/1.1 only, before a response was sent). Wrappers forward through Unwrap.
  virtual base::Result<Hijacked> Hijack() { return base::Fail(ErrNotSupported); }
  // Cuts the connection (HTTP/1.1) or resets the stream (HTTP/2) without completing the response.
  virtual void Abort() = 0;

  // The record of the writer at the end of the Unwrap chain: the server's own for a request it serves.
  // A writer that never notes anything reports an untouched record (status 200, nothing started).
  const ResponseRecord& Record() {
    ResponseWriter* w = this;
    while (ResponseWriter* next = w->Unwrap()) w = next;
    return w->record_;
  }

 protected:
  // Called by a writer that keeps the record, on entry to the call (bytes: once a Write succeeded).
  void NoteWriteHeader(int status) {
    if (record_.headWritten || (status >= 100 && status < 200 && status != 101)) return;
    record_.status = status;
    record_.headWritten = true;
  }
  void NoteWriteOrFlush() { record_.headWritten = true; }
  void NoteWritten(std::size_t n) { record_.bodyBytes += static_cast<int64_t>(n); }
  void NoteHijacked() { record_.hijacked = true; }
  void NoteAborted() { record_.aborted = true; }

 private:
  ResponseRecord record_;
};

// Thrown by a handler to abort the response (cut or reset) without the recovery layer answering 500.
struct AbortHandler : std::exception {
  const char* what() const noexcept override { return "net/http: abort Handler"; }
};

// Follows Unwrap until a writer supports the feature; used by wrappers and by the proxy.
asio::awaitable<base::Status> FlushThrough(ResponseWriter& w);
base::Result<Hijacked> HijackThrough(ResponseWriter& w);

class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;
using HandlerFn = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;
HandlerPtr MakeHandler(HandlerFn fn);

// Plain-text error reply: Content-Type "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// message and a line feed.
asio::awaitable<void> Error(ResponseWriter& w, std::string_view message, int status);

std::string_view StatusText(int status);

}  // namespace kavren::net::http
