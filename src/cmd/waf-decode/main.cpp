// waf-decode [file]: reads one raw HTTP/1.1 request (from the file, or standard input) and prints, a line
// each, the texts the WAF's rules are tested on: the decoded path, URI and query, every query pair, the
// header fields, and the body after redaction, then the searched form of the body.
//
// Each line is "name<TAB>text" with the text written as a JSON string, so a NUL or a line feed inside a text
// stays visible and the output can be read back by a script. Exit status 2 for a request that cannot be read.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"
#include "net/http/http.h"
#include "net/http/query.h"
#include "waf/decode.h"
#include "waf/redact.h"

namespace {

namespace http = kavren::net::http;
namespace waf = kavren::waf;

void Print(std::string_view name, std::string_view text) {
  std::cout << name << '\t' << kavren::base::json::Quote(text) << '\n';
}

int Fail(std::string_view why) {
  std::cerr << "waf-decode: " << why << '\n';
  return 2;
}

// Chunked transfer coding (RFC 9112 section 7.1) undone; false when the framing is broken.
bool Dechunk(std::string_view in, std::string& out) {
  for (;;) {
    const std::size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return false;
    std::string_view sizeText = in.substr(0, eol);
    sizeText = sizeText.substr(0, sizeText.find(';'));
    std::size_t size = 0;
    if (sizeText.empty()) return false;
    for (char c : sizeText) {
      const int d = kavren::base::HexDigitValue(c);
      if (d < 0 || size > (SIZE_MAX >> 4)) return false;
      size = size * 16 + static_cast<std::size_t>(d);
    }
    in.remove_prefix(eol + 2);
    if (size == 0) return true;  // trailers are not inspected
    // The data and its CRLF (RFC 9112 section 7.1); size + 2 could wrap, so compare against what is left.
    if (in.size() < 2 || size > in.size() - 2 || in.substr(size, 2) != "\r\n") return false;
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string raw;
  if (argc > 2) return Fail("usage: waf-decode [file]");
  if (argc == 2) {
    std::ifstream f(argv[1], std::ios::binary);
    if (!f) return Fail(std::string("cannot open ") + argv[1]);
    raw.assign(std::istreambuf_iterator<char>(f), {});
  } else {
    raw.assign(std::istreambuf_iterator<char>(std::cin), {});
  }

  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return Fail("no end of the request head (CRLF CRLF)");
  std::string_view head(raw.data(), headEnd);
  std::string_view rest(raw.data() + headEnd + 4, raw.size() - headEnd - 4);

  http::Request r;
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  const std::size_t sp1 = requestLine.find(' ');
  const std::size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return Fail("malformed request line");
  r.method = std::string(requestLine.substr(0, sp1));
  const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!http::SetURLFromTarget(r.url, target)) return Fail("malformed path escape");
  r.requestURI = std::string(target);

  while (lineEnd != std::string_view::npos) {
    head.remove_prefix(lineEnd + 2);
    lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail("malformed header line");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = kavren::base::TrimSpace(line.substr(colon + 1));
    if (kavren::base::EqualFoldASCII(name, "Host")) {
      r.host = std::string(value);
    } else {
      r.header.Add(name, value);
    }
  }

  std::string body;
  if (kavren::base::EqualFoldASCII(r.header.Get("Transfer-Encoding"), "chunked")) {
    if (!Dechunk(rest, body)) return Fail("malformed chunked body");
  } else {
    body.assign(rest);
  }

  Print("path", waf::decodeURLRecursive(r.url.path));
  Print("uri", waf::decodeURLRecursive(r.url.RequestURI()));
  Print("query", waf::decodeURLRecursive(r.url.rawQuery));
  for (const auto& [name, value] : http::ParseQuery(r.url.rawQuery).pairs) {
    Print("param", waf::decodeURLRecursive(name) + "=" + waf::decodeURLRecursive(value));
  }
  for (const auto& e : r.header.Entries()) {
    for (const auto& v : e.values) Print("header", waf::decodeURLRecursive(e.name + ": " + v));
  }
  const std::string redacted = body.empty() ? std::string() : waf::sanitizeRequestBodyForInspection(r, body);
  Print("body", redacted);
  waf::DecodedTexts decoded;
  Print("searched-body", decoded.Get(redacted));
  return 0;
}
