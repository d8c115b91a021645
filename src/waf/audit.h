// The WAF audit log: one AuditEvent per decision, handed to an AuditLogger. Start-up picks the logger once (an
// in-memory ring sized from the environment, or one that keeps nothing), fans it out with the coordinator sink
// that ships events in batches, and hands the result to the edge; the WAF middleware and the L4 connection
// handlers call Record.
//
// Threading: every Record is safe for concurrent callers on any thread and never waits: the ring takes a
// short mutex, the sink a non-blocking push into its bounded queue (a full queue sheds its oldest event). The
// sink's one sender task runs on the executor given at construction (the control context) and alone does I/O.
//
// Memory: client-supplied texts of an event (host, method, path, user agent) are cut to kMaxAuditFieldBytes
// when an event is recorded, so that a full ring or queue costs a bounded amount whatever the clients send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "agent/coordinator_trust.h"
#include "base/duration.h"
#include "base/time.h"

namespace kavren::waf {

struct Metrics;

// The kinds of decision (`AuditAction`). The recording site sets the status and fixed reason that go with each.
using AuditAction = std::string;
inline constexpr std::string_view kAuditIPAllowlistBypass = "ip_allowlist_bypass";
inline constexpr std::string_view kAuditPressureChallenge = "pressure_challenge";
inline constexpr std::string_view kAuditPressureThrottle = "pressure_throttle";
inline constexpr std::string_view kAuditPressureBlock = "pressure_block";
inline constexpr std::string_view kAuditVHostCountryBlock = "vhost_country_block";
inline constexpr std::string_view kAuditVHostIPAllowlistBlock = "vhost_ip_allowlist_block";
inline constexpr std::string_view kAuditVHostRateLimit = "vhost_rate_limit";
inline constexpr std::string_view kAuditVHostMethodBlock = "vhost_method_block";
inline constexpr std::string_view kAuditVHostContentTypeBlock = "vhost_content_type_block";
inline constexpr std::string_view kAuditVHostAnomalyThrottle = "vhost_anomaly_throttle";
inline constexpr std::string_view kAuditVHostRuleSuppressed = "vhost_rule_suppressed";
inline constexpr std::string_view kAuditWAFLog = "waf_log";
inline constexpr std::string_view kAuditWAFBlock = "waf_block";
inline constexpr std::string_view kAuditWAFChallenge = "waf_challenge";
inline constexpr std::string_view kAuditL4RateLimit = "l4_rate_limit";

// One decision; also its JSON form (EncodeAuditEvent), keys in this order.
struct AuditEvent {
  base::Time Timestamp;  // "timestamp": RFC 3339 with fractional seconds; zero is stamped with now on Record
  AuditAction Action;    // "action"
  std::string Host;      // "host": as received, always written
  std::string VHost;     // "vhost", omitted when empty: the public host whose policy applied
  std::string ClientIP;  // "client_ip", always written
  std::string Method;    // "method", omitted when empty
  std::string Path;      // "path", omitted when empty
  std::string UserAgent; // "user_agent", omitted when empty
  std::string RuleID;    // "rule_id", omitted when empty
  std::string RuleName;  // "rule_name", omitted when empty
  std::string Reason;    // "reason", omitted when empty
  int Status = 0;        // "status", omitted when 0
  std::string Country;   // "country", omitted when empty
  bool HostBan = false;  // "host_ban", omitted when false: the address was handed to the host firewall

  bool operator==(const AuditEvent&) const = default;
};

std::string EncodeAuditEvent(const AuditEvent& e);
// A JSON array of events: the body of one batch to the coordinator.
std::string EncodeAuditEvents(const std::vector<AuditEvent>& events);

// Longest host, method, path or user agent an event keeps (cut on a UTF-8 boundary). The block and pressure
// reports cut their client texts the same way.
inline constexpr std::size_t kMaxAuditFieldBytes = 2048;
void boundClientText(std::string& s, std::size_t limit = kMaxAuditFieldBytes);

class AuditLogger {
 public:
  virtual ~AuditLogger() = default;
  // Takes the event by value; safe for concurrent callers; never blocks.
  virtual void Record(AuditEvent event) = 0;
};

using AuditLoggerPtr = std::shared_ptr<AuditLogger>;

// Keeps nothing; the edge's logger until start-up installs another.
class NoOpAuditLogger final : public AuditLogger {
 public:
  void Record(AuditEvent) override {}
};

// The ring of the newest events. Slots are filled as events arrive (an idle ring of a large capacity costs
// nothing); every query returns events newest first.
class MemoryAuditLogger final : public AuditLogger {
 public:
  // capacity is clamped to 1..kMaxAuditBuffer. metrics: the set whose audit members Record updates (null:
  // none).
  MemoryAuditLogger(int capacity, Metrics* metrics);

  void Record(AuditEvent event) override;

