/*
 * Rewrites a captured request body into the text that rules inspect, with secret values and binary
 * file contents replaced by markers. The entry point reads the media type and picks a path: a JSON
 * tree redacted in place and encoded again, form pairs rewritten and sorted, or a multipart body
 * turned into one summary per part. A path that cannot parse its input, or a JSON or form path
 * that finds nothing to replace, hands back a copy of the body with its changed flag false. No
 * state is kept between calls.
 */
#include "waf/redact.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "net/http/http.h"
#include "net/http/query.h"
#include "waf/decode.h"

namespace kavren::waf {

namespace http = net::http;

namespace {

// Lower-cased media type and its parameters; a text that does not parse stands whole for the type.
MediaType mediaTypeOf(std::string_view field) {
  std::string_view t = base::TrimSpace(field);
  if (auto mt = ParseMediaType(t)) {
    mt->type = base::ToLowerASCII(base::TrimSpace(mt->type));
    return std::move(*mt);
  }
  // The parameters stay empty here, so a header that does not parse can pick a redaction only by
  // its full text.
  MediaType whole;
  whole.type = base::ToLowerASCII(t);
  return whole;
}

}  // namespace

// Parameters are dropped before the comparison: "Image/PNG; name=x" is tested as "image/png". A
// text that does not parse is tested whole, so a prefix can still match it.
bool isBinaryMultipartContentType(std::string_view contentType) {
  static constexpr std::array<std::string_view, 8> kBinary = {
      "application/pdf",   "application/zip",      "application/gzip",         "application/x-tar",
      "application/x-gzip", "application/vnd.rar", "application/octet-stream", "application/x-7z-compressed"};
  const std::string t = base::ToLowerASCII(base::TrimSpace(contentType));
  std::string type = t;
  if (auto mt = ParseMediaType(t)) type = std::move(mt->type);
  // Must come before the prefix test, which would count SVG as binary and hide its text behind the
  // marker.
  if (type == "image/svg+xml") return false;
  if (type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/")) return true;
  return std::find(kBinary.begin(), kBinary.end(), type) != kBinary.end();
}

// An explicit stack replaces recursion, so deep nesting does not use up the call stack. The start
// node's own key is not tested, only those of members below it; a scalar start node gives false.
bool sanitizeJSONValueForInspection(JSONDocument& doc, uint32_t node) {
  // The class bits on the nodes can be used only if the document was read with this same
  // classifier, as redactJSON does; otherwise each name is tested directly.
  const bool classified = doc.Classifier() == &classifyBodyJSONKey;
  bool changed = false;
  std::vector<uint32_t> todo{node};
  while (!todo.empty()) {
    JSONNode& n = doc.Node(todo.back());
    todo.pop_back();
    if (n.kind != JSONNode::Kind::kObject && n.kind != JSONNode::Kind::kArray) continue;
    const bool isObject = n.kind == JSONNode::Kind::kObject;
    for (uint32_t c = n.firstChild; c != kNoJSONNode; c = doc.Node(c).nextSibling) {
      JSONNode& child = doc.Node(c);
      const bool sensitive =
          isObject && (classified ? (child.keyClass & kBodyKeySensitive) != 0 : isSensitiveBodyKey(child.key));
      if (sensitive) {
        child.kind = JSONNode::Kind::kString;
        child.text = kRedactedMarker;
        // Cuts off the old children so the node is a plain string. The sibling link is left alone
        // because the loop continues through it.
        child.firstChild = kNoJSONNode;
        changed = true;
      } else if (child.kind == JSONNode::Kind::kObject || child.kind == JSONNode::Kind::kArray) {
        todo.push_back(c);
      }
    }
  }
  return changed;
}

namespace {

// One read of a JSON body serves the redaction and, through keep, the field extraction, which takes the
// first value even when more text follows it (that text only stops the redaction).
RedactedBody redactJSON(std::string_view body, std::optional<JSONDocument>* keep) {
  std::size_t used = 0;
  auto doc = JSONDocument::ReadFirst(body, used, &classifyBodyJSONKey);
  // *keep stays as the caller had it when no value could be read.
  if (!doc) return {std::string(body), false};
  RedactedBody out;
  // The white space test must come first, because redaction edits the tree in place. For {"a":1} x
  // it is skipped, the body goes back whole, and the kept tree still matches that text.
  if (JSONDocument::OnlyWhiteSpace(body.substr(used)) && sanitizeJSONValueForInspection(*doc)) {
    out = {doc->Encode(), true};
  } else {
    out = {std::string(body), false};
  }
  if (keep != nullptr) *keep = std::move(*doc);
  return out;
}

}  // namespace

RedactedBody sanitizeJSONBodyForInspection(std::string_view body) { return redactJSON(body, nullptr); }

RedactedBody sanitizeFormBodyForInspection(std::string_view body) {
  http::URLValues v = http::ParseQuery(body);
  if (v.err) return {std::string(body), false};
  bool changed = false;
  for (auto& [name, value] : v.pairs) {
    if (isSensitiveBodyKey(name)) {
      value = std::string(kRedactedMarker);
      changed = true;
    }
  }
  // Without a hit the original bytes go back, so pair order and escaping stay as sent.
  if (!changed) return {std::string(body), false};
  // Names sorted, each name's values in their order (the pairs of one name stay together).
  std::stable_sort(v.pairs.begin(), v.pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // If pin is a sensitive name, b=1&pin=2&a=3 comes out as a=3, then b=1, then pin with the
  // escaped marker.
  std::string out;
  for (const auto& [name, value] : v.pairs) {
    // A written pair has at least its "=", so out is empty only before the first pair, even if
    // that pair's name and value are both empty.
    if (!out.empty()) out.push_back('&');
    out += http::QueryEscape(name);
    out.push_back('=');
    out += http::QueryEscape(value);
  }
  return {std::move(out), true};
}

void appendMultipartPartForInspection(std::string& out, const MultipartPart& part) {
  out += "\npart name=";
  out += part.FormName();
  const std::string disposition = part.Header().Get("Content-Disposition");
  if (std::string_view d = base::TrimSpace(disposition); !d.empty()) {
    out += " disposition=";
    out += d;
  }
  if (!part.FileName().empty()) {
    out += " filename=";
    out += part.FileName();
  }
  std::string contentType(base::TrimSpace(part.Header().Get("Content-Type")));
  if (contentType.empty()) contentType = "text/plain";
  out += " content-type=";
  out += contentType;
  out += " content=";
  // Needs a filename as well as a binary type. This test precedes the name test, so a binary file
  // in a secret field shows the file marker.
  if (!part.FileName().empty() && isBinaryMultipartContentType(contentType)) {
    out += kBinaryFileRedactedMarker;
  } else if (isSensitiveBodyKey(part.FormName())) {
    out += kRedactedMarker;
  } else if (auto content = part.ReadContent(kMultipartMaxPartBytes)) {
    out += *content;
  } else {
    out += kUnreadableMarker;
  }
}

RedactedBody sanitizeMultipartBodyForInspection(std::string_view body, std::string_view boundary) {
  boundary = base::TrimSpace(boundary);
  if (boundary.empty()) return {std::string(body), false};
  MultipartReader reader(body, boundary);
  std::string out;
  std::size_t parts = 0;
  while (parts < kMultipartMaxParts) {
    auto next = reader.Next();
    // Either kind of empty result ends the loop, and the parts summarised so far are kept.
    if (!next || !*next) break;
    appendMultipartPartForInspection(out, **next);
    ++parts;
  }
  if (parts == 0) return {std::string(body), false};
  return {std::move(out), true};
}

std::string sanitizeRequestBodyForInspection(const http::Request& r, std::string_view body) {
  return sanitizeRequestBodyForInspection(r, body, nullptr);
}

std::string sanitizeRequestBodyForInspection(const http::Request& r, std::string_view body,
                                             std::optional<JSONDocument>* json) {
  if (base::TrimSpace(body).empty()) return std::string(body);
  MediaType mt = mediaTypeOf(r.header.Get("Content-Type"));
  RedactedBody red;
  if (mt.type == "application/json" || mt.type.ends_with("+json")) {
    red = redactJSON(body, json);
  } else if (mt.type == "application/x-www-form-urlencoded") {
    red = sanitizeFormBodyForInspection(body);
  } else if (mt.type == "multipart/form-data") {
    auto it = mt.params.find("boundary");
    // A missing boundary is passed on as an empty view, which the multipart function answers with
    // the unchanged body.
    red = sanitizeMultipartBodyForInspection(body, it == mt.params.end() ? std::string_view() : it->second);
  } else {
    return std::string(body);
  }
  // A redaction that changed nothing gives the body as it came, already copied.
  return std::move(red.text);
}

}  // namespace kavren::waf
