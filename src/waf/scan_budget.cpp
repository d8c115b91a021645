/*
 * Decides whether an evaluation may go on scanning once its free bytes are used up. The first slow
 * call starts both clocks and passes; later ones compare elapsed time with the allowance.
 */
#include "waf/scan_budget.h"

#include <time.h>

namespace kavren::waf {

int64_t threadCPUNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool ScanBudget::admitSlow() {
  if (exhausted_) return false;
  if (!armed_) {
    armed_ = true;
    armedAt_ = admitted_;
    wallStart_ = std::chrono::steady_clock::now();
    cpuStartNs_ = threadCPUNanos();
    return true;
  }
  const double allowed =
      static_cast<double>(allowance_.floorNs) + allowance_.nsPerByte * static_cast<double>(admitted_ - armedAt_);
  const int64_t wall =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wallStart_).count();
  // The thread's CPU time is at most the wall time it was not idle.
  if (static_cast<double>(wall - idleNs_) <= allowed) return true;
  const int64_t cpu = threadCPUNanos() - cpuStartNs_;
  // Remembering idle time spares later calls the CPU clock: after wall 50 ms and CPU 5 ms, 45 ms
  // are discounted.
  idleNs_ = wall - cpu;
  if (static_cast<double>(cpu) <= allowed) return true;
  exhausted_ = true;
  return false;
}

}  // namespace kavren::waf
