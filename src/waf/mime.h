// MIME pieces the body inspection reads: media types with parameters (Content-Type, Content-Disposition),
// multipart bodies (RFC 2046 section 5.1, RFC 7578) and the quoted-printable transfer coding (RFC 2045
// section 6.7). Parsers over bytes already in memory: no I/O, no allocation beyond what they return.
// They follow the readers of Go's mime packages, which the backends we protect commonly use, so the text we
// inspect is split into parts the way such a backend splits it.
//
// Pure and thread-safe; a MultipartReader and its parts belong to one caller and view the body it was given,
// which must outlive them.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http/http.h"

namespace kavren::waf {

struct MediaType {
  std::string type;                           // lower-cased: "multipart/form-data", "form-data"
  std::map<std::string, std::string> params;  // names lower-cased; RFC 2231 continuations joined
};

// RFC 2045 section 5.1 and RFC 2183: "type/subtype" or a lone disposition token, then "; name=value" pairs
// (token or quoted string). Errors: no or malformed type, a malformed parameter, one name with two values.
base::Result<MediaType> ParseMediaType(std::string_view text);

// Decodes quoted-printable text (soft line breaks removed, trailing white space of lines dropped, "=XX" in
// either case; an "=" not starting an escape stays literal) until `max` bytes came out or the input ends.
// ok is false when a fault (a bare control byte, a broken soft break, an escape cut by the end of a line) or
// an unclean end of the input (`cleanEnd` false) came before `max` bytes.
struct QuotedPrintableResult {
  std::string out;
  bool ok = true;
};
QuotedPrintableResult DecodeQuotedPrintable(std::string_view in, bool cleanEnd, std::size_t max);

// Limits of one part's header block, those of the readers we follow (Go's textproto with mime/multipart): a
// part past either fails to read ("multipart: message too large"). With folded lines appended in place the
// work stays linear in the block's size.
inline constexpr std::size_t kMaxPartHeaderFields = 10000;
inline constexpr std::size_t kMaxPartHeaderBytes = 10u << 20;

class MultipartReader;

// One part: its header block and its content as it stands in the body.
class MultipartPart {
 public:
  const net::http::Header& Header() const { return header_; }
  // The "name" parameter of a "form-data" disposition, "" otherwise.
  const std::string& FormName() const { return formName_; }
  // The last path element of the "filename" parameter ("" when absent).
  const std::string& FileName() const { return fileName_; }
  // At most max content bytes, decoded when the part is quoted-printable. An error when the content cannot
  // be read that far: it is cut off by the end of the body, or its coding is broken.
  base::Result<std::string> ReadContent(std::size_t max) const;

 private:
  friend class MultipartReader;
  net::http::Header header_;
  std::string formName_;
  std::string fileName_;
  std::string_view content_;  // up to the delimiter, or what is safely content when none came
  bool complete_ = false;     // the delimiter that ends the part was found
  bool quotedPrintable_ = false;
};

class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string_view boundary);
  // The next part; nullopt at the closing delimiter; an error when the body is malformed or ends early.
  // After an error or the end every call gives the same answer.
  base::Result<std::optional<MultipartPart>> Next();

 private:
  // The next line with its line feed; `whole` false when the body ended without one.
  std::string_view line(bool& whole);
  bool isDelimiterLine(std::string_view l);
  bool isCloseDelimiter(std::string_view l) const;
  // +1: the delimiter at the start of buf ends the part; -1: it is content.
  int matchAfter(std::string_view buf, std::size_t prefix) const;
  base::Status readHeader(MultipartPart& p);
  void scanContent(MultipartPart& p);

  std::string_view body_;
  std::size_t pos_ = 0;
  std::string dashBoundary_;     // "--" boundary
  std::string nlDashBoundary_;   // line break "--" boundary
  std::string nl_ = "\r\n";
  int partsRead_ = 0;
  std::optional<base::Result<std::optional<MultipartPart>>> final_;
  std::size_t partEnd_ = std::string_view::npos;  // where the current part's content stops
};

}  // namespace kavren::waf
