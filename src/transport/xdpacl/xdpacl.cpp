/*
 * Loads the built-in eBPF object, attaches it to one interface and feeds it rules through two
 * maps. New opens, loads and attaches, then hands back a Controller whose meta lets packets pass;
 * SetRules encodes rules into the byte layout of the program's own struct and publishes them by
 * writing the meta last. The Controller owns the link and the object, and Close sets its
 * descriptors to -1, after which map updates and test runs return an error. XDPLoader holds at
 * most one Controller and closes the old one before it builds the next.
 */
#include "transport/xdpacl/xdpacl.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/strings.h"
#include "server/logger.h"

// The object bytes, generated at build time from xdp_acl.c.
extern "C" const unsigned char kavren_xdp_acl_object[];
// The array is declared without a bound, so sizeof cannot give its length and the size comes as a
// separate symbol.
extern "C" const unsigned long kavren_xdp_acl_object_size;

namespace kavren::transport::xdpacl {

const base::Error ErrXDPUnavailable = base::Error::Sentinel("xdp acl unavailable");

namespace {

// These three names must equal the function and map names in xdp_acl.c: New looks them up in the
// loaded object and fails when one is absent.
constexpr const char* kProgramName = "xdp_acl";
constexpr const char* kRulesMapName = "acl_rules";
constexpr const char* kMetaMapName = "acl_meta";
// Enough of libbpf's log to hold the verifier's reason for a refusal, which it prints last.
constexpr size_t kLibbpfLogTail = 1024;

// Takes either sign, because libbpf returns negative codes while errno is positive: -1 and 1 give
// the same text.
std::string ErrnoText(int err) { return base::ToLowerASCII(std::strerror(err < 0 ? -err : err)); }

// libbpf writes to stderr by default; the node's output is JSON lines, so its messages are kept per thread
// while New runs and the tail goes into the error instead.
thread_local std::string* libbpfCapture = nullptr;

// Runs on whichever thread called libbpf. Without a LibbpfLogScope on that thread the message is
// dropped, as are debug messages.
int LibbpfPrint(enum libbpf_print_level level, const char* format, va_list args) {
  if (libbpfCapture == nullptr || level == LIBBPF_DEBUG) return 0;
  char buf[1024];
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  // vsnprintf returns the length the full message would have had, so a 3000-byte message gives n =
  // 3000 with only 1023 bytes in buf; the cap keeps the append inside the buffer.
  if (n > 0) libbpfCapture->append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  // Trimming starts above 4096 bytes and cuts back to the last 1024, so a long verifier log
  // neither grows without limit nor shifts the string on each message.
  if (libbpfCapture->size() > 4 * kLibbpfLogTail) libbpfCapture->erase(0, libbpfCapture->size() - kLibbpfLogTail);
  return 0;
}

// Directs this thread's libbpf messages into text_ for the scope's lifetime. The print callback is
// process-wide and installed once; the thread-local pointer decides where a message goes. Scopes
// must not nest on a thread, since the destructor clears the pointer instead of restoring an outer
// one.
class LibbpfLogScope {
 public:
  LibbpfLogScope() {
    static std::once_flag once;
    std::call_once(once, [] { libbpf_set_print(LibbpfPrint); });
    libbpfCapture = &text_;
  }
  ~LibbpfLogScope() { libbpfCapture = nullptr; }
  // A copy's destructor would clear the pointer while the original still expects to capture.
  LibbpfLogScope(const LibbpfLogScope&) = delete;
  LibbpfLogScope& operator=(const LibbpfLogScope&) = delete;
  // "<errno text>" or "<errno text>: <last lines of libbpf's log>".
  std::string Explain(int err) const {
    std::string out = ErrnoText(err);
    std::string_view tail = base::TrimSpace(text_);
    if (tail.size() > kLibbpfLogTail) tail = tail.substr(tail.size() - kLibbpfLogTail);
    if (!tail.empty()) out += ": " + std::string(tail);
    return out;
  }

