// The parts of a coordinator URL that the client checks, read with the usual URL rules (RFC 3986 as the
// node's other tools read it: lenient about paths, strict about control bytes, escapes, hosts and ports).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavren::agent {

struct URLParts {
  std::string Scheme;    // lower-cased; empty when there is none
  std::string Host;      // authority without user info: host and optional ":port", unescaped
  std::string Hostname;  // Host without the port and without IPv6 brackets
  bool HasUserinfo = false;
};

// Errors read `parse "<url>": <reason>` (reasons such as `invalid port ":x" after host`,
// `missing protocol scheme`, `first path segment in URL cannot contain colon`), the URL without its user info.
base::Result<URLParts> ParseURLParts(std::string_view raw);

}  // namespace kavren::agent
