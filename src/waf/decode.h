// Text decoding of the WAF: every text a rule tests is decoded first (backslash-u escapes, HTML character
// references, repeated percent-decoding, the soft-hyphen byte), so that an encoded attack meets the same
// pattern as a plain one. The searched form of a text that carries compact JWTs also holds their decoded
// headers, so a rule about a header's members ("kid", "jku") reads a token as it travels, base64url-encoded.
//
// Decoding never fails: whatever does not decode stays as it is. Invalid UTF-8 is carried through the decoding
// byte for byte; only the searched form (`DecodedTexts::Get`, `matchesDecoded`) replaces it by U+FFFD, because
// RE2 in its default UTF-8 mode does not let "." or "[^>]" step over a stray byte, so "<script\xff>" would
// slip past "<script[^>]*>". Patterns are compiled in that default mode.
//
// Threading: the free functions are pure and safe from any thread. A `DecodedTexts` belongs to one request
// task.
#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>

namespace re2 {
class RE2;
}

namespace kavren::waf {

// Replaces each backslash, "u" and four hex digits (either case) by that code point in UTF-8, in one pass from
// left to right (a replacement is not scanned again). Surrogates D800-DFFF give U+FFFD; \u0000 gives a NUL.
std::string decodeJSONUnicodeEscapes(std::string_view text);

// Character references as HTML5 decodes them in text: named ones (those HTML5 also knows without ";" match
// as the longest such prefix of a longer name, "&notit;" is "¬it;"), decimal and hex numeric ones with or
// without ";". Numeric 0, surrogates and values above U+10FFFF give U+FFFD, 0x80-0x9F the windows-1252
// character, 0x0D a CR; control and non-character code points give nothing. Unknown references stay.
std::string htmlUnescape(std::string_view text);

// text = htmlUnescape(decodeJSONUnicodeEscapes(text)); then at most three passes, each stopping the loop
// when it changes nothing: percent-decode as a query component ("%" and two hex digits become that byte, "+"
// a space; an escape that is not valid stays as it is and the rest is still decoded), then the first two
// again. A text encoded four times keeps one level.
std::string decodeURLRecursive(std::string_view text);

// A 0xAD byte (the soft hyphen of the Western single-byte code pages, which best-fit conversions turn into
// "-") becomes "-", and so does U+00AD. A 0xAD that continues a valid UTF-8 sequence ("í", "中") is part of
// another character and stays.
std::string bestFitNormalize(std::string_view text);

// Per-request memo of searched forms: bestFitNormalize of decodeURLRecursive(text) followed, for each compact
// JWT in it, by a line feed and the decodeURLRecursive of its base64url-decoded header (at most 8 headers of
// at most 4096 characters each), with invalid UTF-8 as U+FFFD. The request view (request_context.h) uses
// decodeURLRecursive alone. Each distinct text is decoded once however many rules test it. Keyed by
// content, so a caller may pass temporaries; the memo keeps its own copy of every text it decoded.
//
// Lifetime: a view returned by Get stays valid until the memo is destroyed, or, when Get returned the text
// it was given (nothing to decode), as long as that text. Not thread-safe: one memo per request task.
class DecodedTexts {
 public:
  DecodedTexts();
  DecodedTexts(const DecodedTexts&) = delete;
  DecodedTexts& operator=(const DecodedTexts&) = delete;

  std::string_view Get(std::string_view text);
  // The same for a text the caller is about to reuse or free: the view never points into text, and stays
  // valid until the memo is destroyed.
  std::string_view GetStable(std::string_view text);

 private:
  std::string_view copy(std::string_view s);

  // Copies and decoded forms live in one arena that starts inside the memo (room for the texts of a typical
  // browser request) and is released whole.
  alignas(std::max_align_t) std::array<std::byte, 4096> initial_;
  std::pmr::monotonic_buffer_resource arena_;
  std::pmr::unordered_map<std::string_view, std::string_view> texts_;
};

// The bytes this thread's decoding buffers hold now (tests and diagnostics).
std::size_t decodeScratchCapacity();

// False for a null pattern; otherwise whether pattern matches anywhere (unanchored) in the searched form of
// text (see DecodedTexts).
bool matchesDecoded(const re2::RE2* pattern, std::string_view text);
// The same, with the searched form taken from (or added to) the request's memo.
bool matchesDecoded(const re2::RE2* pattern, std::string_view text, DecodedTexts& decoded);

}  // namespace kavren::waf