 private:
  std::string text_;
};

// The kernel itself refuses BPF (not built in, or not permitted to this process).
bool KernelRefusesBPF(int err) {
  err = err < 0 ? -err : err;
  return err == EPERM || err == ENOSYS || err == EACCES;
}

// Returns the masked address in host byte order and sets mask through the reference. An absent
// network gives address 0 and mask 0, and the program skips its comparison when the mask is 0.
base::Result<uint32_t> V4Field(const std::optional<base::Prefix>& net, std::string_view which, uint32_t& mask) {
  mask = 0;
  if (!net) return 0u;
  base::Prefix p = net->Unmap();
  if (!p.IsValid() || !p.Addr().Is4())
    return base::Fail(base::Errorf("xdp acl rule: {} {} is not an IPv4 network", which, net->String()));
  mask = p.Bits() == 0 ? 0 : ~uint32_t{0} << (32 - p.Bits());
  return p.Addr().V4Uint() & mask;
}

// Writes the most significant byte first whatever the host's order, so 0x0a000000 becomes 0a 00 00
// 00. The program compares these words with the packet's address fields without swapping either.
void PutNet32(uint8_t* out, uint32_t hostValue) {
  out[0] = static_cast<uint8_t>(hostValue >> 24);
  out[1] = static_cast<uint8_t>(hostValue >> 16);
  out[2] = static_cast<uint8_t>(hostValue >> 8);
  out[3] = static_cast<uint8_t>(hostValue);
}

}  // namespace

std::string_view XDPModeText(XDPMode mode) {
  switch (mode) {
    case XDPMode::native: return "native";
    case XDPMode::generic: return "generic";
    case XDPMode::offload: return "offload";
    default: return "unspecified";
  }
}

XDPConfig DefaultXDPConfig() {
  return XDPConfig{.ProgramPath = "/var/lib/kavren/xdp_acl.o", .Interface = "eth0", .Mode = XDPMode::native,
                   .MapSize = static_cast<int>(kMaxRules)};
}

base::Result<std::array<uint8_t, 24>> EncodeRule(const Rule& rule) {
  // A reversed range such as 80 to 79 could match no TCP or UDP port, since each port is below 80
  // or above 79.
  if (rule.firstPort > rule.lastPort)
    return base::Fail(base::Errorf("xdp acl rule: first port {} above last port {}", rule.firstPort, rule.lastPort));
  uint32_t srcMask = 0, dstMask = 0;
  auto src = V4Field(rule.source, "source", srcMask);
  if (!src) return base::Fail(src.error());
  auto dst = V4Field(rule.destination, "destination", dstMask);
  if (!dst) return base::Fail(dst.error());
  // Zero-filled so that bytes 22 and 23, the struct's padding, are defined. The offsets below must
  // follow struct acl_rule field by field.
  std::array<uint8_t, 24> out{};
  PutNet32(out.data() + 0, *src);
  PutNet32(out.data() + 4, srcMask);
  PutNet32(out.data() + 8, *dst);
  PutNet32(out.data() + 12, dstMask);
  out[16] = rule.protocol;
  out[17] = static_cast<uint8_t>(rule.action);
  std::memcpy(out.data() + 18, &rule.firstPort, 2);  // host byte order, as the program compares them
  std::memcpy(out.data() + 20, &rule.lastPort, 2);
  return out;
}

std::span<const uint8_t> compileObject() {
  return {kavren_xdp_acl_object, static_cast<size_t>(kavren_xdp_acl_object_size)};
}

Controller::~Controller() { (void)Close(); }

base::Status Controller::Close() {
  std::optional<base::Error> linkErr;
  if (linkFd_ >= 0) {
    // Closing the link comes first, so the program leaves the interface before its object goes. A
    // failure is only remembered here, because the object must still be freed.
    if (::close(linkFd_) != 0) linkErr = base::Errorf("xdp acl detach: {}", ErrnoText(errno));
    linkFd_ = -1;
  }
  if (collection_ != nullptr) {
    bpf_object__close(collection_);
    collection_ = nullptr;
  }
  // These descriptors belong to the object and were closed with it; they are only forgotten here,
  // as closing them again could hit a reused number.
  progFd_ = rulesFd_ = metaFd_ = -1;
  if (linkErr) return base::Fail(*linkErr);
  return base::Ok();
}

base::Status Controller::writeMeta(const Meta& meta) {
  if (metaFd_ < 0) return base::Fail("xdp acl meta update: controller closed");
  uint32_t key = 0;
  if (bpf_map_update_elem(metaFd_, &key, &meta, BPF_ANY) != 0)
    return base::Fail(base::Errorf("xdp acl meta update: {}", ErrnoText(errno)));
  return base::Ok();
}

base::Status Controller::updateMeta(int64_t count) {
  Meta meta;
  // A count of 3 writes {1, 0, 3}, so unmatched packets drop; 0 writes {0, 1, 0}, which the
  // program answers with a pass before it parses the frame.
  meta.HasRules = count > 0 ? 1 : 0;
  meta.DefaultAction = count <= 0 ? 1 : 0;
  // The program caps the count at the map's size; a negative count means no rules.
  meta.RuleCount = count <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(count, kMaxRules));
  return writeMeta(meta);
}

