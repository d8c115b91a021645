// JSON codec: a strict typed reader over nlohmann's tree, and a writer of our own for hot paths and for the
// escaping rules every JSON the node writes follows ("<", ">", "&", U+2028, U+2029 escaped; invalid UTF-8
// replaced by U+FFFD; keys written in the order the caller gives them).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kavren::base::json {

using Value = nlohmann::json;

constexpr int kMaxDepth = 10000;

// Parses one JSON document (trailing white space allowed, nothing else). Nesting deeper than kMaxDepth and
// invalid UTF-8 are errors. Error text begins "invalid JSON: ".
Result<Value> Parse(std::string_view text);

// Written strings escape '"', '\', \n, \r and \t by name and other control bytes as \u00XX; each byte that
// is not valid UTF-8 is written as \ufffd. Doubles use the shortest text that reads back, plain decimal for
// 1e-6 <= |v| < 1e21 and an exponent otherwise ("1e+21", "1e-7").
// Serialises a tree compactly with the node's escaping rules (object keys in the tree's order).
std::string Dump(const Value& v);

// Appends s as a JSON string literal (with quotes) using the node's escaping rules.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// Streaming writer. Commas are managed for the caller; keys and values are written as given.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);  // shortest round-trip text; NaN and infinities become null
  Writer& Bool(bool v);
  Writer& Null();
  Writer& Raw(std::string_view json);  // an already-encoded value
  Writer& Value(const json::Value& v);
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Sep();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
};

// Strict typed reads of one object: a present key whose value has the wrong JSON type, or a number that does
// not fit the field (fraction for an integer, out of range), fails the whole read; JSON null gives the zero
// value; absent and unknown keys are ignored. The first error wins; later calls are no-ops.
// Error text: `json: cannot unmarshal <json type> into field "<key>" of type <type>`, where a number that has
// the right JSON type but not the field's range or integrality reads "number <value>" (types: string, bool,
// int (32 bits), int64, uint64, float64, []string, map[string]string, object, array). Keys match exactly.
class ObjectReader {
 public:
  // v must be an object or null; anything else is an error reported by Done().
  explicit ObjectReader(const Value& v);

  ObjectReader& Str(std::string_view key, std::string& out);
  ObjectReader& Bool(std::string_view key, bool& out);
  ObjectReader& Int(std::string_view key, int& out);
  ObjectReader& Int64(std::string_view key, int64_t& out);
  ObjectReader& Uint64(std::string_view key, uint64_t& out);
  ObjectReader& Double(std::string_view key, double& out);
  ObjectReader& StrList(std::string_view key, std::vector<std::string>& out);
  ObjectReader& StrMap(std::string_view key, std::map<std::string, std::string>& out);
  // Nested object (or null, which is skipped).
  ObjectReader& Object(std::string_view key, const std::function<Status(const Value&)>& read);
  // Array (or null): read is called for each element.
  ObjectReader& Array(std::string_view key, const std::function<Status(const Value&)>& read);
  // Whether the key is present and not null.
  bool Has(std::string_view key) const;

  Status Done() const;

 private:
  const Value* find(std::string_view key) const;
  void fail(std::string_view key, const Value& v, std::string_view type);
  const Value& v_;
  Status status_;
};

// Reads the elements of a JSON array (or null) with read; anything else is an error.
Status ReadArray(const Value& v, const std::function<Status(const Value&)>& read);
// Reads a JSON string value strictly.
Result<std::string> ReadString(const Value& v);

}  // namespace kavren::base::json
