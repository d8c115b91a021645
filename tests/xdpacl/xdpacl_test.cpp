// The XDP access list against the real kernel: these tests run as root in a network namespace of their own
// (the process's main thread leaves for a fresh one), load the program, judge frames through the kernel's BPF
// test run, and send UDP probes across a veth pair whose far end lives in a second namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/netip.h"
#include "base/process.h"
#include "server/logger.h"
#include "support/deadlines.h"
#include "transport/xdpacl/xdpacl.h"

namespace kavren::transport::xdpacl {
namespace {

using base::Prefix;

// The parse result is dereferenced without a check, so use this just for literals known to parse.
Prefix P(std::string_view text) { return *base::ParsePrefix(text); }

// ---- rule encoding (no kernel needed) ----

TEST(EncodeRule, LayoutAndRefusals) {
  // Ports are host order: build the expected bytes from the value the program compares.
  auto port = [](uint16_t p) {
    // Copying the integer's own bytes keeps the machine's order: 22 becomes 16 00 in hex on a
    // little-endian host and 00 16 on a big-endian one, so the table holds on both.
    uint8_t b[2];
    std::memcpy(b, &p, 2);
    return std::vector<uint8_t>{b[0], b[1]};
  };
  // The parts are laid end to end in wire order: source address and mask, destination address and
  // mask, protocol, action, first port, last port and two zero bytes. That is 16 + 2 + 2 + 2 + 2 =
  // 24 bytes.
  auto join = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    Rule rule;
    std::vector<uint8_t> want;  // empty: refused
  };
  const std::vector<Case> table = {
      {"wildcard rule passes", Rule{}, join({std::vector<uint8_t>(16, 0), {0, 1}, port(0), port(0), {0, 0}})},
      {"source is masked and in network order",
       Rule{.source = P("10.1.2.3/8"), .protocol = 6, .firstPort = 22, .lastPort = 22, .action = Action::Drop},
       join({{10, 0, 0, 0}, {255, 0, 0, 0}, std::vector<uint8_t>(8, 0), {6, 0}, port(22), port(22), {0, 0}})},
      {"destination host route",
       Rule{.destination = P("192.0.2.7/32"), .protocol = 17, .firstPort = 1000, .lastPort = 2000},
       join({std::vector<uint8_t>(8, 0), {192, 0, 2, 7}, {255, 255, 255, 255}, {17, 1}, port(1000), port(2000),
             {0, 0}})},
      {"a /0 network is any address", Rule{.source = P("0.0.0.0/0")},
       join({std::vector<uint8_t>(16, 0), {0, 1}, port(0), port(0), {0, 0}})},
      {"IPv4-mapped network counts as IPv4", Rule{.source = P("::ffff:10.0.0.0/104")},
       join({{10, 0, 0, 0}, {255, 0, 0, 0}, std::vector<uint8_t>(8, 0), {0, 1}, port(0), port(0), {0, 0}})},
      {"IPv6 source refused", Rule{.source = P("2001:db8::/32")}, {}},
      {"IPv6 destination refused", Rule{.destination = P("::1/128")}, {}},
      {"first port above last refused", Rule{.protocol = 6, .firstPort = 90, .lastPort = 80}, {}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    auto got = EncodeRule(c.rule);
    // An empty list can stand for refusal because an accepted rule here has 24 bytes. The continue
    // keeps the code below from reading a value that is not there.
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // This has to be fatal, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), c.want);
  }
}

// ---- frames ----

struct Frame {
  // The defaults describe an unfragmented TCP segment to port 80, so a test names just what
  // differs. C++ requires designated initializers to follow declaration order, so moving a field
  // breaks the cases that use it.
  uint16_t etherType = 0x0800;
  // Counted in 4-byte words: 5 means 20 bytes, 6 adds four bytes of options, and 4 is a
  // deliberately malformed header.
  uint8_t ihl = 5;
  uint8_t protocol = 6;
  std::array<uint8_t, 4> src{192, 0, 2, 10};
  std::array<uint8_t, 4> dst{198, 51, 100, 1};
  uint16_t dport = 80;
  uint16_t fragOffset = 0;  // in 8-byte units
  bool moreFragments = false;
  // The default equals a TCP header without options. Below 4 the frame has no room for both ports,
  // and Build writes neither.
  size_t l4Bytes = 20;      // bytes after the IPv4 header
};

// Lays out Ethernet, IPv4 and transport bytes one after another, with multi-byte fields in network
// order. Checksums stay zero, so these frames suit RunOnFrame and not a real receiver.
std::vector<uint8_t> Build(const Frame& f) {
  std::vector<uint8_t> b(14, 0);
  // The comma joins both assignments into one loop body: bytes 0 to 5 are the destination address
  // and 6 to 11 the source.
  for (int i = 0; i < 6; ++i) b[i] = 0x02, b[6 + i] = 0x04;
  b[12] = static_cast<uint8_t>(f.etherType >> 8);
  b[13] = static_cast<uint8_t>(f.etherType);
  if (f.etherType != 0x0800) {
    b.resize(14 + 40 + 8, 0);  // room for an IPv6 or ARP body; its content is never read
    // Byte 14 carries IP version 6 in its high nibble, and byte 20 is the next-header field, 6
    // bytes into the IPv6 header.
    if (f.etherType == 0x86dd) b[14] = 0x60, b[20] = f.protocol;
    return b;
  }
  // The buffer never falls below 20 bytes, so the fixed offsets up to ip[19] stay in bounds even
  // when ihl is 4. The header byte below still states the requested length, which is what makes
  // that frame malformed.
  size_t ipLen = std::max<size_t>(f.ihl, 5) * 4;
  std::vector<uint8_t> ip(ipLen, 0);
  ip[0] = static_cast<uint8_t>(0x40 | f.ihl);
  size_t total = ipLen + f.l4Bytes;
  ip[2] = static_cast<uint8_t>(total >> 8);
  ip[3] = static_cast<uint8_t>(total);
  // The fragment offset has 13 bits: the top five share this byte with the more-fragments flag,
  // 0x20. An offset of 185 is written as 00 b9 and stands for byte 1480 of the datagram.
  ip[6] = static_cast<uint8_t>(((f.fragOffset >> 8) & 0x1f) | (f.moreFragments ? 0x20 : 0));
  ip[7] = static_cast<uint8_t>(f.fragOffset);
  ip[8] = 64;
  ip[9] = f.protocol;
  std::memcpy(&ip[12], f.src.data(), 4);
  std::memcpy(&ip[16], f.dst.data(), 4);
  b.insert(b.end(), ip.begin(), ip.end());
  std::vector<uint8_t> l4(f.l4Bytes, 0);
  // TCP and UDP both keep their ports in the first four bytes, so one branch serves both. ICMP
  // frames get the same bytes, which fall on type, code and checksum there.
  if (f.l4Bytes >= 4) {
    l4[0] = 0x9c, l4[1] = 0x40;  // source port 40000
    l4[2] = static_cast<uint8_t>(f.dport >> 8);
    l4[3] = static_cast<uint8_t>(f.dport);
  }
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

// ---- the namespace fixture ----

std::string RunTool(const std::vector<std::string>& argv) {
  // An empty return means success and other text is the reason for failure, so callers can compare
  // with "" and have the cause printed.
  auto r = base::RunCommand(argv, "", 10 * base::kSecond);
  if (!r) return argv[0] + ": " + r.error().Message();
  // argv[1] is read here, so a command needs at least two words.
  if (r->exitCode != 0) return argv[0] + " " + argv[1] + ": " + r->stderrText;
  return {};
}

// Keeps log lines as parsed JSON for the tests to search. The logger's callback holds a pointer to
// this object, so the sink must outlive the logger; tests declare it before the loader for that
// reason.
struct LogSink {
  std::mutex mu;
  std::vector<nlohmann::json> lines;
  std::shared_ptr<server::Logger> logger() {
    return std::make_shared<server::Logger>("ingress", [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.push_back(nlohmann::json::parse(line));
    });
  }
  // The first line with this message, or null.
  nlohmann::json find(std::string_view msg) {
    // The match is returned as a copy, so it stays valid after the lock is released. Lines without
    // a msg field compare as empty and are passed over.
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.value("msg", "") == msg) return l;
    return nullptr;
  }
};

// Owns a veth pair for one scope. A constructor cannot return an error, so the outcome is kept in
// err_ and must be checked through error() before the pair is used.
class Veth {
 public:
  Veth(std::string a, std::string b) : a_(std::move(a)) {
    err_ = RunTool({"ip", "link", "add", a_, "type", "veth", "peer", "name", b});
    // Just the first end is brought up. The peer end stays down until something else raises it, as
    // the UDP peer script does.
    if (err_.empty()) err_ = RunTool({"ip", "link", "set", a_, "up"});
  }
  ~Veth() {
    // Deleting one end makes the kernel remove the other, even if that one has moved to another
    // namespace. The result is ignored because a destructor has nobody to report to.
    if (!a_.empty()) (void)RunTool({"ip", "link", "del", a_});
  }
  const std::string& error() const { return err_; }