base::Status Controller::SetRules(std::span<const Rule> rules, std::optional<Action> defaultAction) {
  if (rulesFd_ < 0) return base::Fail("xdp acl rules update: controller closed");
  if (rules.size() > kMaxRules)
    return base::Fail(base::Errorf("xdp acl rules update: {} rules, at most {}", rules.size(), kMaxRules));
  std::vector<std::array<uint8_t, 24>> encoded;
  encoded.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    auto e = EncodeRule(rules[i]);
    if (!e) return base::Fail(base::Wrapf(e.error(), "rule {}: ", i));
    encoded.push_back(*e);
  }
  // The slot number is the rule's priority: the program walks from 0 and stops at the first match.
  // Slots past the new list keep their old content but lie beyond RuleCount; after going from five
  // rules to two, slots 2 to 4 are not visited.
  for (uint32_t i = 0; i < encoded.size(); ++i) {
    if (bpf_map_update_elem(rulesFd_, &i, encoded[i].data(), BPF_ANY) != 0)
      return base::Fail(base::Errorf("xdp acl rules update: entry {}: {}", i, ErrnoText(errno)));
  }
  // The meta follows the entries, so a larger count never exposes a slot that has not been written
  // yet.
  if (!defaultAction) return updateMeta(static_cast<int64_t>(rules.size()));
  Meta meta;
  meta.HasRules = rules.empty() ? 0 : 1;
  // An explicit Drop with an empty list is kept as given: the count is 0, no rule can match, and
  // the IPv4 packets the program judges are dropped.
  meta.DefaultAction = *defaultAction == Action::Pass ? 1 : 0;
  meta.RuleCount = static_cast<uint32_t>(rules.size());
  return writeMeta(meta);
}

base::Result<Meta> Controller::ReadMeta() const {
  if (metaFd_ < 0) return base::Fail("xdp acl meta read: controller closed");
  uint32_t key = 0;
  Meta meta;
  if (bpf_map_lookup_elem(metaFd_, &key, &meta) != 0)
    return base::Fail(base::Errorf("xdp acl meta read: {}", ErrnoText(errno)));
  return meta;
}

// The test run reads the same maps as live traffic, so the verdict reflects the rules and meta in
// force at the time of the call.
base::Result<Action> Controller::RunOnFrame(std::span<const uint8_t> frame) const {
  if (progFd_ < 0) return base::Fail("xdp acl test run: controller closed");
  LIBBPF_OPTS(bpf_test_run_opts, run, .data_in = frame.data(), .data_size_in = static_cast<uint32_t>(frame.size()),
              .repeat = 1);
  if (bpf_prog_test_run_opts(progFd_, &run) != 0)
    return base::Fail(base::Errorf("xdp acl test run: {}", ErrnoText(errno)));
  if (run.retval == XDP_PASS) return Action::Pass;
  if (run.retval == XDP_DROP) return Action::Drop;
  return base::Fail(base::Errorf("xdp acl test run: verdict {}", run.retval));
}

