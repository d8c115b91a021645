// Block and pressure reports to the coordinator. The WAF middleware reports a blocked client (LogBlock, at most
// once per client address per interval) with its reputation metadata and whether the coordinator should take
// the block to the host firewall; the WAF and the global rate limiter report every abuse-pressure decision
// (ReportPressure). The one implementation, httpBlockLogger, is both.
//
// Threading: LogBlock and ReportPressure are called from request tasks on any worker thread. They copy what
// the report needs, push it into one bounded queue and return: they never wait and never touch the network.
// A small pool of sender tasks on the control context takes reports off the queue and posts them, one at a
// time each, so a flood of refused requests costs at most the pool's connections to the coordinator and the
// queue's memory; a full queue sheds its oldest report (counted in Dropped). Every post carries a deadline;
// the senders and the eviction task end with the stop context (reports still queued then are dropped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "agent/coordinator_trust.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/netip.h"
#include "base/time.h"
#include "waf/pressure_event.h"
#include "waf/rule.h"

namespace kavren::net::http {
struct Request;
}

namespace kavren::server {
class Logger;
}

namespace kavren::waf {

class BlockLogger {
 public:
  virtual ~BlockLogger() = default;
  // clientIP: the client address as the WAF resolved it (getClientIP); r is read during the call only.
  virtual void LogBlock(std::string_view clientIP, const Rule& rule, const net::http::Request& r) = 0;
};

class PressureReporter {
 public:
  virtual ~PressureReporter() = default;
  virtual void ReportPressure(const PressureEvent& event) = 0;
};

using BlockLoggerPtr = std::shared_ptr<BlockLogger>;

// True when the rule's trimmed ID is "kavren-auth-abuse-pressure" in any case, or its trimmed, lower-cased
// Category is "abuse" or "scanner". The middleware also asks it before banning a client on the host.
bool ShouldEscalateRuleToFirewall(const Rule& rule);
// By the rule's trimmed, lower-cased Category: "abuse" "waf_abuse_pressure", "scanner" "waf_scanner", anything
// else "waf_block".
std::string defaultFirewallBanReason(const Rule& rule);

// What a block report is built from: the rule's part is taken when the block is logged.
struct BlockRecord {
  std::string ClientIP;
  std::string RuleID;
  std::string RuleName;
  bool EscalateToFirewall = false;  // ShouldEscalateRuleToFirewall of the rule
  std::string FirewallBanReason;    // defaultFirewallBanReason of the rule
  std::string RequestURI;           // the URL path, without the query
  std::string RequestMethod;
  std::string UserAgent;
  std::optional<int64_t> ASN;
  std::optional<std::string> ISP;
  std::optional<std::string> Country;
};

// The JSON body of a block report (keys in this order): "rule_id" (omitted when empty), "client_ip", "asn",
// "isp", "country" (each omitted when absent), "request_uri", "request_method", "user_agent" (omitted when
// empty), "matched_pattern" (the rule's name, always written), "escalate_to_firewall" (omitted when false),
// "firewall_ban_reason" (omitted when empty). "firewall_ban_seconds" would follow the flag; this node always
// leaves it 0, which is omitted.
std::string encodeBlockIngestRequest(const BlockRecord& record);
// The JSON body of a pressure report: "timestamp" (RFC 3339, fractional seconds), "action", "status",
// "client_ip", "subnet", "path", "method", "user_agent" (omitted when empty), "score", "reason", "signals"
// (an object in key order, or null when the reporter has none).
std::string encodePressureEvent(const PressureEvent& event);

inline constexpr std::string_view kBlockIngestPath = "/v1/waf/blocks/ingest";
inline constexpr std::string_view kPressureIngestPath = "/v1/waf/pressure/events/ingest";
// The spacing start-up gives: one block report per client address per 5 s.
inline constexpr base::Duration kBlockReportInterval = 5 * base::kSecond;
inline constexpr base::Duration kReportPostTimeout = 10 * base::kSecond;
inline constexpr base::Duration kBlockLogEvictionInterval = 60 * base::kSecond;
inline constexpr base::Duration kReportStopWait = 2 * base::kSecond;
inline constexpr std::size_t kReportQueueCapacity = 1024;
inline constexpr int kReportSenders = 4;
// Client addresses whose last report time is kept; an attacker with many addresses (an IPv6 /64 has 2^64)
// must not grow the table without bound between two evictions. When it is full, new addresses are not
// reported (and counted in Dropped) until stale entries are gone.
inline constexpr std::size_t kMaxTrackedBlockClients = 100000;

struct BlockLoggerOptions {
  boost::asio::any_io_executor executor;  // the control context: the senders and the eviction task run here
  base::ContextPtr stop;                  // the process stop signal's context; null: until the logger dies
  std::vector<base::Prefix> trustedProxies;  // who may name the client and its reputation (client_ip.h)
  agent::CoordinatorTrustPtr coordinatorTrust;  // the node's coordinator trust; null: the system's roots
  std::size_t queueCapacity = kReportQueueCapacity;
  int senders = kReportSenders;
  std::size_t maxTrackedClients = kMaxTrackedBlockClients;
  base::NowFunc now;  // the spacing's clock; empty: the system clock
};

class httpBlockLogger final : public BlockLogger, public PressureReporter {
 public:
  struct State;
  explicit httpBlockLogger(std::shared_ptr<State> state);
  ~httpBlockLogger() override;  // Stop()
  httpBlockLogger(const httpBlockLogger&) = delete;
  httpBlockLogger& operator=(const httpBlockLogger&) = delete;

  void LogBlock(std::string_view clientIP, const Rule& rule, const net::http::Request& r) override;
  void ReportPressure(const PressureEvent& event) override;
  // Ends the senders and the eviction task (what is queued is dropped) and waits, at most kReportStopWait,
  // until they have: call it, or drop the last reference, outside the control context, before that context
  // stops. Idempotent.
  void Stop();

  // The node logger for the warn lines of failed block reports (null: none).
  void SetLogger(std::shared_ptr<server::Logger> logger);
  // Reports shed: pushed out of the full queue, or taken from it as the senders stopped.
  uint64_t Dropped() const;

  // The spacing (the first step of LogBlock): false when clientIP was reported less than the interval ago;
  // otherwise records now for it and gives true. A suppressed call does not move the stored time. A full
  // table forgets the address reported longest ago.
  bool shouldLogBlock(std::string_view clientIP);
  // The eviction step: forgets addresses last reported more than twice the interval ago.
  void purgeStaleBlockLogs();
  std::size_t trackedClients() const;

 private:
  std::shared_ptr<State> state_;
};

// The block logger for the coordinator at baseURL (spaces trimmed, then every trailing "/"; empty gives null)
// with the API token (trimmed; empty sends no Authorization), reporting each client at most once per interval.
// Starts the senders and the eviction task on options.executor at once.
std::shared_ptr<httpBlockLogger> NewHTTPBlockLogger(std::string_view baseURL, std::string_view token,
                                                    base::Duration interval, BlockLoggerOptions options);

// Sets the logger of an httpBlockLogger; any other kind (or null) is left alone.
void SetBlockLoggerLogger(BlockLogger* blockLogger, std::shared_ptr<server::Logger> logger);

}  // namespace kavren::waf