 private:
  std::string a_;
  std::string err_;
};

// Shared ground for the tests that need the kernel. The suite enters one new network namespace,
// and its tests then share it, so each uses interface names of its own. Attach supplies a veth
// pair and a controller, which go away with the fixture object after each test.
class XdpNamespace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Every test runs on the main thread, so the namespace holds for all of them and for their children.
    if (::unshare(CLONE_NEWNET) != 0) {
      // The reason is stored rather than asserted here, so that SetUp can report it for each test.
      setupError_ = std::string("unshare(CLONE_NEWNET), the tests need root: ") + std::strerror(errno);
      return;
    }
    // Loopback starts down in a new namespace.
    setupError_ = RunTool({"ip", "link", "set", "lo", "up"});
  }
  // A fatal failure in SetUp makes gtest skip the test body, so without the namespace no test gets
  // to change interfaces of the host.
  void SetUp() override { ASSERT_EQ(setupError_, "") << "cannot prepare the network namespace"; }

  // A veth pair named `name`/`name`p with the program attached to `name`; `prepare` runs on the pair first.
  void Attach(const std::string& name, const std::vector<std::vector<std::string>>& prepare = {}) {
    // Linux limits interface names to 15 characters, and the peer's added letter leaves 14 for
    // `name`.
    veth_ = std::make_unique<Veth>(name, name + "p");
    ASSERT_EQ(veth_->error(), "");
    // These commands must come before New, because an MTU set on the peer influences which mode
    // the driver accepts at attach time.
    for (const auto& argv : prepare) ASSERT_EQ(RunTool(argv), "");
    auto ctl = New(XDPConfig{.Interface = name}, nullptr);
    ASSERT_TRUE(ctl.has_value()) << ctl.error().Message();
    ctl_ = std::move(*ctl);
  }

