/*
 * Reads the first JSON value of a text into a flat vector of nodes linked by index, and writes a
 * node back out as compact JSON. ReadFirst copies the text and runs Reader over the copy; keys and
 * texts are then views of that copy or, where something had to be decoded or replaced, of strings
 * in a deque the document holds too. Parse is ReadFirst plus a check that only white space follows
 * the value. Reader and Encode both keep their own stack of open containers instead of recursing,
 * so deep nesting costs heap, not call stack.
 */
#include "waf/json_doc.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <array>
#include <cstring>

#include "base/json.h"
#include "base/strings.h"

namespace kavren::waf {

namespace {

// JSON's own four white space characters; a form feed or vertical tab between tokens is an error.
bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes a string may hold verbatim: printable ASCII but the quote and the backslash. A run of them needs
// neither decoding nor a UTF-8 check.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// Remembers the classifier's answer per distinct member name: a large body repeats a handful of names
// thousands of times. Direct-mapped; a name that collides is simply asked again.
class KeyClassMemo {
 public:
  explicit KeyClassMemo(JSONKeyClassifier classify) : classify_(classify) {}

  // The hash only picks the slot and the comparison of the whole key decides, so a collision costs
  // another call of the classifier but cannot give a wrong class. This needs a classifier that
  // answers the same for the same name. Without a classifier every key has class 0.
  uint8_t Get(std::string_view key) {
    if (classify_ == nullptr) return 0;
    uint32_t h = 2166136261u;
    for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    Slot& slot = slots_[h % slots_.size()];
    if (!slot.used || slot.key != key) slot = {true, classify_(key), key};
    return slot.cls;
  }

 private:
  struct Slot {
    // Tells an unfilled slot from one holding the empty name: the default key is also empty, so
    // without the flag a member named "" could get class 0 unasked.
    bool used = false;
    uint8_t cls = 0;
    std::string_view key;  // views the document, which outlives the memo
  };
  JSONKeyClassifier classify_;
  std::array<Slot, 64> slots_{};
};

class Reader {
 public:
  Reader(std::string_view s, std::deque<std::string>& decoded, JSONKeyClassifier classify)
      : s_(s), decoded_(decoded), keys_(classify) {}

