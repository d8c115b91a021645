// A URL parser for settings checks, following the rules (and error texts) of Go's net/url Parse that the
// product's other services apply to the same settings: the scheme is lower-cased, "//authority" is parsed
// as [userinfo@]host[:port], bad escapes, control bytes and bad host characters are errors.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavren::config {

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;
  bool HasUser = false;
  std::string Host;  // host or host:port, as written (brackets kept)
  std::string Path;  // escaped form as written
  std::string RawQuery;
  std::string Fragment;

  // Host without port and brackets.
  std::string Hostname() const;
  // The digits after the host's last ':', or "" when there is none.
  std::string Port() const;
};

// Error text: `parse "<url>": <reason>`.
base::Result<URL> ParseURL(std::string_view raw);

}  // namespace kavren::config
