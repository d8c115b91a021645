// Block and pressure reports to the coordinator. The WAF middleware reports a blocked client (LogBlock) with
// its reputation metadata and whether the coordinator should take the block to the host firewall; the WAF and
// the global rate limiter report their abuse-pressure decisions (ReportPressure). The one implementation,
// httpBlockLogger, is both.
//
// What a flood costs the coordinator is bounded twice over. Per client address and kind of report, a window
// of one interval: its first decision is reported at once, the later ones are held and reported together at
// the window's end, as the last of them with their number ("count"). Over all clients, a token bucket
// (reportRate a second, reportBurst at once): a report without a token waits in its window for the next
// flush. So a client flooding for a minute costs one report per interval, and a flood from any number of
// addresses at most reportRate reports a second, without losing the count of what was held back. (The
// security-event lines of the WAF and the limiter are not touched: one per event, as fail2ban counts them.)
//
// Threading: LogBlock and ReportPressure are called from request tasks on any worker thread. They copy what
// the report needs, update the client's window under a short-held mutex, push a report that is due into one
// bounded queue and return: they never wait and never touch the network. A small pool of sender tasks on the
// control context takes reports off the queue and posts them, one at a time each, so a flood costs at most
// the pool's connections to the coordinator and the queue's memory; a full queue sheds its oldest report
// (counted in Dropped). A flush task on the control context reports the windows that ended, every
// kReportFlushInterval. Every post carries a deadline; the senders and the flush task end with the stop
// context (reports still queued or held then are dropped).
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
  int64_t Count = 1;  // the blocks of this client the report stands for (see the file comment)
};

// The JSON body of a block report (keys in this order): "rule_id" (omitted when empty), "client_ip", "asn",
// "isp", "country" (each omitted when absent), "request_uri", "request_method", "user_agent" (omitted when
// empty), "matched_pattern" (the rule's name, always written), "escalate_to_firewall" (omitted when false),
// "firewall_ban_reason" (omitted when empty), "count" (omitted when 1). "firewall_ban_seconds" would follow the
// flag; this node always leaves it 0, which is omitted.
std::string encodeBlockIngestRequest(const BlockRecord& record);
// The JSON body of a pressure report: "timestamp" (RFC 3339, fractional seconds), "action", "status",
// "client_ip", "subnet", "path", "method", "user_agent" (omitted when empty), "score", "reason", "signals"
// (an object in key order, or null when the reporter has none), "count" (omitted when 1).
std::string encodePressureEvent(const PressureEvent& event);

inline constexpr std::string_view kBlockIngestPath = "/v1/waf/blocks/ingest";
inline constexpr std::string_view kPressureIngestPath = "/v1/waf/pressure/events/ingest";
// The window start-up gives: one report per client address and kind per 5 s.
inline constexpr base::Duration kBlockReportInterval = 5 * base::kSecond;
inline constexpr base::Duration kReportPostTimeout = 10 * base::kSecond;
// How often the windows that ended are reported.
inline constexpr base::Duration kReportFlushInterval = 1 * base::kSecond;
inline constexpr base::Duration kReportStopWait = 2 * base::kSecond;
inline constexpr std::size_t kReportQueueCapacity = 1024;
inline constexpr int kReportSenders = 4;
// Reports a second and at once, over all clients and both kinds.
inline constexpr double kReportRate = 20;
inline constexpr double kReportBurst = 100;
// Report windows kept; an attacker with many addresses (an IPv6 /64 has 2^64) must not grow the table without
// bound. When it is full, the window opened longest ago is forgotten (what it held counts in Dropped). A window
// keeps its last report, with client texts cut to a few hundred bytes.
inline constexpr std::size_t kMaxTrackedBlockClients = 10000;

struct BlockLoggerOptions {
  boost::asio::any_io_executor executor;  // the control context: the senders and the eviction task run here
  base::ContextPtr stop;                  // the process stop signal's context; null: until the logger dies
  std::vector<base::Prefix> trustedProxies;  // who may name the client and its reputation (client_ip.h)
  agent::CoordinatorTrustPtr coordinatorTrust;  // the node's coordinator trust; null: the system's roots
  std::size_t queueCapacity = kReportQueueCapacity;
  int senders = kReportSenders;
  std::size_t maxTrackedClients = kMaxTrackedBlockClients;
  double reportRate = kReportRate;    // 0 or less: kReportRate
  double reportBurst = kReportBurst;  // below 1: kReportBurst
  base::Duration flushInterval{0};    // 0 or less: kReportFlushInterval
  base::NowFunc now;  // the windows' and the bucket's clock; empty: the system clock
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
  // Reports shed: pushed out of the full queue, taken from it as the senders stopped, or held in a window
  // that a full table (or the stop) forgot.
  uint64_t Dropped() const;

  // The flush step: reports the windows that ended, as far as the bucket's tokens allow; forgets ended windows
  // that held nothing.
  void flushHeld();
  // Open report windows.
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
