// The XDP access list: an eBPF program at the XDP hook of one interface that passes or drops IPv4 packets by
// source, destination, protocol and destination port before the kernel's stack sees them. The program is
// compiled with the node (the object is part of this library), loaded through libbpf, and attached through a
// BPF link, so it is detached when its Controller closes or the process ends; nothing is left on the
// interface by a crashed node.
//
// Threading: everything here runs in the caller's thread and blocks it briefly (bpf() and netlink calls); a
// Controller is not thread-safe. The kernel program only reads the maps and runs for every packet.
// Errors are returned, never thrown; a failure part-way undoes what was done (object closed, link closed).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

struct bpf_object;

namespace kavren::server {
class Logger;
}

namespace kavren::transport::xdpacl {

// "xdp acl unavailable": the host cannot run the program (no BPF or XDP support, or not permitted).
extern const base::Error ErrXDPUnavailable;

enum class XDPMode : int { unspecified = 0, native = 1, generic = 2, offload = 3 };
// "native", "generic", "offload"; "unspecified" for anything else.
std::string_view XDPModeText(XDPMode mode);

struct XDPConfig {
  std::string ProgramPath;  // logged only: the object always comes from the build
  std::string Interface;    // the interface to attach to
  XDPMode Mode = XDPMode::unspecified;  // logged only: the kernel picks native where the driver has it
  int MapSize = 0;          // unused: the rule map has kMaxRules entries
};

inline constexpr uint32_t kMaxRules = 1024;

// ProgramPath "/var/lib/kavren/xdp_acl.o", Interface "eth0", Mode native, MapSize kMaxRules.
XDPConfig DefaultXDPConfig();

enum class Action : uint8_t { Drop = 0, Pass = 1 };

// One access rule. An absent network matches any address; protocol 0 any protocol; ports apply to TCP and
// UDP only (firstPort = lastPort = 0: any port) and a rule with ports still matches other packets of its
// protocol.
struct Rule {
  std::optional<base::Prefix> source;       // IPv4 only
  std::optional<base::Prefix> destination;  // IPv4 only
  uint8_t protocol = 0;
  uint16_t firstPort = 0;
  uint16_t lastPort = 0;
  Action action = Action::Pass;
};

// The 24-byte value of an acl_rules entry: addresses and masks in network byte order (the address masked
// here, so "10.1.2.3/8" means 10.0.0.0/8), protocol, action, ports in host byte order, two zero bytes.
// Errors: an IPv6 or invalid network, firstPort above lastPort.
base::Result<std::array<uint8_t, 24>> EncodeRule(const Rule& rule);

// The single acl_meta entry, three host-order 32-bit words.
struct Meta {
  uint32_t HasRules = 0;
  uint32_t DefaultAction = 0;  // non-zero passes
  uint32_t RuleCount = 0;
  bool operator==(const Meta&) const = default;
};

// The handle of an attached program. Destroying it closes it.
class Controller {
 public:
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  ~Controller();

  // Detaches the program and frees the object; the error is the detach's. A second call does nothing.
  base::Status Close();

  // Writes the meta for `count` leading rules: HasRules = count > 0, DefaultAction = pass when count <= 0
  // (an empty list passes everything) and drop otherwise (a list, once present, is an allow-list).
  base::Status updateMeta(int64_t count);

  // Replaces the rule list: every rule is checked first (nothing is written when one is refused, nor for more
  // than kMaxRules), then the entries, then the meta. defaultAction absent: as updateMeta. A packet that
  // races the update may be judged by a mix of the old and new lists.
  base::Status SetRules(std::span<const Rule> rules, std::optional<Action> defaultAction = std::nullopt);

  base::Result<Meta> ReadMeta() const;
  const std::string& Interface() const { return ifaceName_; }
  // The mode the kernel attached in: native, or generic when the driver refused native.
  XDPMode AttachedMode() const { return mode_; }
  // Runs the loaded program once on an Ethernet frame (the kernel's BPF test run, no interface involved) and
  // returns its verdict: Pass or Drop. Errors: the kernel refused the run, or an answer that is neither.
  base::Result<Action> RunOnFrame(std::span<const uint8_t> frame) const;

 private:
  friend base::Result<std::unique_ptr<Controller>> New(const XDPConfig&, std::shared_ptr<server::Logger>);
  Controller() = default;
  base::Status writeMeta(const Meta& meta);

  std::string ifaceName_;
  int linkFd_ = -1;
  int rulesFd_ = -1;
  int metaFd_ = -1;
  int progFd_ = -1;
  XDPMode mode_ = XDPMode::unspecified;
  bpf_object* collection_ = nullptr;
  std::shared_ptr<server::Logger> logger_;
};

// Loads the program and attaches it to config.Interface, with the meta written for 0 rules (every packet
// passes). Errors, in the order they are checked: "xdp acl interface is empty", "xdp acl interface lookup:
// ...", "xdp acl load object: ...", "xdp acl load collection: ..." (wrapping ErrXDPUnavailable when the
// kernel refuses BPF itself), "xdp acl program missing", "xdp acl rules map missing", "xdp acl meta map
// missing", "xdp acl attach: ...", or the meta write's error.
base::Result<std::unique_ptr<Controller>> New(const XDPConfig& config, std::shared_ptr<server::Logger> logger);

// The BPF object built with the node (ELF bytes).
std::span<const uint8_t> compileObject();

// Host protection's handle: keeps the controller of the last load for as long as the loader lives; destroying
// the loader detaches the program.
class XDPLoader {
 public:
  explicit XDPLoader(std::shared_ptr<server::Logger> logger = nullptr) : logger_(std::move(logger)) {}

  // An empty configuration takes DefaultXDPConfig whole; a non-empty path replaces ProgramPath. Logs
  // "xdp_load_program" (the configured mode), then "xdp_loaded_successfully" (the mode the kernel attached in)
  // or "xdp_load_failed" and returns "XDP load failed: <cause>". A second load replaces (and detaches) the
  // first.
  base::Status LoadProgram(const std::string& path);

  // Detaches the program when one is loaded.
  base::Status Unload();

  void SetConfig(XDPConfig config) { config_ = std::move(config); }
  const XDPConfig& Config() const { return config_; }
  bool Loaded() const { return loaded_; }
  Controller* controller() { return controller_.get(); }

 private:
  std::shared_ptr<server::Logger> logger_;
  std::unique_ptr<Controller> controller_;
  XDPConfig config_;
  bool loaded_ = false;
};

}  // namespace kavren::transport::xdpacl
