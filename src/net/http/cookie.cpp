/*
 * Finds a named cookie in the request's Cookie lines and formats a time for cookie attributes.
 * RequestCookie cuts each line at semicolons and returns the first pair that passes the name and
 * value checks, as a copy that does not depend on the header; HTTPDate stands apart and shares no
 * state with it.
 */
#include "net/http/cookie.h"

#include <fmt/core.h>

#include "net/http/http.h"

namespace kavren::net::http {

namespace {

// The parameter is unsigned, so bytes from 0x80 up compare as large values and are refused; space
// and comma pass.
bool isCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> RequestCookie(const Header& requestHeader, std::string_view name) {
  const HeaderValues* lines = requestHeader.Values("Cookie");
  if (lines == nullptr) return std::nullopt;
  for (const std::string& line : *lines) {
    std::string_view rest = line;
    while (!rest.empty()) {
      std::string_view part;
      std::size_t semi = rest.find(';');
      if (semi == std::string_view::npos) {
        part = rest;
        rest = {};
      } else {
        part = rest.substr(0, semi);
        rest = rest.substr(semi + 1);
      }
      part = trimSpaceTab(part);
      if (part.empty()) continue;
      std::size_t eq = part.find('=');
      // Only the first '=' splits: a=b=c has the value b=c, and a bare a is a cookie with an empty
      // value.
      std::string_view cookieName = eq == std::string_view::npos ? part : part.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (cookieName != name || !IsToken(cookieName)) continue;
      // Quotes go before the byte check, which refuses them; the size test keeps a lone quote from
      // counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      bool valid = true;
      for (unsigned char c : value) valid = valid && isCookieValueByte(c);
      if (!valid) continue;
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string HTTPDate(base::Time t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  base::Time::Civil c = t.UTC();
  // weekday counts from 0 for Sunday and month from 1, so weekday 0, day 6, month 11 give "Sun, 06
  // Nov".
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[c.weekday], c.day, kMonths[c.month - 1],
                     c.year, c.hour, c.minute, c.second);
}

}  // namespace kavren::net::http
