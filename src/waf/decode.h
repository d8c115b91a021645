// Text decoding of the WAF: every text a rule tests is decoded first (backslash-u escapes, HTML character
// references, repeated percent-decoding), so that an encoded attack matches the same pattern as a plain one.
//
// Threading: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kavren::waf {

// Backslash-u escapes, HTML character references, then at most three percent-decoding passes, each followed
// by the first two again. Never fails: what does not decode stays as text.
std::string decodeURLRecursive(std::string_view text);

}  // namespace kavren::waf
