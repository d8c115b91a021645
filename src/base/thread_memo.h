// A thread's own copy of what a shared owner publishes, valid while the owner and its generation stay the
// same: hot paths read it without a lock and drop it whole when the owner changes (or bumps the generation).
//
// Threading: meant to be thread_local; each instance is touched by its thread only.
#pragma once

#include <cstdint>

namespace kavren::base {

template <typename Map>
class ThreadMemo {
 public:
  // The copy for (owner, generation), emptied first when it was kept for another.
  Map& For(uint64_t owner, uint64_t generation) {
    if (owner_ != owner || generation_ != generation) {
      map_.clear();
      owner_ = owner;
      generation_ = generation;
    }
    return map_;
  }

 private:
  uint64_t owner_ = 0;
  uint64_t generation_ = 0;
  Map map_;
};

}  // namespace kavren::base