  static inline std::string setupError_;
  // Members are destroyed in reverse order of declaration, so veth_ has to stay above ctl_.
  std::unique_ptr<Veth> veth_;
  std::unique_ptr<Controller> ctl_;  // detached before the pair is deleted
};

TEST_F(XdpNamespace, LoadProgramWithDefaultsAttachesToEth0AndPassesEverything) {
  // Declared before the loader, so the interface still exists when the loader is destroyed.
  Veth eth0("eth0", "eth0peer");
  ASSERT_EQ(eth0.error(), "");
  LogSink logs;
  XDPLoader loader(logs.logger());
  // With no SetConfig call and an empty path, the interface, mode and program path all come from
  // the loader's defaults, which the log checks below pin down.
  auto st = loader.LoadProgram("");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(loader.Loaded());
  EXPECT_EQ(loader.Config().Interface, "eth0");

  auto start = logs.find("xdp_load_program");
  ASSERT_FALSE(start.is_null());
  EXPECT_EQ(start["level"], "info");
  EXPECT_EQ(start["interface"], "eth0");
  EXPECT_EQ(start["mode"], "native");
  EXPECT_EQ(start["program"], "/var/lib/kavren/xdp_acl.o");
  auto done = logs.find("xdp_loaded_successfully");
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["interface"], "eth0");
  EXPECT_EQ(done["mode"], "native");

  Controller* c = loader.controller();
  ASSERT_NE(c, nullptr);
  // The exact mode is left open here, because the driver may refuse native mode.
  EXPECT_NE(c->AttachedMode(), XDPMode::unspecified);
  auto meta = c->ReadMeta();
  ASSERT_TRUE(meta.has_value()) << meta.error().Message();
  // With no rules the default action is 1, pass; that is why the TCP, UDP and ICMP frames below
  // all get through.
  EXPECT_EQ(*meta, (Meta{.HasRules = 0, .DefaultAction = 1, .RuleCount = 0}));
  for (const Frame& f : {Frame{}, Frame{.protocol = 17, .dport = 53}, Frame{.protocol = 1, .l4Bytes = 8}}) {
    auto v = c->RunOnFrame(Build(f));
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(*v, Action::Pass);
  }

  // A given path is what is logged; the reload replaces the attachment rather than failing on a busy link.
  st = loader.LoadProgram("/opt/acl.o");
  // The test never creates /opt/acl.o, yet the load has to succeed.
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(loader.Config().ProgramPath, "/opt/acl.o");
  ASSERT_TRUE(loader.Unload().has_value());
  EXPECT_FALSE(loader.Loaded());
}