base::Result<std::unique_ptr<Controller>> New(const XDPConfig& config, std::shared_ptr<server::Logger> logger) {
  if (config.Interface.empty()) return base::Fail("xdp acl interface is empty");

  // No memlock limit is touched here: libbpf 1.x raises it itself, and only on a kernel that still charges
  // BPF maps to it (before 5.11).
  unsigned ifindex = ::if_nametoindex(config.Interface.c_str());
  if (ifindex == 0)
    return base::Fail(base::Errorf("xdp acl interface lookup: {}: {}", config.Interface, ErrnoText(errno)));

  std::span<const uint8_t> object = compileObject();
  // Must exist before the object is opened and outlive the load, so that Explain can quote what
  // libbpf said during either step.
  LibbpfLogScope log;
  LIBBPF_OPTS(bpf_object_open_opts, openOpts, .object_name = kProgramName);
  bpf_object* obj = bpf_object__open_mem(object.data(), object.size(), &openOpts);
  if (obj == nullptr) return base::Fail(base::Errorf("xdp acl load object: {}", log.Explain(errno)));

  // The constructor is private and open to New as a friend, which std::make_unique is not.
  std::unique_ptr<Controller> c(new Controller());
  c->collection_ = obj;  // closed by the controller from here on, whatever fails below
  c->ifaceName_ = config.Interface;
  c->logger_ = std::move(logger);

  if (int err = bpf_object__load(obj); err != 0) {
    if (KernelRefusesBPF(err)) {
      return base::Fail(ErrXDPUnavailable.WithMessage(
          fmt::format("xdp acl load collection: {}: {}", ErrXDPUnavailable.Message(), log.Explain(err))));
    }
    return base::Fail(base::Errorf("xdp acl load collection: {}", log.Explain(err)));
  }
  bpf_program* prog = bpf_object__find_program_by_name(obj, kProgramName);
  if (prog == nullptr) return base::Fail("xdp acl program missing");
  bpf_map* rules = bpf_object__find_map_by_name(obj, kRulesMapName);
  if (rules == nullptr) return base::Fail("xdp acl rules map missing");
  bpf_map* meta = bpf_object__find_map_by_name(obj, kMetaMapName);
  if (meta == nullptr) return base::Fail("xdp acl meta map missing");
  // Valid only after a successful load, which is when the kernel creates the maps and the program.
  c->progFd_ = bpf_program__fd(prog);
  c->rulesFd_ = bpf_map__fd(rules);
  c->metaFd_ = bpf_map__fd(meta);

  // No mode requested: the kernel attaches natively where the driver supports XDP, generically otherwise.
  // A driver that has XDP but refuses this program or interface (veth with a large MTU, say) is retried in
  // generic mode; an interface that already holds a program is not overridden.
  LIBBPF_OPTS(bpf_link_create_opts, linkOpts);
  int link = bpf_link_create(c->progFd_, static_cast<int>(ifindex), BPF_XDP, &linkOpts);
  if (link < 0 && errno != EBUSY && errno != EEXIST && !KernelRefusesBPF(errno)) {
    // If the generic attempt fails too, the first error is reported, since it tells why the normal
    // attach was refused.
    int firstErr = errno;
    LIBBPF_OPTS(bpf_link_create_opts, genericOpts, .flags = XDP_FLAGS_SKB_MODE);
    link = bpf_link_create(c->progFd_, static_cast<int>(ifindex), BPF_XDP, &genericOpts);
    if (link < 0) errno = firstErr;
  }
  if (link < 0) return base::Fail(base::Errorf("xdp acl attach: {}", ErrnoText(errno)));
  c->linkFd_ = link;

  LIBBPF_OPTS(bpf_xdp_query_opts, query);
  // A failed query is not an error: the program is attached already, and mode_ merely stays
  // unspecified.
  if (bpf_xdp_query(static_cast<int>(ifindex), 0, &query) == 0) {
    switch (query.attach_mode) {
      case XDP_ATTACHED_DRV: c->mode_ = XDPMode::native; break;
      case XDP_ATTACHED_SKB: c->mode_ = XDPMode::generic; break;
      case XDP_ATTACHED_HW: c->mode_ = XDPMode::offload; break;
      default: break;
    }
  }

  // Array maps start zeroed, which the program reads as no rules and a drop default; this write
  // turns the default into a pass.
  if (auto st = c->updateMeta(0); !st) return base::Fail(st.error());  // the controller's destructor detaches
  return c;
}

base::Status XDPLoader::LoadProgram(const std::string& path) {
  if (config_.Interface.empty()) config_ = DefaultXDPConfig();
  if (!path.empty()) config_.ProgramPath = path;
  if (logger_) {
    logger_->Info("xdp_load_program", {{"interface", config_.Interface},
                                       {"mode", XDPModeText(config_.Mode)},
                                       {"program", config_.ProgramPath}});
  }
  // One interface holds one program: a reload detaches the previous one first.
  if (controller_) {
    (void)controller_->Close();
    controller_.reset();
    loaded_ = false;
  }
  auto c = New(config_, logger_);
  if (!c) {
    if (logger_) logger_->Error("xdp_load_failed", {{"error", c.error()}, {"interface", config_.Interface}});
    return base::Fail(base::Wrapf(c.error(), "XDP load failed: "));
  }
  controller_ = std::move(*c);
  loaded_ = true;
  if (logger_) {
    // The mode the kernel chose, not the configured one: a driver without native XDP gets generic.
    logger_->Info("xdp_loaded_successfully",
                  {{"interface", config_.Interface}, {"mode", XDPModeText(controller_->AttachedMode())}});
  }
  return base::Ok();
}

base::Status XDPLoader::Unload() {
  if (!controller_) return base::Ok();
  // Close is called explicitly because the destructor discards its status. The controller is
  // released even when the detach reports an error.
  auto st = controller_->Close();
  controller_.reset();
  loaded_ = false;
  return st;
}

}  // namespace kavren::transport::xdpacl
