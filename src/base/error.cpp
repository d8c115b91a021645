/*
 * Gives each sentinel a small shared allocation whose address is its identity; derived errors copy
 * those pointers, so a match survives any change of text.
 */
#include "base/error.h"

#include <algorithm>

namespace kavren::base {

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  e.sentinels_.push_back(std::make_shared<const int>(0));
  return e;
}

bool Error::Is(const Error& target) const {
  // A plain target matches by equal text alone, so wrapping it under a prefix ends the match.
  if (target.sentinels_.empty()) return message_ == target.message_;
  // A sentinel's own identity is the first of its chain.
  const auto& id = target.sentinels_.front();
  return std::any_of(sentinels_.begin(), sentinels_.end(), [&](const auto& s) { return s == id; });
}

Error Error::Wrap(std::string_view prefix) const {
  Error e(std::string(prefix) + message_);
  e.sentinels_ = sentinels_;
  return e;
}

Error Error::WithMessage(std::string message) const {
  Error e(std::move(message));
  e.sentinels_ = sentinels_;
  return e;
}

}  // namespace kavren::base
