/*
 * Normalises request hosts and paths, picks the route target that serves them, and rewrites the
 * redirect locations a backend sends. RouteTable::Add files a target under its plain host or in
 * the wildcard list, with precomputed keys and a suffix index; lookupRoute tries the plain host
 * first and turns to the wildcards when no path there matches. Both ways rely on the same
 * normalised host and path forms, so a change to normalisation must keep the quick checks, the
 * index and the linear scans in agreement. The helpers ending in View return either their input or
 * a caller's scratch string, so both must outlive the result.
 */
#include "ingress/route.h"

#include <locale.h>
#include <wctype.h>

#include <re2/re2.h>

#include "base/netip.h"
#include "base/strings.h"
#include "crypto/punycode.h"
#include "net/http/http.h"

namespace kavren::ingress {
namespace {

// Non-ASCII hosts above this size are not converted to punycode (the conversion then fails and the fallback
// normalisation applies): the coder is quadratic and DNS names are at most 253 bytes in ASCII form.
constexpr std::size_t kMaxIDNAHostBytes = 1024;

bool isSpaceASCII(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Simple Unicode case mapping (one code point to one), from the built-in C.UTF-8 locale of the C library.
char32_t lowerCodePoint(char32_t c) {
  // ASCII is handled without the locale, which is created once on the first non-ASCII character
  // and kept for the life of the process. If creating it fails, non-ASCII characters stay as they
  // are.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

// Lower-cases text; invalid UTF-8 sequences become U+FFFD so that the result is always valid UTF-8.
std::string lowerText(std::string_view s) {
  if (isASCII(s)) return base::ToLowerASCII(s);
  std::string valid = base::IsValidUTF8(s) ? std::string(s) : base::SanitizeUTF8(s);
  auto points = crypto::DecodeUTF8(valid);
  if (!points) return base::ToLowerASCII(valid);
  for (char32_t& c : *points) c = lowerCodePoint(c);
  return crypto::EncodeUTF8(*points);
}

// The trimmed view points into the temporary from lowerText, so it has to be copied into a string
// within this same expression.
std::string lowerTrim(std::string_view host) { return std::string(base::TrimSpace(lowerText(host))); }

// IDNA ToASCII with the bare punycode profile over an already lower-cased host.
std::optional<std::string> toASCII(std::string_view h) {
  const bool ascii = isASCII(h);
  if (!ascii && h.size() > kMaxIDNAHostBytes) return std::nullopt;
  std::string out;
  out.reserve(h.size());
  std::size_t start = 0;
  // Works label by label and keeps empty labels, so a trailing dot survives. For example
  // "bücher.example" becomes "xn--bcher-kva.example": the first label is encoded, the second
  // copied.
  while (true) {
    std::size_t dot = h.find('.', start);
    std::string_view label = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.starts_with("xn--")) {
      // A label that already carries the prefix is copied unchanged, but one that does not decode
      // fails the whole host, not just the label.
      if (!crypto::PunycodeDecodable(label.substr(4))) return std::nullopt;
      out.append(label);
    } else if (isASCII(label)) {
      out.append(label);
    } else {
      auto points = crypto::DecodeUTF8(label);
      if (!points) return std::nullopt;
      auto encoded = crypto::PunycodeEncode(*points);
      if (!encoded) return std::nullopt;
      out.append("xn--").append(*encoded);
    }
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

// True when normalizedHost(h) == h, checked without allocating.
bool isNormalizedHostText(std::string_view h) {
  // A leading bracket always goes to the slow path, because stripHostPort may have to remove
  // brackets or a port.
  if (h.empty() || h.front() == '[') return false;
  if (isSpaceASCII(h.front()) || isSpaceASCII(h.back())) return false;
  int colons = 0;
  for (unsigned char c : h) {
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
    if (c == ':') ++colons;
  }
  // Exactly one colon means a port that would be stripped, as in "example.com:80". None, or
  // several as in "::1", leaves the text unchanged by normalisation.
  if (colons == 1) return false;
  std::size_t start = 0;
  // The bound includes h.size() so that the empty label after a trailing dot is visited; substr at
  // the end position is valid and yields an empty view.
  while (start <= h.size()) {
    std::size_t dot = h.find('.', start);
    std::string_view label = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.starts_with("xn--") && !crypto::PunycodeDecodable(label.substr(4))) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// normalizedHost without allocating when the text is already normalised.
std::string_view normalizedHostView(std::string_view host, std::string& scratch) {
  // The result aliases either host or scratch. Two results needed at the same time therefore need
  // two scratch strings.
  if (isNormalizedHostText(host)) return host;
  scratch = normalizedHost(host);
  return scratch;
}

// normalizeHost without allocating when the text is already normalised.
std::string_view normalizeHostView(std::string_view host, std::string& scratch) {
  // The same quick check serves here because normalizeHost returns the result of normalizedHost
  // whenever that is not empty.
  if (isNormalizedHostText(host)) return host;
  scratch = normalizeHost(host);
  return scratch;
}

// True when normalizePathValue(p) == p.
bool isCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  // The root is accepted before the trailing slash test, which would otherwise reject it.
  if (p.size() == 1) return true;
  if (p.back() == '/' || isSpaceASCII(static_cast<unsigned char>(p.back()))) return false;
  // U+0085 and U+00A0 are trimmed as well.
  if (p.size() >= 2 && static_cast<unsigned char>(p[p.size() - 2]) == 0xC2 &&
      (static_cast<unsigned char>(p.back()) == 0x85 || static_cast<unsigned char>(p.back()) == 0xA0)) {
    return false;
  }
  std::size_t start = 1;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty segment comes from a doubled slash. Each of these three forms is something
    // cleanRooted would remove or resolve.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string_view normalizedPathView(std::string_view p, std::string& scratch) {
  if (isCleanPath(p)) return p;
  scratch = normalizePathValue(p);
  return scratch;
}

// Lexical cleaning of a rooted path: repeated "/" collapsed, "." removed, ".." resolved (never above the root),
// no trailing "/".
std::string cleanRooted(std::string_view p) {
  // Acts as a stack of views into p. For "/a/./b/../c/" it pushes a, skips the dot, pushes b, pops
  // b on the double dot and pushes c, which gives "/a/c".
  std::vector<std::string_view> segs;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "..") {
      // With nothing left to pop the segment is dropped, so "/../x" becomes "/x".
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segs.empty()) return "/";
  std::string out;
  out.reserve(p.size());
  for (std::string_view s : segs) out.append("/").append(s);
  return out;
}

// Both arguments must already be normalised, as the comparison is bytewise. A pattern without the
// "*." prefix matches only an equal host.
bool matchWildcardNormalized(std::string_view pattern, std::string_view host) {
  if (!pattern.starts_with("*.")) return pattern == host;
  std::string_view suffix = pattern.substr(2);
  if (suffix.empty() || host == suffix) return false;
  // The byte before the suffix must be a dot, so that "*.example.com" takes "a.example.com" and
  // "a.b.example.com" but not "badexample.com". For "a.example.com" the sizes are 13 and 11, and
  // index 13 - 11 - 1 = 1 holds the dot.
  return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

}  // namespace

// Prefers BridgeServiceID and uses ID when the former is blank. Both are trimmed, and the result
// is empty when both are blank.
std::string ingressTarget::bridgeServiceID() const {
  std::string_view id = base::TrimSpace(BridgeServiceID);
  if (id.empty()) id = base::TrimSpace(ID);
  return std::string(id);
}

// The size test excludes a bare "*.", which has no suffix to match.
bool isWildcardPattern(std::string_view host) { return host.size() > 2 && host.starts_with("*."); }

namespace {

// Step 2 and 3 of host normalisation on a lower-cased, trimmed text: the host without brackets and port.
std::string_view stripHostPort(std::string_view h) {
  // The text must not be empty, since front() is read at once; callers check this first. The
  // result can still be empty, for example for ":80", so they check again afterwards.
  if (h.front() == '[') {
    std::size_t close = h.rfind("]:");
    // For "[::1]:443" close is 4, so three characters from index 1 give "::1".
    if (close != std::string_view::npos) return h.substr(1, close - 1);
    // "[::1]" names the same host as "[::1]:443".
    if (h.back() == ']') return h.substr(1, h.size() - 2);
    return h;
  }
  std::size_t first = h.find(':');
  // One ":" separates a port; a bare IPv6 literal has several and carries no port.
  if (first != std::string_view::npos && h.find(':', first + 1) == std::string_view::npos) return h.substr(0, first);
  return h;
}

// Applies to ASCII hosts the same label test that toASCII makes. The text must be lower case
// already, or an upper-case "XN--" prefix would go unnoticed.
bool xnLabelsDecode(std::string_view h) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = h.find('.', start);
    std::string_view label = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.starts_with("xn--") && !crypto::PunycodeDecodable(label.substr(4))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// The strict form: trims, lower-cases, strips brackets and port, and converts non-ASCII labels to
// punycode. An empty result means the host is blank or cannot be normalised, and callers must not
// treat two such results as equal hosts.
std::string normalizedHost(std::string_view host) {
  if (isASCII(host)) {
    // The request path's case: one allocation, the result itself. Lower-casing commutes with the trim and the
    // port split here because neither touches letters.
    std::string_view v = base::TrimSpace(host);
    if (v.empty()) return {};
    v = stripHostPort(v);
    if (v.empty()) return {};
    std::string h(v);
    for (char& c : h) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    if (!xnLabelsDecode(h)) return {};
    return h;
  }
  // Here lower-casing comes first because it also replaces invalid UTF-8, so the trim and the
  // label conversion see valid text.
  std::string lowered = lowerTrim(host);
  if (lowered.empty()) return {};
  std::string_view h = stripHostPort(lowered);
  if (h.empty()) return {};
  auto ascii = toASCII(h);
  return ascii ? std::move(*ascii) : std::string();
}

// The lenient form: when normalizedHost yields nothing, for example because a punycode label does
// not decode, the lower-cased and trimmed text is used, less its port if one can be split off.
std::string normalizeHost(std::string_view host) {
  std::string n = normalizedHost(host);
  if (!n.empty()) return n;
  std::string h = lowerTrim(host);
  if (h.empty()) return {};
  if (h.find(':') != std::string::npos) {
    auto split = base::SplitHostPort(h);
    if (split) return base::ToLowerASCII(split->first);
  }
  return h;
}

// The result is rooted and has no trailing slash except for the root itself. Blank input gives
// "/", and "api/v1/" gives "/api/v1".
std::string normalizePathValue(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (v.empty()) return "/";
  if (v.front() != '/') return cleanRooted("/" + std::string(v));
  return cleanRooted(v);
}

// Matches whole segments: "/api" covers "/api" and "/api/x" but not "/apix". The root prefix
// covers every path.
bool matchPathPrefix(std::string_view prefix, std::string_view requestPath) {
  std::string s1, s2;
  std::string_view p = normalizedPathView(prefix, s1);
  std::string_view rp = normalizedPathView(requestPath, s2);
  if (p == "/") return true;
  if (!rp.starts_with(p)) return false;
  return rp.size() == p.size() || p.back() == '/' || rp[p.size()] == '/';
}

// The exact branch compares the two strings as passed, while the prefix branch normalises both
// itself. Any other match type, including an empty one, counts as a prefix.
bool pathMatches(std::string_view targetPath, std::string_view matchType, const re2::RE2* compiledRegex,
                 std::string_view requestPath) {
  if (matchType == "exact") return targetPath == requestPath;
  if (matchType == "regex") {
    // A regex target without a compiled expression matches nothing. With one, the search is
    // unanchored: "v1" is found in "/api/v1/x" unless the pattern uses anchors.
    if (compiledRegex == nullptr) return false;
    // RE2 in UTF-8 mode never matches across an invalid byte; search the U+FFFD form instead.
    if (!base::IsValidUTF8(requestPath)) {
      return RE2::PartialMatch(base::SanitizeUTF8(requestPath), *compiledRegex);
    }
    return RE2::PartialMatch(requestPath, *compiledRegex);
  }
  return matchPathPrefix(targetPath, requestPath);
}

// Returns the matching target with the longest normalised path, or null when none matches. Regex
// targets also compete by the length of their Path text.
TargetPtr selectPathMatch(const std::vector<TargetPtr>& targets, std::string_view requestPath) {
  std::string s1, s2;
  std::string_view rp = normalizedPathView(requestPath, s1);
  const TargetPtr* best = nullptr;
  std::size_t bestLen = 0;
  for (const TargetPtr& t : targets) {
    // The view may point into s2, which the next round overwrites, so only the length and a
    // pointer to the target are kept from one round to the next.
    std::string_view tp = normalizedPathView(t->Path, s2);
    if (!pathMatches(tp, t->PathMatchType, t->compiledRegex.get(), rp)) continue;
    // The strict comparison leaves ties with the target listed first.
    if (best == nullptr || tp.size() > bestLen) {
      best = &t;
      bestLen = tp.size();
    }
  }
  return best != nullptr ? *best : nullptr;
}

bool matchesWildcardHostUnicode(std::string_view pattern, std::string_view host) {
  std::string s1, s2;
  std::string_view p = normalizedHostView(pattern, s1);
  std::string_view h = normalizedHostView(host, s2);
  // Without this test two hosts that both fail to normalise would compare equal as empty strings.
  if (p.empty() || h.empty()) return false;
  return matchWildcardNormalized(p, h);
}

// Compares the texts as given, without normalising, and rejects patterns that are not wildcards
// even if they equal the host.
bool matchesWildcardHost(std::string_view pattern, std::string_view host) {
  if (!isWildcardPattern(pattern)) return false;
  return matchWildcardNormalized(pattern, host);
}

void RouteTable::Add(TargetPtr t) {
  if (!isWildcardPattern(t->PublicHost)) {
    // The key is PublicHost exactly as stored, and lookupRoute searches for the host exactly as
    // passed, so a route is found here only if the two spellings agree.
    HostRoutes& host = routes[t->PublicHost];
    // Keys run parallel to targets by index. If targets were appended some other way the counts
    // differ; no more keys are then added and selectByKeys uses the full scan instead.
    if (host.keys.size() == host.targets.size()) {
      PathKey key;
      key.path = normalizePathValue(t->Path);
      key.kind = t->PathMatchType == "exact"   ? PathKey::Kind::kExact
                 : t->PathMatchType == "regex" ? PathKey::Kind::kRegex
                                               : PathKey::Kind::kPrefix;
      // A borrowed pointer: the target stored at the same index keeps the expression alive, so its
      // compiledRegex must not be replaced while the key is in use.
      key.regex = t->compiledRegex.get();
      host.keys.push_back(std::move(key));
    }
    host.targets.push_back(std::move(t));
    return;
  }
  const auto position = static_cast<uint32_t>(wildcardRoutes.size());
  // Computed before the target is moved into the list, because t is empty after that.
  std::string pattern = normalizedHost(t->PublicHost);
  wildcardRoutes.push_back(std::move(t));
  // Counts the routes that came through here. lookupRoute compares it with the list size and uses
  // the index only if no wildcard was added by another route.
  ++indexedWildcards;
  if (pattern.empty()) return;  // never matches any host
  // An example is "*.:80", which passes the wildcard test but shrinks to "*." once the port is
  // stripped.
  if (!pattern.starts_with("*.") || pattern.size() == 2) {
    // Not expressible as a suffix entry; lookups scan the list.
    wildcardIndexUsable = false;
    return;
  }
  // Several routes may share a suffix. The positions under one key are in the order of adding.
  wildcardIndex[pattern.substr(2)].push_back(position);
}

namespace {

// Keeps the best candidate seen so far. The target pointer refers to an element of the table's
// wildcard list, so the list must not change during a lookup.
struct WildcardBest {
  const TargetPtr* target = nullptr;
  std::size_t hostScore = 0, pathScore = 0;
  uint32_t position = 0;

  // Greater host score, then greater path score; ties go to the earlier route.
  void Offer(const TargetPtr& t, uint32_t pos, std::string& scratch) {
    // The score is the length of the suffix, so "*.a.example.com" with 13 beats "*.example.com"
    // with 11 whatever their paths are.
    std::size_t hostScore = t->PublicHost.starts_with("*.") ? t->PublicHost.size() - 2 : 0;
    std::size_t pathScore = normalizedPathView(t->Path, scratch).size();
    // Comparing positions makes the outcome independent of the order of offers, which differs
    // between the index and the scan: the index offers longer suffixes first.
    if (target == nullptr || hostScore > this->hostScore ||
        (hostScore == this->hostScore &&
         (pathScore > this->pathScore || (pathScore == this->pathScore && pos < position)))) {
      target = &t;
      this->hostScore = hostScore;
      this->pathScore = pathScore;
      position = pos;
    }
  }
};

}  // namespace

namespace {

// The rule of matchPathPrefix for two paths that are already normalised, without the scratch
// strings.
bool prefixMatchesNormalized(std::string_view p, std::string_view rp) {
  if (p == "/") return true;
  if (!rp.starts_with(p)) return false;
  return rp.size() == p.size() || p.back() == '/' || rp[p.size()] == '/';
}

bool regexSearch(const re2::RE2& re, std::string_view rp) {
  if (!base::IsValidUTF8(rp)) return RE2::PartialMatch(base::SanitizeUTF8(rp), re);
  return RE2::PartialMatch(rp, re);
}

// selectPathMatch over the precomputed keys of one host (rp already normalised).
TargetPtr selectByKeys(const HostRoutes& host, std::string_view rp) {
  // Incomplete keys cannot be paired with targets by index, so the targets themselves are
  // examined.
  if (host.keys.size() != host.targets.size()) return selectPathMatch(host.targets, rp);
  // An index equal to the number of keys stands for no match yet.
  std::size_t best = host.keys.size();
  std::size_t bestLen = 0;
  for (std::size_t i = 0; i < host.keys.size(); ++i) {
    const PathKey& k = host.keys[i];
    bool match = false;
    switch (k.kind) {
      case PathKey::Kind::kExact:
        match = k.path == rp;
        break;
      case PathKey::Kind::kRegex:
        match = k.regex != nullptr && regexSearch(*k.regex, rp);
        break;
      case PathKey::Kind::kPrefix:
        match = prefixMatchesNormalized(k.path, rp);
        break;
    }
    // With "/api" and "/api/v1" both matching, the lengths 4 and 7 select the second. The kind has
    // no weight: an exact and a prefix route on the same path tie, and the first added wins.
    if (match && (best == host.keys.size() || k.path.size() > bestLen)) {
      best = i;
      bestLen = k.path.size();
    }
  }
  return best == host.keys.size() ? nullptr : host.targets[best];
}

}  // namespace

// Returns null when neither the plain host nor a wildcard has a matching path. A plain host that
// is known but has no matching path does not end the search.
TargetPtr lookupRoute(const RouteTable& table, std::string_view host, std::string_view requestPath) {
  std::string pathScratch;
  std::string_view rp = normalizedPathView(requestPath, pathScratch);
  if (auto it = table.routes.find(host); it != table.routes.end()) {
    if (TargetPtr t = selectByKeys(it->second, rp)) return t;
  }
  if (table.wildcardRoutes.empty()) return nullptr;
  std::string hostScratch;
  std::string_view h = normalizeHostView(host, hostScratch);
  if (h.empty()) h = host;
  WildcardBest best;
  std::string s1;
  // Both conditions must hold, or some wildcard could be absent from the index and never be
  // considered.
  if (table.wildcardIndexUsable && table.indexedWildcards == table.wildcardRoutes.size()) {
    std::string s2;
    // An empty result has no dot, so the loop does not run, in line with the scan, which rejects
    // such hosts too.
    std::string_view hn = normalizedHostView(h, s2);
    // Every proper label suffix of the host is a candidate key; the host itself never is (no apex match).
    for (std::size_t dot = hn.find('.'); dot != std::string_view::npos; dot = hn.find('.', dot + 1)) {
      // For "a.b.example.com" the keys tried are "b.example.com", "example.com" and "com". The
      // loop goes on after a hit, since a longer suffix may have no route for this path; Offer
      // decides among the rest.
      std::string_view suffix = hn.substr(dot + 1);
      // Reached when the host ends in a dot and nothing follows it.
      if (suffix.empty()) break;
      auto it = table.wildcardIndex.find(suffix);
      if (it == table.wildcardIndex.end()) continue;
      for (uint32_t pos : it->second) {
        const TargetPtr& t = table.wildcardRoutes[pos];
        if (pathMatches(t->Path, t->PathMatchType, t->compiledRegex.get(), rp)) best.Offer(t, pos, s1);
      }
    }
  } else {
    // Normalises every pattern again on each lookup, so its cost grows with the number of wildcard
    // routes.
    for (uint32_t pos = 0; pos < table.wildcardRoutes.size(); ++pos) {
      const TargetPtr& t = table.wildcardRoutes[pos];
      if (!matchesWildcardHostUnicode(t->PublicHost, h)) continue;
      if (pathMatches(t->Path, t->PathMatchType, t->compiledRegex.get(), rp)) best.Offer(t, pos, s1);
    }
  }
  return best.target != nullptr ? *best.target : nullptr;
}

// RE2 reports a bad pattern through ok() rather than by throwing, so the error text is returned as
// a failed result and no unusable expression is handed out.
base::Result<std::shared_ptr<const re2::RE2>> compilePathRegex(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);  // standard output carries JSON lines only
  // 64 << 20 is 67108864 bytes, or 64 MiB. It limits the memory for the compiled program and its
  // matching caches; a pattern too large for it fails the ok() test below.
  options.set_max_mem(64 << 20);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return base::Fail(re->error());
  return re;
}

// Recognises the name localhost and literal addresses, with or without brackets. Other names are
// not resolved and give false.
bool isLoopbackHost(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  while (!v.empty() && (v.front() == '[' || v.front() == ']')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '[' || v.back() == ']')) v.remove_suffix(1);
  if (base::EqualFoldASCII(v, "localhost")) return true;
  auto ip = base::ParseAddr(v);
  if (!ip) return false;
  // An IPv4 address mapped into IPv6 becomes plain IPv4 here, so it is judged by the same
  // first-byte test below, which accepts the whole 127 block.
  base::IPAddr a = ip->Unmap();
  if (a.Is4()) return a.As4()[0] == 127;
  // The zone is dropped first, because an address with a zone would not equal the plain "::1".
  return a.WithoutZone() == base::IPAddr::V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}

// True only if every identifying condition holds: the name, a usable public host, no target peer,
// an HTTP or empty type, and a loopback destination with a positive port.
bool isPlatformDashboardControlPlane(std::string_view name, std::string_view publicHost,
                                     std::string_view targetPeerID, std::string_view type,
                                     std::string_view targetIP, int targetPort, const std::vector<Backend>& backends) {
  if (!base::EqualFoldASCII(base::TrimSpace(name), "Kavren Dashboard")) return false;
  if (normalizeHost(publicHost).empty()) return false;
  if (!base::TrimSpace(targetPeerID).empty()) return false;
  if (!type.empty() && !base::EqualFoldASCII(base::TrimSpace(type), "http")) return false;
  // One loopback backend is enough. Without one, the single target address and port are tried.
  for (const Backend& b : backends) {
    if (b.Port > 0 && isLoopbackHost(b.IP)) return true;
  }
  return targetPort > 0 && isLoopbackHost(targetIP);
}

std::optional<LocalForwardTarget> parseLocalForwardBackend(std::string_view value) {
  auto split = base::SplitHostPort(base::TrimSpace(value));
  if (!split) return std::nullopt;
  std::string_view host = base::TrimSpace(split->first);
  std::string_view port = base::TrimSpace(split->second);
  // At most five digits keeps the sum below at 99999 or less, so it cannot overflow an int before
  // the range check.
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + (c - '0');
  }
  if (p < 1 || p > 65535) return std::nullopt;
  return LocalForwardTarget{std::string(host), p};
}

// ---- Location rewriting ----

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Requires two hex digits after each percent sign. For "a%2" the sign is at index 1, and 1 + 2
// reaches the size 3, so the text is rejected.
bool validPercentEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// A URL reference split into its parts; the path, query and fragment keep their escaped form.
struct URLRef {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x" style
  bool hasAuthority = false;
  bool hasUserinfo = false;
  std::string userinfo;
  std::string host;  // with port
  std::string path;  // escaped
  // Kept apart from the text so that "/a?" with an empty query is written back with its question
  // mark.
  bool hasQuery = false;
  std::string rawQuery;
  bool hasFragment = false;
  std::string fragment;
};

// Checks percent escapes, bracket closure and that the port has digits only; an empty port passes.
// Without brackets, only what follows the last colon counts as the port.
bool validHost(std::string_view host) {
  if (!validPercentEscapes(host)) return false;
  std::string_view port;
  if (host.starts_with("[")) {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Cuts the reference in a fixed order: fragment, scheme, query, authority, path. Taking the
// fragment and query off early keeps a slash or "@" inside them from being read as part of the
// authority.
std::optional<URLRef> parseURLRef(std::string_view s) {
  // Control bytes include CR and LF, so no line break from the reference can reach a rewritten
  // header value.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  URLRef u;
  if (std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(s.substr(hash + 1));
    if (!validPercentEscapes(u.fragment)) return std::nullopt;
    s = s.substr(0, hash);
  }
  std::string_view rest = s;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter) continue;
    if (other) {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = base::ToLowerASCII(s.substr(0, i));
      rest = s.substr(i + 1);
    }
    break;
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // "a:b/c" without a scheme would be read as one by a browser.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Three slashes without a scheme stay a path. With a scheme they mean an empty authority
  // followed by a path.
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    // The path is cut off before authority is shortened, because slash is an offset into the
    // longer text.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last "@" ends the user information, so "u@v@host" gives "u@v" and "host".
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUserinfo = true;
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (!validHost(authority)) return std::nullopt;
    u.hasAuthority = true;
    u.host = std::string(authority);
  }
  if (!validPercentEscapes(rest)) return std::nullopt;
  u.path = std::string(rest);
  return u;
}

// Escapes every byte of an escaped path that may not appear raw in a path (keeps valid %XX escapes), so
// that a "\" from the backend leaves as %5C.
std::string reescapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    // The unsigned type matters for the table lookups below: a negative char would give a negative
    // index.
    unsigned char c = static_cast<unsigned char>(p[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
      case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/': case '[': case ']':
      // The percent sign is kept because parseURLRef has already checked the escapes; encoding it
      // would turn "%20" into "%2520".
      case '%':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      // Each byte is encoded separately: a space, 0x20, gives "%20", and a two-byte UTF-8
      // character gives two escapes.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Puts the parts back together. An opaque part excludes authority and path, and the flags decide
// whether "?" and "#" appear even when the text after them is empty.
std::string serializeURLRef(const URLRef& u) {
  std::string out;
  if (!u.scheme.empty()) out.append(u.scheme).append(":");
  if (!u.opaque.empty()) {
    out.append(u.opaque);
  } else {
    if (u.hasAuthority || u.hasUserinfo) {
      if (!u.host.empty() || !u.path.empty() || u.hasUserinfo) out.append("//");
      if (u.hasUserinfo) out.append(u.userinfo).append("@");
      out.append(u.host);
    }
    std::string path = reescapePath(u.path);
    // Without this slash a relative path would run on from the host name.
    if (!path.empty() && path.front() != '/' && !u.host.empty()) out.push_back('/');
    out.append(path);
  }
  if (u.hasQuery) out.append("?").append(u.rawQuery);
  if (u.hasFragment) out.append("#").append(u.fragment);
  return out;
}

// joinPathPrefix over an escaped suffix: the prefix (decoded text) is escaped for the URL.
std::string joinEscapedPath(std::string_view prefix, std::string_view escapedSuffix) {
  // Only the prefix is escaped. The suffix is in escaped form already, and a second pass would
  // change what it means.
  std::string p = net::http::EscapePath(normalizePathValue(prefix));
  if (escapedSuffix.empty()) return p;
  std::string suffix = escapedSuffix.starts_with("/") ? std::string(escapedSuffix) : "/" + std::string(escapedSuffix);
  if (p == "/") return suffix;
  if (p.ends_with("/")) p.pop_back();
  return p + suffix;
}

}  // namespace

// Tells whether a location is to be refused. Script and data schemes are matched in any letter
// case, and an empty location is refused too.
bool isUnsafeRedirect(std::string_view location) {
  if (location.empty()) return true;
  std::string lower = base::ToLowerASCII(location);
  if (lower.starts_with("javascript:") || lower.starts_with("data:") || lower.starts_with("vbscript:")) return true;
  // Searches the whole text, so two dots in a query, as in "/a?v=1..2", also lead to refusal.
  if (location.find("..") != std::string_view::npos) return true;
  return location.starts_with("///");
}

// Cleans the prefix but leaves the suffix as it is, including a trailing slash: "/app/" and "x/"
// give "/app/x/".
std::string joinPathPrefix(std::string_view prefix, std::string_view suffix) {
  std::string p = normalizePathValue(prefix);
  if (suffix.empty()) return p;
  std::string s = suffix.starts_with("/") ? std::string(suffix) : "/" + std::string(suffix);
  if (p == "/") return s;
  if (p.ends_with("/")) p.pop_back();
  return p + s;
}

// Maps a backend's redirect to the public address. An absolute one must point at the upstream
// host; others get the path prefix. No value is returned for a location that is refused, malformed
// or bound for another host.
std::optional<std::string> rewriteLocation(std::string_view location, std::string_view requestHost,
                                           std::string_view pathPrefix, std::string_view upstreamURL,
                                           const net::http::Request* r) {
  if (isUnsafeRedirect(location)) return std::nullopt;
  auto u = parseURLRef(location);
  if (!u) return std::nullopt;
  const std::string prefix = normalizePathValue(pathPrefix);
  if (!u->scheme.empty() && u->hasAuthority && !u->host.empty()) {
    if (upstreamURL.empty()) return std::nullopt;
    auto up = parseURLRef(upstreamURL);
    // The hosts are compared with their ports, ignoring case, so "backend:8080" and "backend"
    // count as different.
    if (!up || !up->hasAuthority || !base::EqualFoldASCII(u->host, up->host)) return std::nullopt;
    u->scheme = (r != nullptr && r->tls.has_value()) ? "https" : "http";
    std::string host = normalizeHost(requestHost);
    // Without a usable request host the redirect keeps its own host, less the port.
    if (host.empty()) host = normalizeHost(u->host);
    // An IPv6 literal needs its brackets back in a URL.
    u->host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (prefix != "/") u->path = joinEscapedPath(prefix, u->path);
    return serializeURLRef(*u);
  }
  // Nothing needs adding, so the text goes back as received, without being split and reassembled.
  if (prefix == "/") return std::string(location);
  // A reference such as "mailto:x" has no path that could take the prefix.
  if (!u->opaque.empty()) return serializeURLRef(*u);
  // With prefix "/app", "/login?next=%2Fhome" becomes "/app/login?next=%2Fhome"; the query is left
  // alone. A relative "login" also becomes "/app/login".
  u->path = joinEscapedPath(prefix, u->path);
  return serializeURLRef(*u);
}

}  // namespace kavren::ingress
