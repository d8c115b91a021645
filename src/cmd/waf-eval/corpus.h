// The labelled request corpus of waf-eval: one JSON object per line, each a request as a client sends it.
//
//   {"id": "sql-17", "class": "wfuzz/SQL", "label": "attack", "vector": "query",
//    "method": "GET", "path": "/search", "query": "q=%27%20OR%201%3D1--",
//    "headers": [["User-Agent", "Mozilla/5.0 ..."], ["Cookie", "sid=..."]],
//    "content_type": "application/json", "body": "{...}"}
//
// Required: "class" (the row the request is counted in) and "label" ("attack" or "benign"). Optional: "id" and
// "vector" (where an attack's payload sits: query, form, json, header, path...), shown in reports; "method"
// (default GET); "path" (escaped, origin-form, default "/"); "query" (raw, without "?"); "headers" (name and
// value pairs, "Host" becoming the request's host); "content_type"; the body as text ("body") or, for binary
// bodies, as standard base64 ("body_b64"). Content-Length comes from the body; a record that sets it, or
// Transfer-Encoding, or anything a server would refuse on the wire (bytes outside visible ASCII in the
// target, a field value holding CR, LF or NUL), is an error rather than a request the server never hands on.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/http/http.h"

namespace kavren::wafeval {

struct CorpusRecord {
  std::string id;
  std::string cls;  // "class"
  bool attack = false;
  std::string vector;
  std::string method = "GET";
  std::string path = "/";
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType;
  std::string body;
};

// One line of the corpus.
base::Result<CorpusRecord> ParseCorpusLine(std::string_view line);

// The request as the HTTP server hands it to the WAF: path decoded once, query raw, host apart from the header
// fields, Content-Length declared for a body, the body as a stream.
net::http::Request BuildRequest(const CorpusRecord& record);

}  // namespace kavren::wafeval