TEST_F(XdpNamespace, FailuresNameTheirStepAndAreLogged) {
  struct Case {
    const char* iface;
    const char* prefix;
  };
  for (const Case& c : {Case{"", "xdp acl interface is empty"}, Case{"nosuch0", "xdp acl interface lookup: "}}) {
    SCOPED_TRACE(c.iface);
    auto ctl = New(XDPConfig{.Interface = c.iface}, nullptr);
    ASSERT_FALSE(ctl.has_value());
    // rfind with position 0 can match only at the very start, so this is a starts-with test that
    // yields 0 or npos.
    EXPECT_EQ(ctl.error().Message().rfind(c.prefix, 0), 0u) << ctl.error().Message();
    // A wrong interface name must stay distinguishable from a kernel that cannot offer XDP, so the
    // sentinel error must not match.
    EXPECT_FALSE(Is(ctl.error(), ErrXDPUnavailable));
  }

  LogSink logs;
  XDPLoader loader(logs.logger());
  loader.SetConfig(XDPConfig{.Interface = "nosuch0", .Mode = XDPMode::generic});
  auto st = loader.LoadProgram("");
  ASSERT_FALSE(st.has_value());
  // The loader puts its own prefix before the cause in the returned error, while the log line
  // below carries the bare cause.
  EXPECT_EQ(st.error().Message().rfind("XDP load failed: xdp acl interface lookup: ", 0), 0u) << st.error().Message();
  EXPECT_FALSE(loader.Loaded());
  auto line = logs.find("xdp_load_failed");
  ASSERT_FALSE(line.is_null());
  EXPECT_EQ(line["level"], "error");
  EXPECT_EQ(line["interface"], "nosuch0");
  EXPECT_EQ(line["error"].get<std::string>().rfind("xdp acl interface lookup: ", 0), 0u);
  // If the line were missing, indexing the null JSON value would give another null, so the
  // comparison would fail instead of crashing.
  EXPECT_EQ(logs.find("xdp_load_program")["mode"], "generic");
}

