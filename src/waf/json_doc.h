// A JSON reader and writer for inspecting request bodies, where the node's codec (base/json.h) does not fit:
// numbers keep the text they were written with, object members keep their order and their duplicates (a
// backend may read either copy of a duplicated key, so inspection must see both), and nesting is limited to
// kMaxDepth levels. The tree lives in one vector of nodes addressed by index, and no function here recurses,
// so the deepest accepted document costs no deep native stack to read, walk, write or free.
//
// A document keeps its own copy of the text it was read from, and its texts and keys are views into that copy
// wherever the JSON held them verbatim (no escape, valid UTF-8); only decoded ones are stored apart. A
// megabyte body of small members thus costs a few allocations instead of two or three per value. The views
// stay valid while the document or a copy of it lives.
//
// Pure; a document belongs to one caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavren::waf {

inline constexpr uint32_t kNoJSONNode = UINT32_MAX;

struct JSONNode {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  // The reader's key classifier's answer for key (0 without a classifier or without a key).
  uint8_t keyClass = 0;
  // Elements or members in document order: the first one, then each one's next sibling.
  uint32_t firstChild = kNoJSONNode;
  uint32_t nextSibling = kNoJSONNode;
  // String: the decoded text (invalid UTF-8 replaced by U+FFFD). Number: the text as written. Bool: "true" or
  // "false". A text set after the read must outlive the document (a literal, say).
  std::string_view text;
  std::string_view key;  // the member name when the parent is an object, decoded like a string
};

// Tells something about a member name (a set of caller-defined bits); pure, so the reader asks once per
// distinct name of a document.
using JSONKeyClassifier = uint8_t (*)(std::string_view key);

class JSONDocument {
 public:
  // Nesting of arrays and objects allowed; one level more is a parse error.
  static constexpr std::size_t kMaxDepth = 10000;
  // Values (of any kind, containers included) in one document; one more is a parse error. A node costs about
  // fifty bytes against two of text ("[0,0,..."), so this bounds a document near 5 MB whatever the body
  // limit; a body past it is inspected as text, like any JSON that does not parse.
  static constexpr std::size_t kMaxNodes = 100000;

  // Reads the first JSON value of text (white space before it allowed) and tells how many bytes it took;
  // whatever follows is left to the caller.
  // classify, when given, sets every member's keyClass.
  static base::Result<JSONDocument> ReadFirst(std::string_view text, std::size_t& consumed,
                                              JSONKeyClassifier classify = nullptr);
  // Reads a text that holds exactly one value: only white space may follow it.
  static base::Result<JSONDocument> Parse(std::string_view text);
  // Whether text is only JSON white space (space, tab, line feed, carriage return), as may follow a value.
  static bool OnlyWhiteSpace(std::string_view text);

  static constexpr uint32_t kRoot = 0;
  JSONNode& Node(uint32_t i) { return nodes_[i]; }
  const JSONNode& Node(uint32_t i) const { return nodes_[i]; }
  // The classifier the document was read with (null: none, every keyClass is 0).
  JSONKeyClassifier Classifier() const { return classify_; }

  // Compact text of the value at `from`: no white space, members in ascending byte order of their names
  // (a stable order, so duplicates keep theirs), numbers as written, strings escaped by the node's JSON rules.
  std::string Encode(uint32_t from = kRoot) const;

 private:
  std::vector<JSONNode> nodes_;
  // Shared by copies of the document (their nodes view the same texts); neither changes after the read.
  std::shared_ptr<const char[]> source_;  // the text read; verbatim texts and keys view it
  std::shared_ptr<const std::deque<std::string>> decoded_;  // texts and keys that differ from their source
  JSONKeyClassifier classify_ = nullptr;
};

}  // namespace kavren::waf
