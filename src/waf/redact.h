// Redaction of captured request bodies before the rules see them: values under secret-looking keys of JSON and
// form bodies become "[redacted]", and multipart bodies become a short summary per part in which binary files
// and secret fields show a marker instead of their content. Whatever does not parse as its media type says is
// inspected as it came.
//
// Pure functions of their input; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "waf/json_doc.h"
#include "waf/mime.h"
#include "waf/names.h"

namespace kavren::net::http {
struct Request;
}

namespace kavren::waf {

inline constexpr std::string_view kRedactedMarker = "[redacted]";
inline constexpr std::string_view kBinaryFileRedactedMarker = "[binary-file-redacted]";
inline constexpr std::string_view kUnreadableMarker = "[unreadable]";
inline constexpr std::size_t kMultipartMaxParts = 16;
inline constexpr std::size_t kMultipartMaxPartBytes = 2048;

// A redaction's text, and whether it differs from the input (for multipart: whether a summary was made).
struct RedactedBody {
  std::string text;
  bool changed = false;
};

// Chooses the redaction by the request's "Content-Type": JSON ("application/json", "+json"), form
// ("application/x-www-form-urlencoded") or multipart ("multipart/form-data" with its boundary). A blank body,
// another media type, or a redaction that changed nothing gives the body as captured.
std::string sanitizeRequestBodyForInspection(const net::http::Request& r, std::string_view body);
// The same, and for a JSON body whose first value reads, that value in *json as the rules' text holds it
// (redacted when the text is), so that the JSON field extraction of the engine need not read it again.
std::string sanitizeRequestBodyForInspection(const net::http::Request& r, std::string_view body,
                                             std::optional<JSONDocument>* json);

// Exactly one JSON value (white space may follow); a parse error, a second value or trailing bytes leave the
// body as it is. Re-encoded compactly, members sorted by name, only when a value was redacted.
RedactedBody sanitizeJSONBodyForInspection(std::string_view body);
// Redacts the value at `node` in place: members with a sensitive name get the string "[redacted]" whatever
// they held; everything else is walked. True when anything was replaced.
bool sanitizeJSONValueForInspection(JSONDocument& doc, uint32_t node = JSONDocument::kRoot);

// A query string of name=value pairs; any malformed pair (bad escape, ";") leaves the body as it is. Every
// value of a sensitive name becomes "[redacted]"; re-encoded with names in ascending byte order.
RedactedBody sanitizeFormBodyForInspection(std::string_view body);

// "\npart name=... disposition=... filename=... content-type=... content=..." for each of the first 16 parts,
// content cut at 2048 bytes. No summary (changed false) when the boundary is blank or no part could be read.
RedactedBody sanitizeMultipartBodyForInspection(std::string_view body, std::string_view boundary);
void appendMultipartPartForInspection(std::string& out, const MultipartPart& part);

// Every image/, audio/ and video/ type but image/svg+xml (a text format that can carry script), and the
// common archive and document containers.
bool isBinaryMultipartContentType(std::string_view contentType);

}  // namespace kavren::waf