// Drops every capability of the calling process (BPF needs CAP_BPF or CAP_SYS_ADMIN once unprivileged BPF is
// off); true on success.
bool DropAllCapabilities() {
  // Version 3 of this interface splits 64 capability bits over two 32-bit structures, hence the
  // array of two. Pid 0 means the caller, and zeroed data clears the effective, permitted and
  // inheritable sets.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

TEST_F(XdpNamespace, KernelRefusingBpfIsUnavailable) {
  // In a child (re-run of this binary, in its own namespace), so the capabilities of the other tests stay.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells which step went wrong: 2 when capabilities could not be dropped, 3 when
  // New succeeded anyway, 4 when the error is of another kind. Interface lo exists, so the lookup
  // passes and the failure comes from loading.
  EXPECT_EXIT(
      {
        if (!DropAllCapabilities()) std::_Exit(2);
        auto ctl = New(XDPConfig{.Interface = "lo"}, nullptr);
        if (ctl) std::_Exit(3);
        std::fprintf(stderr, "%s\n", ctl.error().Message().c_str());
        std::_Exit(Is(ctl.error(), ErrXDPUnavailable) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "^xdp acl load collection: xdp acl unavailable: operation not permitted");
}

TEST_F(XdpNamespace, SecondProgramOnOneInterfaceIsRefusedAndCloseDetaches) {
  ASSERT_NO_FATAL_FAILURE(Attach("xacl0"));
  // A plain New does not displace a program that is already attached; it fails at the attach step.
  auto second = New(XDPConfig{.Interface = "xacl0"}, nullptr);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message().rfind("xdp acl attach: ", 0), 0u) << second.error().Message();

  ASSERT_TRUE(ctl_->Close().has_value());
  EXPECT_TRUE(ctl_->Close().has_value());  // a second close is no error
  EXPECT_FALSE(ctl_->SetRules({}).has_value());
  // Succeeds while the closed controller object still exists, which shows that Close itself
  // detached the program. This local controller is destroyed before the fixture deletes the pair.
  auto third = New(XDPConfig{.Interface = "xacl0"}, nullptr);
  EXPECT_TRUE(third.has_value()) << third.error().Message();
}

TEST_F(XdpNamespace, DriverRefusingNativeModeGetsGenericMode) {
  // veth refuses native XDP for a program without multi-buffer support once the peer's MTU exceeds a page.
  ASSERT_NO_FATAL_FAILURE(Attach("xacl4", {{"ip", "link", "set", "xacl4p", "mtu", "9000"}}));
  // Attach asked for no particular mode, so this is the fallback at work, and the rule check below
  // shows that filtering works in generic mode too.
  EXPECT_EQ(ctl_->AttachedMode(), XDPMode::generic);
  const Rule ssh{.protocol = 6, .firstPort = 22, .lastPort = 22};
  ASSERT_TRUE(ctl_->SetRules(std::vector<Rule>{ssh}).has_value());
  EXPECT_EQ(*ctl_->RunOnFrame(Build(Frame{.dport = 80})), Action::Drop);

  // The loader's success line names the mode the kernel chose, not the configured native one.
  ASSERT_TRUE(ctl_->Close().has_value());
  // The fixture's controller had to be closed first, or the loader would find the interface taken.
  LogSink logs;
  XDPLoader loader(logs.logger());
  loader.SetConfig(XDPConfig{.Interface = "xacl4", .Mode = XDPMode::native});
  auto st = loader.LoadProgram("");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(logs.find("xdp_load_program")["mode"], "native");
  EXPECT_EQ(logs.find("xdp_loaded_successfully")["mode"], "generic");
  ASSERT_TRUE(loader.Unload().has_value());
}

struct DecisionCase {
  const char* name;
  std::vector<Rule> rules;
  // When empty, SetRules chooses: drop once there are rules, pass when the list is empty.
  std::optional<Action> defaultAction;
  Frame frame;
  Action want;
};

// Rules are tried in list order and the first match decides. Frames that are not IPv4, later
// fragments and malformed header lengths pass without reaching the rules.
std::vector<DecisionCase> DecisionCases() {
  const Rule ssh{.protocol = 6, .firstPort = 22, .lastPort = 22, .action = Action::Pass};
  const Rule anyTcp{.protocol = 6, .action = Action::Pass};
  // The ICMP frame keeps Build's default port 80 in its bytes, outside 5 to 6, so its pass shows
  // that ports are not compared for this protocol.
  const Rule icmpWithPorts{.protocol = 1, .firstPort = 5, .lastPort = 6, .action = Action::Pass};
  const Rule dropNet{.source = P("192.0.2.0/24"), .action = Action::Drop};
  // A /30 covers .0 to .3, so the table tries .3 as the last address inside and .4 as the first
  // outside.
  const Rule passDst{.destination = P("198.51.100.0/30"), .action = Action::Pass};
  const Rule udpRange{.protocol = 17, .firstPort = 1000, .lastPort = 2000, .action = Action::Pass};
  return {
      {"ssh rule: tcp 22 passes", {ssh}, {}, Frame{.dport = 22}, Action::Pass},
      {"ssh rule: tcp 80 is dropped by default", {ssh}, {}, Frame{.dport = 80}, Action::Drop},
      {"ssh rule: icmp is dropped", {ssh}, {}, Frame{.protocol = 1, .l4Bytes = 8}, Action::Drop},
      {"ssh rule: ipv6 passes", {ssh}, {}, Frame{.etherType = 0x86dd}, Action::Pass},
      {"ssh rule: arp passes", {ssh}, {}, Frame{.etherType = 0x0806}, Action::Pass},
      {"ports 0 match any tcp port", {anyTcp}, {}, Frame{.dport = 65535}, Action::Pass},
      {"ports ignored for icmp of the rule's protocol", {icmpWithPorts}, {}, Frame{.protocol = 1, .l4Bytes = 8},
       Action::Pass},
      {"udp range lower bound", {udpRange}, {}, Frame{.protocol = 17, .dport = 1000, .l4Bytes = 8}, Action::Pass},
      {"udp range upper bound", {udpRange}, {}, Frame{.protocol = 17, .dport = 2000, .l4Bytes = 8}, Action::Pass},
      {"udp above range", {udpRange}, {}, Frame{.protocol = 17, .dport = 2001, .l4Bytes = 8}, Action::Drop},
      {"udp range does not match tcp", {udpRange}, {}, Frame{.dport = 1500}, Action::Drop},
      {"source network drop wins before a later pass", {dropNet, anyTcp}, {}, Frame{.dport = 22}, Action::Drop},
      {"other source reaches the later pass", {dropNet, anyTcp}, {}, Frame{.src = {203, 0, 113, 9}}, Action::Pass},
      {"destination network", {passDst}, {}, Frame{.dst = {198, 51, 100, 3}}, Action::Pass},
      {"destination outside network", {passDst}, {}, Frame{.dst = {198, 51, 100, 4}}, Action::Drop},
      {"explicit default pass with a drop rule", {dropNet}, Action::Pass, Frame{.src = {203, 0, 113, 9}},
       Action::Pass},
      {"explicit default drop with no rules", {}, Action::Drop, Frame{}, Action::Drop},
      // A first fragment that holds the ports but not the whole header is judged by its port; one too short
      // for the ports gets the default, so a tiny first fragment cannot carry a port past the rules.
      {"tiny first fragment: port 80 dropped", {ssh}, {}, Frame{.dport = 80, .moreFragments = true, .l4Bytes = 8},
       Action::Drop},
      {"tiny first fragment: port 22 passes", {ssh}, {}, Frame{.dport = 22, .moreFragments = true, .l4Bytes = 8},
       Action::Pass},
      {"short tcp header: port 80 dropped", {ssh}, {}, Frame{.dport = 80, .l4Bytes = 10}, Action::Drop},
      {"tcp too short for ports: default drop", {anyTcp}, {}, Frame{.moreFragments = true, .l4Bytes = 3},
       Action::Drop},
      {"udp too short for ports: default pass", {dropNet}, Action::Pass,
       Frame{.protocol = 17, .src = {203, 0, 113, 9}, .l4Bytes = 2}, Action::Pass},
      {"no rules: a short header passes", {}, {}, Frame{.l4Bytes = 2}, Action::Pass},
      {"header length below 20 passes", {ssh}, {}, Frame{.ihl = 4, .dport = 80}, Action::Pass},
      {"ip options are skipped to reach the port", {ssh}, {}, Frame{.ihl = 6, .dport = 22}, Action::Pass},
      {"non-first fragment passes", {ssh}, {}, Frame{.dport = 80, .fragOffset = 185}, Action::Pass},
  };
}

TEST_F(XdpNamespace, PacketDecisions) {
  ASSERT_NO_FATAL_FAILURE(Attach("xacl1"));
  Controller& c = *ctl_;
  for (const auto& tc : DecisionCases()) {
    SCOPED_TRACE(tc.name);
    // Each call replaces the whole list and the default, so one attachment serves all cases with
    // nothing left over from the previous one.
    auto st = c.SetRules(tc.rules, tc.defaultAction);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto got = c.RunOnFrame(Build(tc.frame));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, tc.want);
  }

  // The allow-list meta once rules exist; an empty list goes back to passing everything.
  const Rule ssh{.protocol = 6, .firstPort = 22, .lastPort = 22};
  ASSERT_TRUE(c.SetRules(std::vector<Rule>{ssh}).has_value());
  // One pass rule without an explicit default turns the filter into an allow list: the default
  // action becomes 0, drop.
  EXPECT_EQ(*c.ReadMeta(), (Meta{.HasRules = 1, .DefaultAction = 0, .RuleCount = 1}));
  ASSERT_TRUE(c.SetRules({}).has_value());
  EXPECT_EQ(*c.ReadMeta(), (Meta{.HasRules = 0, .DefaultAction = 1, .RuleCount = 0}));
}

TEST_F(XdpNamespace, RefusedRuleListsLeaveTheFilterUnchanged) {
  ASSERT_NO_FATAL_FAILURE(Attach("xacl2"));
  Controller& c = *ctl_;
  const Rule ssh{.protocol = 6, .firstPort = 22, .lastPort = 22};
  ASSERT_TRUE(c.SetRules(std::vector<Rule>{ssh}).has_value());

  std::vector<Rule> tooMany(kMaxRules + 1, ssh);
  // The first rule is valid and the second is refused. If entries were written before the whole
  // list was checked, port 80 would replace ssh in entry 0, and the two frame checks below would
  // swap results.
  std::vector<Rule> badSecond{Rule{.protocol = 6, .firstPort = 80, .lastPort = 80},
                              Rule{.source = P("2001:db8::/32")}};
  for (const auto* rules : {&tooMany, &badSecond}) {
    auto st = c.SetRules(*rules);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(*c.ReadMeta(), (Meta{.HasRules = 1, .DefaultAction = 0, .RuleCount = 1}));
    // Entry 0 still holds the ssh rule: port 80 stays dropped.
    EXPECT_EQ(*c.RunOnFrame(Build(Frame{.dport = 80})), Action::Drop);
    EXPECT_EQ(*c.RunOnFrame(Build(Frame{.dport = 22})), Action::Pass);
  }
  // The limit is inclusive: exactly kMaxRules rules are accepted, one more is not.
  EXPECT_TRUE(c.SetRules(std::vector<Rule>(kMaxRules, ssh)).has_value());
  EXPECT_EQ(c.ReadMeta()->RuleCount, kMaxRules);
  EXPECT_EQ(*c.RunOnFrame(Build(Frame{.dport = 80})), Action::Drop);  // all 1024 rules examined, none matched
}

// ---- UDP probes across a veth pair ----

// A peer in a second namespace (its own `unshare -n`, pinned to one CPU so its datagrams keep their order)
// that sends one UDP datagram per port it is given on standard input.
constexpr const char* kPeerScript = R"(
import os, socket, subprocess, sys
print("pid", os.getpid(), flush=True)
sys.stdin.readline()
for args in (["link", "set", "lo", "up"], ["addr", "add", "10.77.0.2/24", "dev", "xacl3p"],
             ["link", "set", "xacl3p", "up"]):
    subprocess.run(["ip", *args], check=True)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.77.0.2", 0))
print("ready", flush=True)
for line in sys.stdin:
    s.sendto(b"probe", ("10.77.0.1", int(line)))
    print("sent", flush=True)
)";

