// What scanning one request may cost the engine, and how long texts are scanned so that the cost can be
// watched while it accrues.
//
// RE2's pattern sets build their DFA lazily, one state per new combination of partial matches, and a set never
// gives up on a text: a body stuffed with fragments of attacks (a new combination at nearly every byte) costs
// a set of a hundred patterns a few thousand times what ordinary text of the same size does, and a single
// search cannot be interrupted. So a text longer than a window is searched window by window (each reaching
// kScanOverlap bytes into the next, so that a match of up to that length is found wherever it lies), and
// between searches the time the evaluation has spent is held against an allowance: a floor for the DFA states
// a cold cache builds, and a few times the rate this machine scans ordinary text at, per byte scanned. An
// evaluation that runs out is not finished but refused (the engine answers with inspectionBudgetRule), never
// passed: what was not inspected does not reach the backend.
//
// Threading: a ScanBudget belongs to one evaluation on one thread (it reads that thread's CPU clock).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavren::waf {

// A text up to kScanWindow + kScanOverlap bytes is searched whole; a longer one in windows that start
// kScanWindow bytes apart and reach kScanOverlap bytes into the next. The window bounds what one search can
// cost before the allowance is looked at again; the overlap is the longest match a window edge cannot cut.
inline constexpr std::size_t kScanWindow = 4096;
inline constexpr std::size_t kScanOverlap = 256;

// Bytes an evaluation may scan before its clock is read at all: the texts of an ordinary request (a browser's
// GET scans well under this) never pay for a clock, and what they can cost is bounded by their size.
inline constexpr std::size_t kUnbudgetedScanBytes = 2048;

// The allowance of one installed rule list (calibrated when the list is installed, see RuleSnapshot).
struct ScanAllowance {
  int64_t floorNs = 0;       // spent without scanning a byte: the DFA states a cold cache builds
  double nsPerByte = 0;      // per byte scanned (one search of one text or window counts its bytes once)
};

// Calls visit(start, end) for each window of a text of n bytes, in order, until visit returns false; returns
// false then, else true. A text of at most kScanWindow + kScanOverlap bytes (the empty one included) is one
// window.
template <typename Visit>
bool forEachScanWindow(std::size_t n, Visit&& visit) {
  for (std::size_t start = 0;; start += kScanWindow) {
    const bool last = n - start <= kScanWindow + kScanOverlap;
    if (!visit(start, last ? n : start + kScanWindow + kScanOverlap)) return false;
    if (last) return true;
  }
}

class ScanBudget {
 public:
  explicit ScanBudget(const ScanAllowance& allowance) : allowance_(allowance) {}
  ScanBudget(const ScanBudget&) = delete;
  ScanBudget& operator=(const ScanBudget&) = delete;

  // To be called before each search of `bytes` bytes. False once the time spent since the budget was armed
  // (the first time kUnbudgetedScanBytes were passed) exceeds the floor plus nsPerByte for every byte admitted
  // since; then it stays false. Reads the monotonic clock each time once armed, the thread's CPU clock only
  // when the wall clock says the allowance may be spent (the thread may merely have been preempted).
  bool Admit(std::size_t bytes) {
    admitted_ += bytes;
    if (!armed_ && admitted_ <= kUnbudgetedScanBytes) return true;
    return admitSlow();
  }

 private:
  bool admitSlow();

  ScanAllowance allowance_;
  std::size_t admitted_ = 0;   // bytes admitted in all
  std::size_t armedAt_ = 0;    // admitted_ when armed
  bool armed_ = false;
  bool exhausted_ = false;
  std::chrono::steady_clock::time_point wallStart_{};
  int64_t cpuStartNs_ = 0;
  int64_t idleNs_ = 0;  // wall time the thread did not run, as last measured
};

// The CPU time this thread has used, in nanoseconds.
int64_t threadCPUNanos();

}  // namespace kavren::waf
