/*
 * Maps system and resolver error codes to errors with a uniform text that, for the known causes,
 * also carry a sentinel. FromErrorCode builds the text, taking errno wording from ErrnoText, and
 * attaches it to the sentinel with WithMessage, so that checks such as IsNetTimeout test identity
 * and not wording.
 */
#include "net/http/errors.h"

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>

namespace kavren::net::http {

const base::Error ErrConnRefused = base::Error::Sentinel("connection refused");
const base::Error ErrNetUnreachable = base::Error::Sentinel("network is unreachable");
const base::Error ErrHostUnreachable = base::Error::Sentinel("no route to host");
const base::Error ErrConnReset = base::Error::Sentinel("connection reset by peer");
const base::Error ErrNoSuchHost = base::Error::Sentinel("no such host");
const base::Error ErrTimeout = base::Error::Sentinel("i/o timeout");

std::string ErrnoText(int errnum) {
  switch (errnum) {
    case ECONNREFUSED: return "connection refused";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case ECONNRESET: return "connection reset by peer";
    case ETIMEDOUT: return "connection timed out";
    case EPIPE: return "broken pipe";
    default: break;
  }
  std::string s = std::strerror(errnum);
  // Only the first letter is lowered, so names inside the text keep their case; the cast matters
  // because tolower is undefined for a negative char.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

base::Error FromErrorCode(std::string_view op, const boost::system::error_code& ec) {
  std::string prefix = op.empty() ? std::string() : std::string(op) + ": ";
  // Values are errno numbers only in these two categories; another category may use the same
  // number for something else, so its codes must not reach the switch.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    std::string text = prefix + ErrnoText(ec.value());
    switch (ec.value()) {
      case ECONNREFUSED: return ErrConnRefused.WithMessage(text);
      case ENETUNREACH: return ErrNetUnreachable.WithMessage(text);
      case EHOSTUNREACH: return ErrHostUnreachable.WithMessage(text);
      case ECONNRESET: return ErrConnReset.WithMessage(text);
      // A connect that the kernel gave up on is a time-out as well ("connection timed out" plus the word).
      case ETIMEDOUT: return ErrTimeout.WithMessage(text + " (i/o timeout)");
      default: return base::Error(text);
    }
  }
  // A resolver's try-again answer counts as no such host too, so the sentinel does not tell a
  // temporary failure from a missing name.
  if (ec == boost::asio::error::host_not_found || ec == boost::asio::error::host_not_found_try_again ||
      ec == boost::asio::error::no_data) {
    return ErrNoSuchHost.WithMessage(prefix + "no such host");
  }
  return base::Error(prefix + ec.message());
}

bool IsNetTimeout(const base::Error& err) { return err.Is(ErrTimeout); }

}  // namespace kavren::net::http
