// A settable clock for the WAF's time-driven tables.
#pragma once

#include <memory>

#include "base/duration.h"
#include "base/time.h"

namespace kavren::waf::testing {

class FakeClock {
 public:
  base::NowFunc Func() const {
    return [t = t_] { return *t; };
  }
  void Advance(base::Duration d) { *t_ = t_->Add(d); }
  base::Time Now() const { return *t_; }

 private:
  std::shared_ptr<base::Time> t_ = std::make_shared<base::Time>(base::Time::FromUnix(1'760'000'000));
};

}  // namespace kavren::waf::testing