  // A node is appended before its children, so indexes follow document order. {"a":[1,2]} gives 0
  // the object, 1 the array with key a, 2 and 3 the numbers; firstChild of 0 is 1, firstChild of 1
  // is 2, nextSibling of 2 is 3. On failure the nodes read so far stay in the vector, and the
  // caller must drop them.
  base::Status Run(std::vector<JSONNode>& nodes) {
    struct Open {
      uint32_t node;
      // Lets the next sibling be linked without walking the chain; kNoJSONNode until the first
      // child is read.
      uint32_t lastChild;
    };
    std::vector<Open> open;  // containers not yet closed, innermost last
    // One variable is enough for all levels: a key is stored in its node as soon as the value
    // after it is read or opened, before a nested key can overwrite it.
    std::string_view key;
    for (;;) {
      // A value starts here.
      skipWS();
      if (i_ >= s_.size()) return fail("unexpected end of JSON input");
      const char c = s_[i_];
      if (nodes.size() >= JSONDocument::kMaxNodes) return fail("too many values");
      const uint32_t idx = static_cast<uint32_t>(nodes.size());
      JSONNode n;
      bool container = false;
      if (c == '{' || c == '[') {
        // The stack holds the containers around this one, so kMaxDepth nested containers pass and
        // one more fails, even an empty one.
        if (open.size() >= JSONDocument::kMaxDepth) return fail("exceeded max depth");
        n.kind = c == '{' ? JSONNode::Kind::kObject : JSONNode::Kind::kArray;
        ++i_;
        container = true;
      } else if (c == '"') {
        n.kind = JSONNode::Kind::kString;
        if (base::Status st = readString(n.text); !st) return st;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        n.kind = JSONNode::Kind::kNumber;
        if (base::Status st = readNumber(n.text); !st) return st;
      } else if (literal("true")) {
        n.kind = JSONNode::Kind::kBool;
        n.text = "true";
      } else if (literal("false")) {
        n.kind = JSONNode::Kind::kBool;
        n.text = "false";
      } else if (literal("null")) {
        n.kind = JSONNode::Kind::kNull;
      } else {
        return fail("invalid character looking for beginning of value");
      }
      // The links name idx before that node exists, so the push_back below must follow with no way
      // to fail in between.
      if (!open.empty()) {
        Open& parent = open.back();
        if (nodes[parent.node].kind == JSONNode::Kind::kObject) {
          n.key = key;
          n.keyClass = keys_.Get(key);
        }
        if (parent.lastChild == kNoJSONNode) {
          nodes[parent.node].firstChild = idx;
        } else {
          nodes[parent.lastChild].nextSibling = idx;
        }
        parent.lastChild = idx;
      }
      nodes.push_back(n);
      if (container) {
        open.push_back({idx, kNoJSONNode});
        skipWS();
        const char closer = nodes[idx].kind == JSONNode::Kind::kObject ? '}' : ']';
        // Only here may a closer come without a value before it. After a comma a value or key is
        // required, so [1,] and {"a":1,} both fail.
        if (i_ < s_.size() && s_[i_] == closer) {
          ++i_;
          open.pop_back();
        } else {
          if (nodes[idx].kind == JSONNode::Kind::kObject) {
            if (base::Status st = readKey(key); !st) return st;
          }
          continue;
        }
      }
      // After a value: close containers, or move to the next element or member.
      for (;;) {
        // Returns right behind the top value without skipping white space, so for "1 x" Pos() is
        // 1.
        if (open.empty()) return base::Ok();
        skipWS();
        if (i_ >= s_.size()) return fail("unexpected end of JSON input");
        const bool isObject = nodes[open.back().node].kind == JSONNode::Kind::kObject;
        const char d = s_[i_];
        if (d == ',') {
          ++i_;
          if (isObject) {
            if (base::Status st = readKey(key); !st) return st;
          }
          break;
        }
        if (d == (isObject ? '}' : ']')) {
          ++i_;
          open.pop_back();
          continue;
        }
        return fail(isObject ? "invalid character after object key:value pair" : "invalid character after array element");
      }
    }
  }

  std::size_t Pos() const { return i_; }

 private:
  base::Status fail(std::string_view what) const {
    return base::Fail(base::Errorf("invalid JSON at offset {}: {}", i_, what));
  }

  void skipWS() {
    while (i_ < s_.size() && isWS(s_[i_])) ++i_;
  }

  // Matches a prefix only: "truex" reads as true and leaves the x, which is an error inside a
  // container and is left to the caller at the top level.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  base::Status readKey(std::string_view& key) {
    skipWS();
    if (i_ >= s_.size() || s_[i_] != '"') return fail("invalid character looking for beginning of object key string");
    if (base::Status st = readString(key); !st) return st;
    skipWS();
    if (i_ >= s_.size() || s_[i_] != ':') return fail("invalid character after object key");
    ++i_;
    return base::Ok();
  }

  // RFC 8259 section 6.
  base::Status readNumber(std::string_view& out) {
    // The number is checked but never converted, so a huge exponent or a long run of digits keeps
    // its exact text.
    const std::size_t start = i_;
    auto digits = [this] {
      std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    if (s_[i_] == '-') ++i_;
    // A leading zero stands alone: "012" gives the number 0, and the 1 is then refused like any
    // other stray byte after a value.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (digits() == 0) {
      return fail("invalid character in numeric literal");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) return fail("invalid character after decimal point in numeric literal");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return fail("invalid character in exponent of numeric literal");
    }
    out = s_.substr(start, i_ - start);
    return base::Ok();
  }