// Bounds the wait for a line from the peer and for a marker datagram.
constexpr auto kWait = std::chrono::seconds(10);

// Drives the script over its standard input and output. The exchange is strict: the peer prints
// its pid, waits for one line, configures its link and prints ready, then answers each port number
// with sent. Each request must therefore be paired with one ReadLine.
class Peer {
 public:
  static base::Result<Peer> Start() {
    // unshare without a fork replaces itself with python3, so the pid the script prints belongs to
    // a process inside the new namespace.
    auto cmd = base::StartCommand({"taskset", "-c", "0", "unshare", "-n", "python3", "-c", kPeerScript});
    if (!cmd) return base::Fail(cmd.error());
    Peer p(std::move(*cmd));
    return p;
  }
  // The next line of the peer's output, waiting at most kWait.
  base::Result<std::string> ReadLine() {
    // The deadline is fixed once per call, so output arriving in pieces cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + kavren::testing::Scaled(kWait);
    while (true) {
      // One read may bring in several lines. The rest stays in buf_ for the next call, so the
      // buffer is searched before polling.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Fail("peer: no line in time");
      pollfd pfd{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
      // give up.
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      // Zero is end of file, meaning the peer closed its output; a read error is reported the same
      // way.
      if (n <= 0) return base::Fail("peer: exited early");
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  bool Write(const std::string& line) {
    return ::write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  ~Peer() {
    // Closing its standard input ends the script's read loop, so the peer finishes by itself.
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  // The source's descriptors become -1, so its destructor does not close the pipes that the new
  // object now owns.
  Peer(Peer&& o) noexcept
      : cmd_(std::move(o.cmd_)),
        in_(std::exchange(o.in_, -1)),
        out_(std::exchange(o.out_, -1)),
        buf_(std::move(o.buf_)) {}

 private:
  explicit Peer(base::RunningCommand cmd) : cmd_(std::move(cmd)), in_(cmd_.TakeStdin()), out_(cmd_.TakeStdout()) {}
  // Must stay declared before in_ and out_: members are initialized in declaration order, and both
  // descriptors are taken from cmd_.
  base::RunningCommand cmd_;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

class UdpReceiver {
 public:
  explicit UdpReceiver(uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "10.77.0.1", &a.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~UdpReceiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Counts every datagram that arrives within timeoutMs (0: only those already queued).
  int Drain(int timeoutMs) {
    int n = 0;
    char buf[64];
    pollfd pfd{fd_, POLLIN, 0};
    // timeoutMs applies to the first datagram alone. After it the poll does not wait, so the count
    // is returned as soon as the queue is empty.
    while (::poll(&pfd, 1, n == 0 ? timeoutMs : 0) > 0) {
      // Linux can report a datagram as readable and then discard it, for example on a bad
      // checksum; MSG_DONTWAIT keeps that from blocking the test.
      if (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) < 0) break;
      ++n;
    }
    return n;
  }

 private:
  int fd_;
  bool ok_ = false;
};

TEST_F(XdpNamespace, UdpProbesAcrossVethFollowRulesDefaultAndDetach) {
  ASSERT_NO_FATAL_FAILURE(Attach("xacl3", {{"ip", "addr", "add", "10.77.0.1/24", "dev", "xacl3"}}));
  Controller& c = *ctl_;

  auto peer = Peer::Start();
  ASSERT_TRUE(peer.has_value()) << peer.error().Message();
  auto pidLine = peer->ReadLine();
  ASSERT_TRUE(pidLine.has_value()) << pidLine.error().Message();
  ASSERT_EQ(pidLine->rfind("pid ", 0), 0u) << *pidLine;
  // The far end must move before "go" is sent, since the script then configures xacl3p by name in
  // its own namespace. substr(4) cuts off "pid ".
  ASSERT_EQ(RunTool({"ip", "link", "set", "xacl3p", "netns", pidLine->substr(4)}), "");
  ASSERT_TRUE(peer->Write("go\n"));
  auto ready = peer->ReadLine();
  ASSERT_TRUE(ready.has_value() && *ready == "ready") << (ready ? *ready : ready.error().Message());

  constexpr uint16_t kMarker = 40001, kBlocked = 40002, kOther = 40003;
  UdpReceiver marker(kMarker), blocked(kBlocked), other(kOther);
  ASSERT_TRUE(marker.ok() && blocked.ok() && other.ok());

  // Sends a probe to `port` and then one to the marker port, which every stage passes: once the marker is
  // in, the probe (sent first, on the same CPU and queue) has been judged.
  auto probe = [&](uint16_t port, UdpReceiver& rx) -> int {
    // Failures return -1, which equals no expected count, so a broken peer or a lost marker cannot
    // pass for a dropped probe, which is 0.
    if (!peer->Write(std::to_string(port) + "\n") || !peer->ReadLine()) return -1;
    if (!peer->Write(std::to_string(kMarker) + "\n") || !peer->ReadLine()) return -1;
    if (marker.Drain(static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) return -1;
    // No wait is needed: the marker has arrived, so a probe that passed is already queued.
    return rx.Drain(0);
  };

  EXPECT_EQ(probe(kBlocked, blocked), 1) << "no rules: everything passes";

  // This rule belongs in both lists below. Without it the allow-list stage would drop the marker,
  // and probe would return -1.
  const Rule passMarker{.protocol = 17, .firstPort = kMarker, .lastPort = kMarker, .action = Action::Pass};
  const Rule dropBlocked{.protocol = 17, .firstPort = kBlocked, .lastPort = kBlocked, .action = Action::Drop};
  // Port 40003 matches neither rule, so the explicit default decides it.
  ASSERT_TRUE(c.SetRules(std::vector<Rule>{passMarker, dropBlocked}, Action::Pass).has_value());
  EXPECT_EQ(probe(kBlocked, blocked), 0) << "dropped by its rule";
  EXPECT_EQ(probe(kOther, other), 1) << "passed by the default action";

  // No default is given this time, so port 40003 meets drop. ARP is not IPv4 and still passes, so
  // the peer can go on resolving the address.
  ASSERT_TRUE(c.SetRules(std::vector<Rule>{passMarker}).has_value());
  EXPECT_EQ(probe(kOther, other), 0) << "dropped by the allow-list default";

  ASSERT_TRUE(c.Close().has_value());
  EXPECT_EQ(probe(kOther, other), 1) << "detached: traffic restored";
  // The port that had its own drop rule gets through as well, so no part of the filter remains
  // after Close.
  EXPECT_EQ(probe(kBlocked, blocked), 1);
}

}  // namespace
}  // namespace kavren::transport::xdpacl
