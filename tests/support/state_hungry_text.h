// Text that is hard on the WAF's pattern sets: about `size` bytes of attack fragments between filler words,
// none completing a match, so the sets' automata meet a new combination of partial matches at nearly every
// byte. Shared by the engine's tests and bench/waf_engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace kavren::testsupport {

inline std::string StateHungryText(std::size_t size) {
  static constexpr const char* kFragments[] = {
      "<svg ", "${ ", "<script>", "#set( $x = ", "compile( ", "cast( ", "<div ", "\"", "filename=", "<!DOCTYPE x [",
      "O:8:", "a:2:{", "<%= ", "union ", "insert into ", "char( ", "waitfor ", "'", "/etc/", "C:\\", "&#", "\\u00",
      "0x", "<esi", "javas", "eval ", "__import__ ", "!!py", "@type ", "__proto__ ", "T(", "getRuntime ", "child ",
      "cmd ", "-enc ", "certutil ", "/dev/", "bash ", "curl ", "wget ", "cat ", "\t", "( ", ") ", "[ ", "< ", ", "};
  static constexpr const char* kWords[] = {"alpha", "bravo", "delta", "golf", "kilo", "lima", "oscar", "tango"};
  uint64_t x = 0x2545F4914F6CDD1Du;  // a fixed xorshift sequence: the same text every run
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::string s;
  while (s.size() < size) {
    if (next() % 10 < 6) {
      s += kFragments[next() % std::size(kFragments)];
    } else {
      s += kWords[next() % std::size(kWords)];
      s += ' ';
    }
  }
  s.resize(size);
  return s;
}

}  // namespace kavren::testsupport