  // Does not move i_, so the caller can look at a second escape and still leave it unread. On
  // false, v may hold a partial value.
  bool hex4(std::size_t at, char32_t& v) const {
    if (at + 4 > s_.size()) return false;
    v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = base::HexDigitValue(s_[at + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<char32_t>(h);
    }
    return true;
  }

  // RFC 8259 section 7; invalid UTF-8 and unpaired surrogates become U+FFFD, as a decoding backend reads them.
  // The result views the source unless something was decoded or replaced.
  base::Status readString(std::string_view& result) {
    ++i_;  // opening quote
    const std::size_t start = i_;
#if defined(__SSE2__)
    // Sixteen bytes a step up to the first that is no plain string byte (a signed compare below 0x20 also
    // catches every byte above 0x7F).
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    // A load needs sixteen bytes inside the text; the byte loop below finishes the rest and stops
    // at the same bytes as this one.
    while (i_ + 16 <= s_.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + i_));
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                        _mm_cmplt_epi8(v, space));
      if (const int mask = _mm_movemask_epi8(stop); mask != 0) {
        // Bit k of the mask stands for byte k, so the lowest set bit is the first stop: with abc"
        // ahead the mask's lowest bit is 3 and i_ moves by three.
        i_ += static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
        break;
      }
      i_ += 16;
    }
#endif
    while (i_ < s_.size() && kPlainStringByte[static_cast<unsigned char>(s_[i_])]) ++i_;
    // Only plain ASCII was passed, so the text needs no UTF-8 check.
    if (i_ < s_.size() && s_[i_] == '"') {
      result = s_.substr(start, i_ - start);
      ++i_;
      return base::Ok();
    }
    // An escape, a byte above 0x7F, a control byte or the end: the general path.
    std::string* out = nullptr;  // made at the first escape; until then the text is the source's
    // Start of the source bytes not yet copied to out.
    std::size_t run = start;
    // Copies the bytes from run to i_, so i_ must still be at the escape or closing quote and out
    // must be set. Runs end only at those ASCII bytes, so no valid multi-byte character is split
    // between two checks.
    auto flush = [&] {
      if (i_ > run) {
        std::string_view raw = s_.substr(run, i_ - run);
        if (base::IsValidUTF8(raw)) {
          out->append(raw);
        } else {
          out->append(base::SanitizeUTF8(raw));
        }
      }
    };
    for (;;) {
      if (i_ >= s_.size()) return fail("unexpected end of JSON input");
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        if (out == nullptr) {
          const std::string_view raw = s_.substr(start, i_ - start);
          result = base::IsValidUTF8(raw) ? raw : std::string_view(decoded_.emplace_back(base::SanitizeUTF8(raw)));
        } else {
          flush();
          // Taken only now, because out may move its buffer while it grows.
          result = *out;
        }
        ++i_;
        return base::Ok();
      }
      if (c < 0x20) return fail("invalid character in string literal");
      if (c != '\\') {
        ++i_;
        continue;
      }
      // Must come before flush, which writes to out.
      if (out == nullptr) out = &decoded_.emplace_back();
      flush();
      if (i_ + 1 >= s_.size()) return fail("unexpected end of JSON input");
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          char32_t v = 0;
          if (!hex4(i_, v)) return fail("invalid character in \\u hexadecimal character escape");
          i_ += 4;
          if (v >= 0xD800 && v < 0xDC00) {
            char32_t lo = 0;
            if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u' && hex4(i_ + 2, lo) && lo >= 0xDC00 &&
                lo < 0xE000) {
              i_ += 6;
              v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              v = 0xFFFD;
            }
          } else if (v >= 0xDC00 && v < 0xE000) {
            v = 0xFFFD;
          }
          base::AppendUTF8(*out, v);
          break;
        }
        default:
          return fail("invalid character in string escape code");
      }
      // The escape has been written in decoded form, so the next run starts behind it; otherwise
      // flush would copy its raw text as well.
      run = i_;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  // A deque because adding at its end leaves the earlier strings where they are, and nodes hold
  // views of them.
  std::deque<std::string>& decoded_;
  KeyClassMemo keys_;
};

}  // namespace

