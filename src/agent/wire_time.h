// Reading a time key of a coordinator record (agent-internal): RFC 3339 text, or null/absent for the zero time.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kavren::agent {

// doc is an object (or null); a key whose value is neither a string nor null, or a text that does not parse,
// is an error. An absent key leaves out unchanged.
inline base::Status ReadTimeKey(const base::json::Value& doc, std::string_view key, base::Time& out) {
  if (!doc.is_object()) return base::Ok();
  auto it = doc.find(key);
  if (it == doc.end()) return base::Ok();
  if (it->is_null()) {
    out = base::Time();
    return base::Ok();
  }
  if (!it->is_string()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into field \"{}\" of type time.Time", it->type_name(),
                                   key));
  }
  auto t = base::ParseRFC3339(it->get_ref<const std::string&>());
  if (!t) return base::Fail(t.error());
  out = *t;
  return base::Ok();
}

}  // namespace kavren::agent
