// The Edge's copy of the node identity.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "agent/identity.h"
#include "ingress/edge.h"

namespace kavren::ingress {

void Edge::SetEnrollment(agent::Enrollment e) {
  auto stored = std::make_shared<const agent::Enrollment>(std::move(e));
  std::unique_lock lock(mu_);
  // The token is read first because the move below leaves stored null. Both fields change under
  // one lock, so a reader holding mu_ sees a matching pair.
  nodeToken_ = stored->Token;
  enrollment_ = std::move(stored);
}

std::shared_ptr<const agent::Enrollment> Edge::enrollment() const {
  std::shared_lock lock(mu_);
  return enrollment_;
}

}  // namespace kavren::ingress