// Sets consumed only on success; it counts leading white space and the value, not what follows.
base::Result<JSONDocument> JSONDocument::ReadFirst(std::string_view text, std::size_t& consumed,
                                                   JSONKeyClassifier classify) {
  JSONDocument doc;
  doc.classify_ = classify;
  auto source = std::make_shared_for_overwrite<char[]>(text.size());
  // memcpy must not be given a null pointer, even for zero bytes, and an empty view may have one.
  if (!text.empty()) std::memcpy(source.get(), text.data(), text.size());
  auto decoded = std::make_shared<std::deque<std::string>>();
  // The views in the nodes point into these two heap objects rather than into doc, so they stay
  // valid when doc is moved to the caller.
  doc.source_ = source;
  doc.decoded_ = decoded;
  // A value takes at least two bytes of text ("0,"), and a document at most kMaxNodes: room for that many
  // means the node vector never grows. Growing it copied megabytes of nodes into fresh pages, which cost
  // more than the whole read; the room reserved and never written is address space, not memory.
  doc.nodes_.reserve(std::min<std::size_t>(kMaxNodes, text.size() / 2 + 1));
  // Reads the copy, not text: views of text would dangle once the caller's buffer is gone.
  Reader r(std::string_view(source.get(), text.size()), *decoded, classify);
  if (base::Status st = r.Run(doc.nodes_); !st) return base::Fail(st.error());
  consumed = r.Pos();
  return doc;
}

// For "1 2" the value ends at 1 and the error names offset 2. An empty or blank text fails in
// ReadFirst, as it holds no value.
base::Result<JSONDocument> JSONDocument::Parse(std::string_view text) {
  std::size_t used = 0;
  auto doc = ReadFirst(text, used);
  if (!doc) return doc;
  for (std::size_t i = used; i < text.size(); ++i) {
    if (!isWS(text[i])) return base::Fail(base::Errorf("invalid JSON at offset {}: data after the value", i));
  }
  return doc;
}

// True for an empty text too.
bool JSONDocument::OnlyWhiteSpace(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return isWS(c); });
}

// Writes the node's value without its own key or siblings. Numbers keep their source text, while
// strings are quoted afresh, so escapes may differ from the source.
std::string JSONDocument::Encode(uint32_t from) const {
  std::string out;
  struct Frame {
    uint32_t node;
    std::vector<uint32_t> order;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  // Writes a scalar whole; for a container it writes only the opener and pushes a frame, leaving
  // children and closer to the loop below.
  auto begin = [&](uint32_t idx) {
    const JSONNode& n = nodes_[idx];
    switch (n.kind) {
      case JSONNode::Kind::kNull: out += "null"; return;
      case JSONNode::Kind::kBool:
      case JSONNode::Kind::kNumber: out += n.text; return;
      case JSONNode::Kind::kString: base::json::AppendQuoted(out, n.text); return;
      case JSONNode::Kind::kArray:
      case JSONNode::Kind::kObject: break;
    }
    Frame f{idx, {}, 0};
    for (uint32_t c = n.firstChild; c != kNoJSONNode; c = nodes_[c].nextSibling) f.order.push_back(c);
    if (n.kind == JSONNode::Kind::kObject) {
      // Members are ordered by key, and the stable sort keeps repeated keys in document order:
      // {"b":1,"a":2,"b":3} becomes {"a":2,"b":1,"b":3}.
      std::stable_sort(f.order.begin(), f.order.end(),
                       [this](uint32_t a, uint32_t b) { return nodes_[a].key < nodes_[b].key; });
      out.push_back('{');
    } else {
      out.push_back('[');
    }
    stack.push_back(std::move(f));
  };
  begin(from);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const bool isObject = nodes_[f.node].kind == JSONNode::Kind::kObject;
    // Also true at once for an empty container, which gives {} or [].
    if (f.next == f.order.size()) {
      out.push_back(isObject ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out.push_back(',');
    uint32_t child = f.order[f.next++];
    if (isObject) {
      base::json::AppendQuoted(out, nodes_[child].key);
      out.push_back(':');
    }
    begin(child);  // may grow the stack: f is not used after this
  }
  return out;
}

}  // namespace kavren::waf