  // The n newest events; n below 1 or above Size() gives all of them.
  std::vector<AuditEvent> Recent(int n) const;
  // The filtered queries stop at n matches when n is above 0, and return every match otherwise.
  std::vector<AuditEvent> RecentByAction(std::string_view action, int n) const;
  // Events whose ClientIP equals ip exactly; an empty ip gives none.
  std::vector<AuditEvent> RecentForClientIP(std::string_view ip, int n) const;
  // Events whose VHost or Host names host once both are normalised (normalizeVHostKeyForAudit); an empty
  // host gives none.
  std::vector<AuditEvent> RecentForVHost(std::string_view host, int n) const;
  // Events whose Timestamp is not before since.
  std::vector<AuditEvent> RecentSince(base::Time since, int n) const;
  int Size() const;
  int Capacity() const { return cap_; }
  // Empties the ring and sets the buffer gauge to 0.
  void Clear();

 private:
  template <typename Pred>
  std::vector<AuditEvent> collect(int n, Pred&& keep) const;

  Metrics* metrics_;
  mutable std::mutex mu_;
  std::vector<AuditEvent> events_;  // grows to cap_, then slot head_ is overwritten
  const int cap_;
  std::size_t head_ = 0;  // next slot to write
  std::size_t size_ = 0;
};

// Ring capacity from "KAVREN_WAF_AUDIT_BUFFER" when it is unset or empty, and the largest ring any setting
// gets (a larger value is clamped, not refused: a typo of a few digits must not stop the node).
inline constexpr int kDefaultAuditBuffer = 10000;
inline constexpr int kMaxAuditBuffer = 100000;

// A ring of that capacity updating the process's WAF metric set.
std::shared_ptr<MemoryAuditLogger> NewMemoryAuditLogger(int capacity);

// The host key of the ring's per-host query: the WAF's host key (lower case, brackets and port removed, a
// bare IPv6 literal kept whole).
std::string normalizeVHostKeyForAudit(std::string_view host);

// Every Record goes to each non-null logger in order, each getting its own copy.
class MultiAuditLogger final : public AuditLogger {
 public:
  explicit MultiAuditLogger(std::vector<AuditLoggerPtr> sinks);
  void Record(AuditEvent event) override;
  const std::vector<AuditLoggerPtr>& Sinks() const { return sinks_; }

 private:
  std::vector<AuditLoggerPtr> sinks_;
};

std::shared_ptr<MultiAuditLogger> NewMultiAuditLogger(std::vector<AuditLoggerPtr> sinks);

// "KAVREN_WAF_AUDIT_BUFFER": unset or empty gives a ring of kDefaultAuditBuffer; a decimal integer (not
// trimmed) of at least 1 a ring of that size (clamped to kMaxAuditBuffer); anything else, 0 and negative
// numbers the NoOpAuditLogger. The ring updates the process's WAF metric set.
AuditLoggerPtr AuditLoggerFromEnv();

inline constexpr std::string_view kAuditIngestPath = "/v1/waf/audit-events/ingest";
inline constexpr std::size_t kAuditBatchSize = 100;
inline constexpr base::Duration kAuditFlushInterval = 2 * base::kSecond;
inline constexpr base::Duration kAuditDrainTimeout = 5 * base::kSecond;
inline constexpr base::Duration kAuditPostTimeout = 10 * base::kSecond;

// Ships events to the coordinator: POST kAuditIngestPath with a JSON array of up to kAuditBatchSize events,
// when that many are queued or kAuditFlushInterval after the previous post or flush tick, whichever comes
// first. A batch that fails (transport error, time-out, a status outside 200-299) is dropped: no retry, no
// log line. Stop drains what is queued.
//
// Lifetime: the sender task holds the sink's state, so it may outlive the handle; destroying the handle stops
// the sink as Stop does.
class CoordinatorAuditLoggerSink final : public AuditLogger {
 public:
  struct State;
  explicit CoordinatorAuditLoggerSink(std::shared_ptr<State> state);
  ~CoordinatorAuditLoggerSink() override;
  CoordinatorAuditLoggerSink(const CoordinatorAuditLoggerSink&) = delete;
  CoordinatorAuditLoggerSink& operator=(const CoordinatorAuditLoggerSink&) = delete;

  // Never blocks: a full queue drops its oldest event (counted in Dropped).
  void Record(AuditEvent event) override;
  // Once (later calls do nothing): the sender posts what is queued, in batches, and ends; returns when it has
  // ended, at the latest after kAuditDrainTimeout, when a post still under way is cut off. Call it from
  // outside the sender's executor (start-up's clean-ups), never from a task on it.
  void Stop();
  uint64_t Dropped() const;
  uint64_t Posted() const;

 private:
  std::shared_ptr<State> state_;
  std::once_flag stopOnce_;
};

// The sink for the coordinator at url (spaces trimmed, then every trailing "/"; an empty result gives null)
// with the API token (trimmed; empty sends no Authorization). queueCapacity 0 or less means 10000; it is
// clamped to kMaxAuditBuffer. The sender task starts at once on executor.
std::shared_ptr<CoordinatorAuditLoggerSink> NewCoordinatorAuditLogger(std::string_view url, std::string_view token,
                                                                      int queueCapacity,
                                                                      boost::asio::any_io_executor executor,
                                                                      agent::CoordinatorTrustPtr trust = nullptr);

}  // namespace kavren::waf
