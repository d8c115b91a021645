/*
 * Turns one line of the request corpus into a checked CorpusRecord, and a record into the HTTP
 * request to inspect. Parsing refuses, with a message, fields that could not stand in such a
 * request, so building reports no errors and relies on being given a parsed record. Both steps
 * form the target with the same helper, so the text that was checked is the text that ends up in
 * the request.
 */
#include "cmd/waf-eval/corpus.h"

#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"

namespace kavren::wafeval {

namespace http = net::http;
namespace json = base::json;

namespace {

constexpr std::string_view kDefaultHost = "app.example.com";

// The pair is appended only after every check has passed, so a refused header leaves the record as
// it was.
base::Status ReadHeaderPair(const json::Value& v, CorpusRecord& out) {
  std::vector<std::string> pair;
  base::Status st = json::ReadArray(v, [&](const json::Value& e) -> base::Status {
    auto s = json::ReadString(e);
    if (!s) return base::Fail(s.error());
    pair.push_back(std::move(*s));
    return base::Ok();
  });
  if (!st) return st;
  if (pair.size() != 2) return base::Fail("a header is a [name, value] pair");
  const std::string& name = pair[0];
  const std::string& value = pair[1];
  if (!http::IsToken(name)) return base::Fail(fmt::format("header name {} is not a token", base::Quote(name)));
  if (!http::ValidFieldValue(value)) {
    return base::Fail(fmt::format("header {} holds CR, LF or NUL", name));
  }
  // BuildRequest derives Content-Length from the size of the body, so a record's own framing
  // fields could contradict it.
  if (base::EqualFoldASCII(name, "Content-Length") || base::EqualFoldASCII(name, "Transfer-Encoding")) {
    return base::Fail(fmt::format("header {} is set from the body", name));
  }
  out.headers.emplace_back(std::move(pair[0]), std::move(pair[1]));
  return base::Ok();
}

// What a request line may carry: visible ASCII (RFC 9112 section 3.2; anything else is percent-encoded).
bool VisibleASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// The "?" is added only for a non-empty query: "/search" with "q=1" gives "/search?q=1", with an
// empty query just "/search".
std::string Target(const CorpusRecord& r) { return r.query.empty() ? r.path : r.path + "?" + r.query; }

}  // namespace

base::Result<CorpusRecord> ParseCorpusLine(std::string_view line) {
  auto doc = json::Parse(line);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("a record is a JSON object");
  CorpusRecord r;
  std::string label, body64;
  json::ObjectReader rd(*doc);
  rd.Str("id", r.id)
      .Str("class", r.cls)
      .Str("label", label)
      .Str("vector", r.vector)
      .Str("method", r.method)
      .Str("path", r.path)
      .Str("query", r.query)
      .Array("headers", [&](const json::Value& v) { return ReadHeaderPair(v, r); })
      .Str("content_type", r.contentType)
      .Str("body", r.body)
      .Str("body_b64", body64);
  // Errors met while reading the fields surface here, before the checks below look at any value.
  if (base::Status st = rd.Done(); !st) return base::Fail(st.error());

  if (r.cls.empty()) return base::Fail("no \"class\"");
  if (label == "attack") {
    r.attack = true;
  } else if (label != "benign") {
    return base::Fail(fmt::format("\"label\" is {}, not \"attack\" or \"benign\"", base::Quote(label)));
  }
  if (!http::IsToken(r.method)) return base::Fail(fmt::format("method {} is not a token", base::Quote(r.method)));
  if (!r.path.starts_with("/")) return base::Fail("\"path\" must begin with \"/\"");
  const std::string target = Target(r);
  if (!VisibleASCII(target)) return base::Fail("the target holds bytes a client would percent-encode");
  http::URL url;
  if (auto st = http::SetURLFromTarget(url, target); !st) return base::Fail(st.error().Wrap("path: "));
  if (!http::ValidFieldValue(r.contentType)) return base::Fail("\"content_type\" holds CR, LF or NUL");
  // BuildRequest writes content_type into the Content-Type field, so a record that also lists that
  // header would name two values for it.
  if (!r.contentType.empty()) {
    for (const auto& h : r.headers) {
      if (base::EqualFoldASCII(h.first, "Content-Type")) {
        return base::Fail("both \"content_type\" and a Content-Type header");
      }
    }
  }
  // The decoded bytes replace body, which is why a record may give only one of the two.
  if (rd.Has("body_b64")) {
    if (rd.Has("body")) return base::Fail("both \"body\" and \"body_b64\"");
    auto raw = base::Base64StdDecode(body64);
    if (!raw) return base::Fail(raw.error().Wrap("body_b64: "));
    r.body = std::move(*raw);
  }
  return r;
}

http::Request BuildRequest(const CorpusRecord& record) {
  http::Request r;
  r.method = record.method;
  r.requestURI = Target(record);
  // Checked when the record was read.
  (void)http::SetURLFromTarget(r.url, r.requestURI);
  r.host = std::string(kDefaultHost);
  for (const auto& [name, value] : record.headers) {
    if (base::EqualFoldASCII(name, "Host")) {
      // Host stays out of the header fields. It replaces the default host, and if a record lists
      // it twice the later value wins.
      r.host = value;
    } else {
      r.header.Add(name, value);
    }
  }
  if (!record.contentType.empty()) r.header.Set("Content-Type", record.contentType);
  if (record.body.empty()) {
    // An empty body gets a length of 0 but no Content-Length field.
    r.contentLength = 0;
  } else {
    r.contentLength = static_cast<int64_t>(record.body.size());
    r.header.Set("Content-Length", std::to_string(record.body.size()));
    r.body = http::StringBody(record.body);
  }
  r.remoteAddr = "203.0.113.10:40000";
  return r;
}

}  // namespace kavren::wafeval
