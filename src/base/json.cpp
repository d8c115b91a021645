/*
 * Turns JSON text into nlohmann values, values back into text, and object fields into typed C++
 * variables. Parse builds the tree and limits its nesting. Writer appends straight to a string,
 * using a stack of flags, one per open container, to decide where commas go; Dump walks a tree
 * through it. ObjectReader looks fields up by key in chained calls and keeps the first failure in
 * status_, which turns the later calls into no-ops until Done hands it over.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace kavren::base::json {

namespace {

struct TooDeep {};

constexpr char kHex[] = "0123456789abcdef";

// Go's JSON number form: shortest round-trip digits, plain decimal for 1e-6 <= |v| < 1e21, otherwise an
// exponent without zero padding ("1e+21", "1e-7").
void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  const double a = std::fabs(v);
  char buf[64];
  // Zero is below 1e-6 but has to print without an exponent, hence the first test.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
    const size_t e = s.find('e');
    // For 1e-7 the text is "1e-07": "1e-" is copied here, then "07" loses its zero, giving "1e-7".
    out.append(s.substr(0, e + 2));  // mantissa, 'e', sign
    std::string_view digits = s.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    out.append(digits);
    return;
  }
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

const char* TypeName(const Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    default: return "value";
  }
}

std::string NumberLiteral(const Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    default: {
      std::string s;
      AppendDouble(s, v.get<double>());
      return s;
    }
  }
}

// Integer reads accept only integer literals ("80.0" and "1e2" are not integers) within [lo, hi].
bool ToInt64(const Value& v, int64_t lo, int64_t hi, int64_t& out) {
  // The library's parser stores a literal with a minus sign as signed and other integers as
  // unsigned, so both forms have to be handled.
  if (v.type() == nlohmann::json::value_t::number_integer) {
    const int64_t n = v.get<int64_t>();
    if (n < lo || n > hi) return false;
    out = n;
    return true;
  }
  if (v.type() == nlohmann::json::value_t::number_unsigned) {
    const uint64_t n = v.get<uint64_t>();
    // lo is not tested because n cannot be negative; this needs lo <= 0 and hi >= 0, which both
    // callers satisfy. With the int range, 3000000000 exceeds 2147483647 and is refused.
    if (n > static_cast<uint64_t>(hi)) return false;
    out = static_cast<int64_t>(n);
    return true;
  }
  return false;
}

Error TypeError(const Value& v, std::string_view into) {
  return Error("json: cannot unmarshal " + std::string(TypeName(v)) + " into " + std::string(into));
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  // The depth handed to the callback is the nesting level outside the container being opened.
  const nlohmann::json::parser_callback_t limitDepth = [](int depth, nlohmann::json::parse_event_t event,
                                                          nlohmann::json&) {
    // The outermost container arrives with depth 0, so kMaxDepth levels pass and the next opening
    // throws. Throwing stops the parse, where returning false would only drop the value and read
    // on.
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxDepth)
      throw TooDeep{};
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), limitDepth);
  } catch (const TooDeep&) {
    return Fail(Error("invalid JSON: exceeded max depth " + std::to_string(kMaxDepth)));
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
      if (const size_t close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return Fail(Error("invalid JSON: " + std::string(what)));
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:  // other control bytes and the HTML-significant < > &
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    char32_t r = 0;
    const size_t w = DecodeUTF8(s, i, r);
    // A width of 0 is taken as undecodable: this one byte is replaced and scanning resumes at the
    // next, so i still moves forward.
    if (w == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but line terminators in JavaScript source.
      flush();
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += w;
      start = i;
      continue;
    }
    i += w;
  }
  flush();
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string Dump(const Value& v) {
  Writer w;
  w.Value(v);
  return w.Take();
}

// Runs before each key and value to place the comma. In {"a":1,"b":2} the first Key finds
// first_.back() true and clears it, Int consumes afterKey_, and the second Key adds the comma.
void Writer::Sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

Writer& Writer::BeginObject() {
  // Has to come before the push, so that the comma is decided by the enclosing container and not
  // by the new one.
  Sep();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  // Goes back to the enclosing container's flag, already cleared when this value or its key was
  // started. The guard matters because pop_back on an empty vector is undefined.
  if (!first_.empty()) first_.pop_back();
  out_.push_back('}');
  return *this;
}

Writer& Writer::BeginArray() {
  Sep();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  if (!first_.empty()) first_.pop_back();
  out_.push_back(']');
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  Sep();
  AppendQuoted(out_, k);
  out_.push_back(':');
  // Makes the next Sep write nothing, so the value follows the colon directly; exactly one value
  // must be written next.
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Sep();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  Sep();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  Sep();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Double(double v) {
  Sep();
  AppendDouble(out_, v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  Sep();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  Sep();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  Sep();
  // Copied verbatim, so the caller must pass one complete JSON value for the output to stay valid.
  out_.append(json);
  return *this;
}

Writer& Writer::Value(const json::Value& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object:
      BeginObject();
      for (const auto& [k, item] : v.items()) {
        Key(k);
        Value(item);
      }
      return EndObject();
    case T::array:
      BeginArray();
      for (const auto& item : v) Value(item);
      return EndArray();
    case T::string: return String(v.get_ref<const std::string&>());
    case T::boolean: return Bool(v.get<bool>());
    case T::number_integer: return Int(v.get<int64_t>());
    case T::number_unsigned: return Uint(v.get<uint64_t>());
    case T::number_float: return Double(v.get<double>());
    default: return Null();
  }
}

ObjectReader::ObjectReader(const json::Value& v) : v_(v) {
  // null passes as an object with no fields: find then returns nullptr for any key.
  if (!v.is_object() && !v.is_null()) status_ = Fail(TypeError(v, "object"));
}

const json::Value* ObjectReader::find(std::string_view key) const {
  // After a failure lookups find nothing, so the remaining calls of a chain leave their outputs
  // alone and the first error survives.
  if (!status_ || !v_.is_object()) return nullptr;
  const auto it = v_.find(key);
  if (it == v_.end()) return nullptr;
  return &*it;
}

void ObjectReader::fail(std::string_view key, const json::Value& v, std::string_view type) {
  if (!status_) return;
  // 3000000000 read as int is reported as "number 3000000000", while a string in its place is
  // reported just as "string".
  const bool numeric = type == "int" || type == "int64" || type == "uint64" || type == "float64";
  // A number that has the right JSON type but does not fit names its literal, as Go's decoder does.
  const std::string what = v.is_number() && numeric ? "number " + NumberLiteral(v) : TypeName(v);
  status_ = Fail(Error("json: cannot unmarshal " + what + " into field " + base::Quote(key) + " of type " +
                       std::string(type)));
}

bool ObjectReader::Has(std::string_view key) const {
  const auto* v = find(key);
  return v != nullptr && !v->is_null();
}

ObjectReader& ObjectReader::Str(std::string_view key, std::string& out) {
  const auto* v = find(key);
  // An absent key keeps the caller's value, so defaults set beforehand survive; null resets it,
  // and a wrong type leaves it alone but records an error. The other scalar readers follow the
  // same scheme.
  if (v == nullptr) return *this;
  if (v->is_null()) {
    out.clear();
  } else if (v->is_string()) {
    out = v->get_ref<const std::string&>();
  } else {
    fail(key, *v, "string");
  }
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view key, bool& out) {
  const auto* v = find(key);
  if (v == nullptr) return *this;
  if (v->is_null()) {
    out = false;
  } else if (v->is_boolean()) {
    out = v->get<bool>();
  } else {
    fail(key, *v, "bool");
  }
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view key, int& out) {
  const auto* v = find(key);
  if (v == nullptr) return *this;
  int64_t n = 0;
  if (v->is_null()) {
    out = 0;
  } else if (ToInt64(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), n)) {
    out = static_cast<int>(n);
  } else {
    fail(key, *v, "int");
  }
  return *this;
}

ObjectReader& ObjectReader::Int64(std::string_view key, int64_t& out) {
  const auto* v = find(key);
  if (v == nullptr) return *this;
  int64_t n = 0;
  if (v->is_null()) {
    out = 0;
  } else if (ToInt64(*v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), n)) {
    out = n;
  } else {
    fail(key, *v, "int64");
  }
  return *this;
}

ObjectReader& ObjectReader::Uint64(std::string_view key, uint64_t& out) {
  const auto* v = find(key);
  if (v == nullptr) return *this;
  if (v->is_null()) {
    out = 0;
  } else if (v->type() == nlohmann::json::value_t::number_unsigned) {
    out = v->get<uint64_t>();
  } else if (v->type() == nlohmann::json::value_t::number_integer && v->get<int64_t>() >= 0) {
    // Trees built in code may hold non-negative numbers as signed; a negative one falls through to
    // the error.
    out = static_cast<uint64_t>(v->get<int64_t>());
  } else {
    fail(key, *v, "uint64");
  }
  return *this;
}

ObjectReader& ObjectReader::Double(std::string_view key, double& out) {
  const auto* v = find(key);
  if (v == nullptr) return *this;
  if (v->is_null()) {
    out = 0;
  } else if (v->is_number()) {
    out = v->get<double>();
  } else {
    fail(key, *v, "float64");
  }
  return *this;
}

ObjectReader& ObjectReader::StrList(std::string_view key, std::vector<std::string>& out) {
  const auto* v = find(key);
  if (v == nullptr) return *this;
  if (v->is_null()) {
    out.clear();
    return *this;
  }
  if (!v->is_array()) {
    fail(key, *v, "[]string");
    return *this;
  }
  // Filled on the side and moved at the end, so a bad element leaves out as it was.
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get_ref<const std::string&>());
    } else {
      fail(key, item, "string");
      return *this;
    }
  }
  out = std::move(items);
  return *this;
}

ObjectReader& ObjectReader::StrMap(std::string_view key, std::map<std::string, std::string>& out) {
  const auto* v = find(key);
  if (v == nullptr) return *this;
  if (v->is_null()) {
    out.clear();
    return *this;
  }
  if (!v->is_object()) {
    fail(key, *v, "map[string]string");
    return *this;
  }
  std::map<std::string, std::string> items;
  for (const auto& [k, item] : v->items()) {
    if (item.is_null()) {
      items[k];
    } else if (item.is_string()) {
      items[k] = item.get_ref<const std::string&>();
    } else {
      fail(key, item, "string");
      return *this;
    }
  }
  out = std::move(items);
  return *this;
}

ObjectReader& ObjectReader::Object(std::string_view key, const std::function<Status(const json::Value&)>& read) {
  const auto* v = find(key);
  // Unlike in the scalar readers, null resets nothing here: read is simply not called.
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_object()) {
    fail(key, *v, "object");
    return *this;
  }
  // Overwrites no earlier error, as find returns a value only while status_ is good. The
  // callback's error is stored unchanged, without the key.
  if (auto st = read(*v); !st) status_ = std::move(st);
  return *this;
}

ObjectReader& ObjectReader::Array(std::string_view key, const std::function<Status(const json::Value&)>& read) {
  const auto* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_array()) {
    fail(key, *v, "array");
    return *this;
  }
  // Elements before the failing one have already been handed to read, so a callback that appends
  // them leaves a partial result.
  for (const auto& item : *v) {
    if (auto st = read(item); !st) {
      status_ = std::move(st);
      break;
    }
  }
  return *this;
}

// The chained calls return the reader itself, so the outcome is asked for here, after the last of
// them; outputs filled before a failure keep their new values.
Status ObjectReader::Done() const { return status_; }

Status ReadArray(const json::Value& v, const std::function<Status(const json::Value&)>& read) {
  if (v.is_null()) return Ok();
  if (!v.is_array()) return Fail(TypeError(v, "array"));
  for (const auto& item : v)
    if (auto st = read(item); !st) return st;
  return Ok();
}

Result<std::string> ReadString(const json::Value& v) {
  // null becomes an empty string, as in ObjectReader::Str.
  if (v.is_null()) return std::string();
  if (!v.is_string()) return Fail(TypeError(v, "string"));
  return v.get_ref<const std::string&>();
}

}  // namespace kavren::base::json
