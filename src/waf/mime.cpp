/*
 * Reads a media type with its parameters, decodes quoted-printable text and splits a multipart
 * body into parts. Next drives the reader: it finds a delimiter line, reads the part's header
 * fields, takes the names from Content-Disposition through ParseMediaType, and lets scanContent
 * mark where the content ends. That end is kept in partEnd_, and the following Next starts there
 * whether or not the content was read. ReadContent decodes on demand, so a part's decoding faults
 * appear there and not in Next. The reader works on views of the body, whose bytes must outlive
 * it.
 */
#include "waf/mime.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"

namespace kavren::waf {

namespace {

bool isTSpecial(unsigned char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"':
    case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}

// Bytes from 0x80 up are refused along with controls and space, so a token stops at the first
// non-ASCII byte.
bool isTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }

// Leading white space as Go's unicode.IsSpace sees it (the Unicode spaces included).
std::string_view trimLeft(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  // Text of white space alone leaves here, because the subtraction below needs a result that still
  // points into s.
  if (t.empty()) return {};
  return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

// Takes the longest run of token characters, possibly empty, and leaves the remainder in rest. v
// is passed by value, so a caller may hand in the same variable as both v and rest, as
// ParseMediaType does.
std::string_view consumeToken(std::string_view v, std::string_view& rest) {
  std::size_t i = 0;
  while (i < v.size() && isTokenChar(static_cast<unsigned char>(v[i]))) ++i;
  rest = v.substr(i);
  return v.substr(0, i);
}

// A token, or a quoted string where a backslash escapes only the special characters (RFC 2045 section 5.1).
// `ok` is false when nothing could be read (an empty token, an unterminated or broken quoted string).
std::string consumeValue(std::string_view v, std::string_view& rest, bool& ok) {
  // Failure is set up first: each early return then leaves ok false and rest at the unread input.
  ok = false;
  rest = v;
  if (v.empty()) return {};
  if (v[0] != '"') {
    std::string_view r;
    std::string_view tok = consumeToken(v, r);
    if (tok.empty()) return {};
    ok = true;
    rest = r;
    return std::string(tok);
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      ok = true;
      rest = v.substr(i + 1);
      return out;
    }
    // Other backslashes stay in the value: "C:\dir" keeps its backslash because d is not special,
    // while a\"b becomes a"b and a doubled backslash becomes one.
    if (c == '\\' && i + 1 < v.size() && isTSpecial(static_cast<unsigned char>(v[i + 1]))) {
      out.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return {};
    out.push_back(c);
  }
  return {};
}

// RFC 2231 section 4: charset'language'percent-encoded; only the charsets that need no conversion.
std::optional<std::string> decodeExtValue(std::string_view v) {
  // For utf-8'en'a%20b the charset is utf-8, the language between the quotes is dropped and the
  // result is "a b". Both quotes must be there, even with nothing between them.
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = base::ToLowerASCII(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  auto dec = net::http::UnescapePath(v.substr(q2 + 1));
  if (!dec) return std::nullopt;
  return std::move(*dec);
}

}  // namespace

// Gives the lower-cased type and its parameters under lower-cased names; values keep their case.
// The slash is optional, so a bare "form-data" from Content-Disposition parses too, but an empty
// type fails.
base::Result<MediaType> ParseMediaType(std::string_view text) {
  std::size_t semi = text.find(';');
  std::string_view head = text.substr(0, semi);
  MediaType mt;
  mt.type = base::ToLowerASCII(base::TrimSpace(head));
  {
    std::string_view rest;
    std::string_view first = consumeToken(mt.type, rest);
    if (first.empty()) return base::Fail("mime: no media type");
    if (!rest.empty()) {
      if (rest[0] != '/') return base::Fail("mime: expected slash after first token");
      std::string_view sub = consumeToken(rest.substr(1), rest);
      if (sub.empty()) return base::Fail("mime: expected token after slash");
      if (!rest.empty()) return base::Fail("mime: unexpected content after media subtype");
    }
  }
  // Names with a "*" (RFC 2231 continuations and extended values), per base name.
  std::map<std::string, std::map<std::string, std::string>> starred;
  // v starts at the semicolon itself, so each round of the loop can demand a leading ";" and the
  // first parameter needs no special case.
  std::string_view v = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  for (;;) {
    v = trimLeft(v);
    if (v.empty()) break;
    // "; name = value"
    std::string_view rest = v.substr(1);
    bool good = v[0] == ';';
    std::string name;
    std::string value;
    if (good) {
      rest = trimLeft(rest);
      std::string_view tok = consumeToken(rest, rest);
      name = base::ToLowerASCII(tok);
      good = !name.empty();
    }
    if (good) {
      rest = trimLeft(rest);
      good = !rest.empty() && rest[0] == '=';
    }
    if (good) {
      rest = trimLeft(rest.substr(1));
      bool ok = false;
      value = consumeValue(rest, rest, ok);
      good = ok;
    }
    if (!good) {
      // Only a lone last ";" passes: "a/b;" is accepted, "a/b; ;" fails.
      if (base::TrimSpace(v) == ";") break;  // a trailing semicolon is tolerated
      return base::Fail("mime: invalid media parameter");
    }
    std::map<std::string, std::string>* target = &mt.params;
    // filename*0* is filed under "filename" with its full name as the inner key, so the pieces can
    // be put in order once all are read.
    if (std::size_t star = name.find('*'); star != std::string::npos) target = &starred[name.substr(0, star)];
    // A repeated name is accepted when its value is the same and fails when it differs. Plain and
    // starred names live in separate maps, so filename and filename* may stand side by side.
    if (auto it = target->find(name); it != target->end() && it->second != value) {
      return base::Fail("mime: duplicate parameter name");
    }
    (*target)[name] = std::move(value);
    v = rest;
  }
  for (auto& [baseName, pieces] : starred) {
    // The single extended form wins over numbered pieces. When it cannot be decoded, a plain
    // parameter of the same name keeps its value.
    if (auto it = pieces.find(baseName + "*"); it != pieces.end()) {
      if (auto dec = decodeExtValue(it->second)) mt.params[baseName] = std::move(*dec);
      continue;
    }
    std::string joined;
    bool any = false;
    // Pieces are joined by number, not by position in the text, up to the first gap: with *0, *1
    // and *3 present, only the first two are used.
    for (int n = 0;; ++n) {
      std::string simple = fmt::format("{}*{}", baseName, n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        any = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      any = true;
      // Only piece 0 carries the charset and language prefix; later pieces are just
      // percent-encoded. A piece that fails to decode adds nothing, but the numbering goes on.
      if (n == 0) {
        if (auto dec = decodeExtValue(it->second)) joined += *dec;
      } else if (auto dec = net::http::UnescapePath(it->second)) {
        joined += *dec;
      }
    }
    // The joined value replaces a plain parameter of the same name. Without a piece 0 nothing was
    // joined and the plain one stays.
    if (any) mt.params[baseName] = std::move(joined);
  }
  return mt;
}

// Decodes line by line until max bytes are out. cleanEnd tells whether the input ends where the
// content really ends; if not, running out of input before max is a fault.
QuotedPrintableResult DecodeQuotedPrintable(std::string_view in, bool cleanEnd, std::size_t max) {
  QuotedPrintableResult r;
  std::size_t pos = 0;
  std::string line;
  while (r.out.size() < max) {
    if (pos >= in.size()) {
      r.ok = cleanEnd;
      return r;
    }
    std::size_t nl = in.find('\n', pos);
    const bool atEnd = nl == std::string_view::npos;
    const std::size_t end = atEnd ? in.size() : nl + 1;
    std::string_view whole = in.substr(pos, end - pos);
    pos = end;
    // After this line's bytes: 0 nothing, 1 a clean end, 2 a fault.
    int after = atEnd ? (cleanEnd ? 1 : 2) : 0;
    // White space at the end of a line is not content: "a  \r\n" decodes to "a\r\n", the line
    // break being put back below.
    std::size_t keep = whole.find_last_not_of(" \t\r\n");
    std::string_view trimmed = keep == std::string_view::npos ? std::string_view() : whole.substr(0, keep + 1);
    line.assign(trimmed);
    if (!line.empty() && line.back() == '=') {
      // Soft line break: the "=" and the line break go; anything else after the "=" is a fault.
      std::string_view stripped = whole.substr(trimmed.size());
      line.pop_back();
      // "abc=" as the very last bytes of a clean input also counts as a soft break, but a lone "="
      // there does not, since nothing is left of the line once it is popped.
      if (!stripped.starts_with("\n") && !stripped.starts_with("\r\n") &&
          !(stripped.empty() && !line.empty() && atEnd && cleanEnd)) {
        after = 2;
      }
    } else if (whole.ends_with("\r\n")) {
      line += "\r\n";
    } else if (whole.ends_with("\n")) {
      line += "\n";
    }
    for (std::size_t j = 0; j < line.size() && r.out.size() < max;) {
      unsigned char b = static_cast<unsigned char>(line[j]);
      if (b == '=') {
        // "=41" gives 4 * 16 + 1 = 65, the letter A. With fewer than two characters left, both
        // digits count as invalid.
        int hi = j + 2 < line.size() ? base::HexDigitValue(line[j + 1]) : -1;
        int lo = j + 2 < line.size() ? base::HexDigitValue(line[j + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
          r.out.push_back(static_cast<char>(hi * 16 + lo));
          j += 3;
          continue;
        }
        // Senders that do not escape a literal "=" are common: keep it unless the line ends right there.
        if (j + 1 < line.size() && line[j + 1] != '\r' && line[j + 1] != '\n') {
          r.out.push_back('=');
          ++j;
          continue;
        }
        // Reached for "a==\r\n": the soft break takes the last "=", and the one before it then
        // ends the line.
        r.ok = false;
        return r;
      }
      // Bytes from 0x80 up pass unescaped; control characters other than tab, CR and LF are
      // faults.
      if (b != '\t' && b != '\r' && b != '\n' && b < 0x80 && (b < ' ' || b > '~')) {
        r.ok = false;
        return r;
      }
      r.out.push_back(static_cast<char>(b));
      ++j;
    }
    // Tested before the line's own fault: once max bytes are out, a cut-off or faulty line end no
    // longer matters.
    if (r.out.size() >= max) break;
    if (after != 0) {
      r.ok = after == 1;
      return r;
    }
  }
  if (r.out.size() > max) r.out.resize(max);
  return r;
}

base::Result<std::string> MultipartPart::ReadContent(std::size_t max) const {
  if (quotedPrintable_) {
    QuotedPrintableResult q = DecodeQuotedPrintable(content_, complete_, max);
    if (!q.ok) return base::Fail("multipart: cannot read part content");
    return std::move(q.out);
  }
  // A cut-off part still serves a read that its bytes can fill: with 10 bytes present, max 4
  // succeeds and max 20 fails.
  if (!complete_ && content_.size() < max) return base::Fail("multipart: unexpected end of part");
  return std::string(content_.substr(0, std::min(max, content_.size())));
}

MultipartReader::MultipartReader(std::string_view body, std::string_view boundary)
    : body_(body), dashBoundary_("--" + std::string(boundary)), nlDashBoundary_("\r\n--" + std::string(boundary)) {}

// Returns the next line with its LF and moves past it. whole is false when the body ends without
// one; the remainder, perhaps empty, is then returned.
std::string_view MultipartReader::line(bool& whole) {
  std::size_t nl = body_.find('\n', pos_);
  whole = nl != std::string_view::npos;
  std::size_t end = whole ? nl + 1 : body_.size();
  std::string_view l = body_.substr(pos_, end - pos_);
  pos_ = end;
  return l;
}

namespace {
std::string_view skipLWSP(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}
}  // namespace

bool MultipartReader::isDelimiterLine(std::string_view l) {
  if (!l.starts_with(dashBoundary_)) return false;
  std::string_view rest = skipLWSP(l.substr(dashBoundary_.size()));
  // Some senders end lines with a bare LF: the first delimiter decides for the whole body.
  if (partsRead_ == 0 && rest == "\n") {
    nl_ = "\n";
    // Turns "\r\n--X" into "\n--X" for scanContent. It happens at most once, because this line
    // then counts as a delimiter and Next raises partsRead_.
    nlDashBoundary_.erase(0, 1);
  }
  return rest == nl_;
}

bool MultipartReader::isCloseDelimiter(std::string_view l) const {
  if (!l.starts_with(dashBoundary_) || !l.substr(dashBoundary_.size()).starts_with("--")) return false;
  std::string_view rest = skipLWSP(l.substr(dashBoundary_.size() + 2));
  return rest.empty() || rest == nl_;
}

// Tells a delimiter (+1) from a boundary that merely begins a longer word (-1): for boundary X,
// "--X--" and "--X " match, "--XY" does not.
int MultipartReader::matchAfter(std::string_view buf, std::size_t prefix) const {
  if (buf.size() == prefix) return +1;  // the body ends right after the delimiter
  char c = buf[prefix];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  if (c == '-' && buf.size() > prefix + 1 && buf[prefix + 1] == '-') return +1;
  return -1;
}

base::Status MultipartReader::readHeader(MultipartPart& p) {
  // Fields are gathered here and added once the block ends, so a folded line appends to its field in place.
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t bytes = 0;
  for (;;) {
    bool whole = false;
    std::string_view l = line(whole);
    // Line breaks and folded lines count towards the byte limit, while the field limit below
    // counts only lines that start a field.
    bytes += l.size();
    if (bytes > kMaxPartHeaderBytes) return base::Fail("multipart: message too large");
    if (!whole) return base::Fail("multipart: unexpected end of part header");
    l.remove_suffix(1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.empty()) break;
    if (l[0] == ' ' || l[0] == '\t') {
      // An obsolete folded line continues the field before it (RFC 5322 section 3.2.2).
      if (fields.empty()) return base::Fail("multipart: malformed part header initial line");
      std::string_view more = base::TrimSpace(l);
      std::string& joined = fields.back().second;
      if (!more.empty()) {
        if (!joined.empty()) joined += ' ';
        joined += more;
      }
      continue;
    }
    if (fields.size() >= kMaxPartHeaderFields) return base::Fail("multipart: message too large");
    std::size_t colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) return base::Fail("multipart: malformed part header line");
    std::string_view name = l.substr(0, colon);
    // A space before the colon fails here too, as a space is not a token character.
    for (char c : name) {
      if (!isTokenChar(static_cast<unsigned char>(c))) return base::Fail("multipart: malformed part header line");
    }
    std::string_view value = l.substr(colon + 1);
    std::size_t b = value.find_first_not_of(" \t");
    std::size_t e = value.find_last_not_of(" \t");
    value = b == std::string_view::npos ? std::string_view() : value.substr(b, e - b + 1);
    fields.emplace_back(std::string(name), std::string(value));
  }
  // The part's header is filled only when the whole block was valid; each failure above returns
  // before this.
  for (auto& [name, value] : fields) p.header_.Add(name, std::move(value));
  return base::Ok();
}

void MultipartReader::scanContent(MultipartPart& p) {
  std::string_view buf = body_.substr(pos_);
  std::size_t from = 0;
  // A part may end at once with the delimiter that has no line break before it (the blank line took it).
  if (buf.starts_with(dashBoundary_)) {
    if (matchAfter(buf, dashBoundary_.size()) > 0) {
      p.content_ = {};
      p.complete_ = true;
      partEnd_ = pos_;
      return;
    }
    from = dashBoundary_.size();
  }
  for (std::size_t i = buf.find(nlDashBoundary_, from); i != std::string_view::npos;
       i = buf.find(nlDashBoundary_, i + 1)) {
    // The line break before the delimiter belongs to the delimiter, so content stops at i.
    // partEnd_ points at that break, which Next then reads as the blank line before a new part.
    if (matchAfter(buf.substr(i), nlDashBoundary_.size()) > 0) {
      p.content_ = buf.substr(0, i);
      p.complete_ = true;
      partEnd_ = pos_ + i;
      return;
    }
  }
  // No delimiter: what could not begin one is content; the part is cut off by the end of the body.
  std::size_t cut = buf.size();
  // A tail that could be the start of a delimiter is left out: for boundary X, "abc\r\n--" gives
  // the content "abc".
  std::size_t lastBreak = buf.find_last_of(nlDashBoundary_[0]);
  if (lastBreak != std::string_view::npos && lastBreak >= from &&
      std::string_view(nlDashBoundary_).starts_with(buf.substr(lastBreak))) {
    cut = lastBreak;
  }
  p.content_ = buf.substr(0, cut);
  p.complete_ = false;
  partEnd_ = body_.size();
}

// Gives the next part, an empty optional after the closing delimiter, or an error. The end and
// errors are kept in final_, so later calls repeat the same answer.
base::Result<std::optional<MultipartPart>> MultipartReader::Next() {
  if (final_) return *final_;
  auto finish = [this](base::Result<std::optional<MultipartPart>> r) {
    final_ = r;
    return r;
  };
  if (partEnd_ != std::string_view::npos) {
    pos_ = partEnd_;
    partEnd_ = std::string_view::npos;
  }
  bool expectNewPart = false;
  for (;;) {
    bool whole = false;
    std::string_view l = line(whole);
    // A last line without a line break can only be the closing delimiter; anything else means the
    // body was cut off.
    if (!whole) {
      if (isCloseDelimiter(l)) return finish(std::optional<MultipartPart>());
      return finish(base::Fail("multipart: unexpected end of body"));
    }
    if (isDelimiterLine(l)) {
      ++partsRead_;
      MultipartPart p;
      if (base::Status st = readHeader(p); !st) return finish(base::Fail(st.error()));
      if (base::EqualFoldASCII(p.header_.Get("Content-Transfer-Encoding"), "quoted-printable")) {
        // ReadContent returns decoded bytes, so the field would no longer describe them. Other
        // encodings keep their field and their raw bytes.
        p.header_.Del("Content-Transfer-Encoding");
        p.quotedPrintable_ = true;
      }
      // An unparsable disposition is no error: the part goes on without names. The form name needs
      // type form-data, the file name does not.
      if (auto disp = ParseMediaType(p.header_.Get("Content-Disposition"))) {
        if (disp->type == "form-data") {
          if (auto it = disp->params.find("name"); it != disp->params.end()) p.formName_ = it->second;
        }
        if (auto it = disp->params.find("filename"); it != disp->params.end() && !it->second.empty()) {
          // RFC 7578 section 4.2: the directories of a file name are not used.
          std::string_view f = it->second;
          while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
          // "a/b/" becomes "b", while a name made only of slashes shrinks to "/" and is not set.
          // Backslashes are not separators.
          if (f != "/") {
            std::size_t slash = f.rfind('/');
            if (slash != std::string_view::npos) f = f.substr(slash + 1);
          }
          p.fileName_ = std::string(f);
        }
      }
      scanContent(p);
      return std::optional<MultipartPart>(std::move(p));
    }
    if (isCloseDelimiter(l)) return finish(std::optional<MultipartPart>());
    // After the blank line only a delimiter may follow. "--X junk" ends a part in scanContent,
    // since a space follows the boundary, but is no delimiter line, so it fails here.
    if (expectNewPart) return finish(base::Fail("multipart: expecting a new part"));
    if (partsRead_ == 0) continue;  // preamble (RFC 2046 section 5.1.1)
    if (l == nl_) {
      expectNewPart = true;
      continue;
    }
    return finish(base::Fail("multipart: unexpected line between parts"));
  }
}

}  // namespace kavren::waf
