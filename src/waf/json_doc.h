// A JSON reader and writer for inspecting request bodies, where the node's codec (base/json.h) does not fit:
// numbers keep the text they were written with, object members keep their order and their duplicates (a
// backend may read either copy of a duplicated key, so inspection must see both), and nesting is limited to
// kMaxDepth levels. The tree lives in one vector of nodes addressed by index, and no function here recurses,
// so the deepest accepted document costs no deep native stack to read, walk, write or free.
//
// Pure; a document belongs to one caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavren::waf {

struct JSONNode {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  // String: the decoded text (invalid UTF-8 replaced by U+FFFD). Number: the text as written. Bool: "true" or
  // "false".
  std::string text;
  std::string key;                 // the member name when the parent is an object
  std::vector<uint32_t> children;  // elements or members, in document order
};

class JSONDocument {
 public:
  // Nesting of arrays and objects allowed; one level more is a parse error.
  static constexpr std::size_t kMaxDepth = 10000;
  // Values (of any kind, containers included) in one document; one more is a parse error. A node costs about
  // a hundred bytes against two of text ("[0,0,..."), so this bounds a document near 10 MB whatever the body
  // limit; a body past it is inspected as text, like any JSON that does not parse.
  static constexpr std::size_t kMaxNodes = 100000;

  // Reads the first JSON value of text (white space before it allowed) and tells how many bytes it took;
  // whatever follows is left to the caller.
  static base::Result<JSONDocument> ReadFirst(std::string_view text, std::size_t& consumed);
  // Reads a text that holds exactly one value: only white space may follow it.
  static base::Result<JSONDocument> Parse(std::string_view text);
  // Whether text is only JSON white space (space, tab, line feed, carriage return), as may follow a value.
  static bool OnlyWhiteSpace(std::string_view text);

  static constexpr uint32_t kRoot = 0;
  JSONNode& Node(uint32_t i) { return nodes_[i]; }
  const JSONNode& Node(uint32_t i) const { return nodes_[i]; }

  // Compact text of the value at `from`: no white space, members in ascending byte order of their names
  // (a stable order, so duplicates keep theirs), numbers as written, strings escaped by the node's JSON rules.
  std::string Encode(uint32_t from = kRoot) const;

 private:
  std::vector<JSONNode> nodes_;
};

}  // namespace kavren::waf
