/*
 * Takes a token or counts the refusal, both under one lock so that no refusal is lost.
 */
#include "acme/budget.h"

#include <utility>

namespace kavren::acme {

std::optional<uint64_t> SuppressingGate::Admit() {
  const base::Duration now = base::TokenBucket::At(now_());
  std::lock_guard lock(mu_);
  if (!bucket_.Take(now)) {
    ++suppressed_;
    return std::nullopt;
  }
  // After three refusals the next admitted call returns 3 and the count restarts at 0.
  return std::exchange(suppressed_, 0);
}

}  // namespace kavren::acme
