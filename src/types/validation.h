// A small validation-error vocabulary shared by the wire records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavren::types {

struct ValidationError {
  std::string Field;    // JSON "field"
  std::string Message;  // JSON "message"

  // "<field>: <message>"
  std::string Error() const;
};

struct ValidationErrors {
  std::vector<ValidationError> Errors;  // JSON "errors"

  // "validation failed" when empty, else "validation failed: " and the first entry's text (only the first).
  std::string Error() const;
  // {"errors":[{"field":...,"message":...},...]}
  std::string ToJson() const;
};

// At most 253 characters and either a literal IP address or two or more labels, each 1 to 63 characters of
// letters, digits and inner hyphens.
bool isValidDomain(std::string_view domain);

}  // namespace kavren::types
