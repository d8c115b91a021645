/*
 * Formats validation errors as text or JSON and checks domain names. The two error types only
 * carry what a caller puts in them; isValidDomain reports a plain yes or no and creates no error
 * entry.
 */
#include "types/validation.h"

#include "base/json.h"
#include "base/netip.h"
#include "base/strings.h"
#include "types/mesh.h"

namespace kavren::types {

std::string ValidationError::Error() const { return Field + ": " + Message; }

std::string ValidationErrors::Error() const {
  // Has to come before front(), which is undefined on an empty vector.
  if (Errors.empty()) return "validation failed";
  return "validation failed: " + Errors.front().Error();
}

std::string ValidationErrors::ToJson() const {
  base::json::Writer w;
  w.BeginObject().Key("errors").BeginArray();
  for (const auto& e : Errors) {
    w.BeginObject().Key("field").String(e.Field).Key("message").String(e.Message).EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ^[a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?$ with the length bound.
bool IsValidLabel(std::string_view label) {
  // The empty test goes first because front() and back() below need at least one character.
  if (label.empty() || label.size() > size_t(DNSLabelMaxLength)) return false;
  if (!IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
  for (char c : label) {
    if (!IsAlnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

bool isValidDomain(std::string_view domain) {
  if (domain.size() > 253) return false;
  // A literal address, without an interface zone.
  if (auto ip = base::ParseAddr(domain); ip && ip->Zone().empty()) return true;
  auto labels = base::Split(domain, ".");
  // "localhost" gives one label and is refused; "a.example" gives two and goes on to the label
  // checks.
  if (labels.size() < 2) return false;
  for (const auto& label : labels) {
    if (!IsValidLabel(label)) return false;
  }
  return true;
}

}  // namespace kavren::types
