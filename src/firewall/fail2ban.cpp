#include "firewall/fail2ban.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/strings.h"
#include "firewall/nftables.h"
#include "server/logger.h"

namespace kavren::firewall {

namespace {

constexpr char kDefaultConfigDir[] = "/etc/fail2ban";
constexpr char kWAFIgnore[] =
    "127.0.0.1/8 ::1 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 100.64.0.0/10 169.254.0.0/16 fc00::/7 fe80::/10";
constexpr char kHeaderTail[] = "# Generated automatically - DO NOT EDIT MANUALLY\n\n";
// One " key=value" field of a security event: escaped keys and values hold no blank and no "=".
constexpr char kField[] = "(?: [^ =]+=[^ =]*)*";
// A permanent ban: as long as nft allows, for an element without a time-out takes the set's 24 h default.
constexpr char kPermanentTimeout[] = "3650d";

std::string JournalMatch(std::string_view service) {
  return fmt::format("_SYSTEMD_UNIT=kavren-{0}.service + SYSLOG_IDENTIFIER=kavren-{0}", service);
}

JailConfig JournalJail(std::string name, std::string port, std::string filter, std::string_view service, int maxRetry,
                       int findTime, int banTime, std::string ignore = {}) {
  JailConfig j;
  j.Name = std::move(name);
  j.Port = std::move(port);
  j.Filter = std::move(filter);
  j.Backend = "systemd";
  j.JournalMatch = JournalMatch(service);
  j.MaxRetry = maxRetry;
  j.FindTime = findTime;
  j.BanTime = banTime;
  j.Action = kBanAction;
  j.IgnoreIP = std::move(ignore);
  return j;
}

// Creates or truncates path and writes data whole; mode 0644 when created.
base::Status WriteWhole(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", path, std::generic_category().message(errno)));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::Errorf("write {}: {}", path, std::generic_category().message(err)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Fail(base::Errorf("close {}: {}", path, std::generic_category().message(errno)));
  return base::Ok();
}

base::Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::Errorf("mkdir {}: {}", dir, ec.message()));
  ::chmod(dir.c_str(), 0755);
  return base::Ok();
}

std::string JoinIgnore(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return fmt::format("{} {}", a, b);
}

// A text inserted into a file must stay on its line: a line break would add options of its own.
bool OneLine(std::string_view v) { return v.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

std::string SecurityEventRegex(std::string_view event, std::string_view component,
                               const std::vector<std::string>& requiredFields) {
  std::string re = fmt::format("\"msg\":\"security_event event={} ip=<ADDR>{}", event, kField);
  for (const auto& f : requiredFields) re += fmt::format(" {}{}", f, kField);
  re += fmt::format(" component={}\"", component);
  return re;
}

std::vector<JailConfig> DefaultJails() {
  std::vector<JailConfig> j;
  j.push_back(JournalJail("kavren-relay-flood", "443,udp", "kavren-relay-flood", "relay", 50, 10, 600));
  j.push_back(JournalJail("kavren-relay-unauth", "443,udp", "kavren-relay-unauth", "relay", 5, 600, 3600));
  j.push_back(JournalJail("kavren-agent-quic", "443,udp", "kavren-agent-quic", "agent", 30, 10, 600));
  j.push_back(JournalJail("kavren-agent-peer", "all", "kavren-agent-peer", "agent", 3, 3600, 3600));
  j.push_back(JournalJail("kavren-ingress-auth", "http,https", "kavren-ingress-auth", "ingress", 5, 600, 600));
  j.push_back(JournalJail("kavren-ingress-ratelimit", "http,https", "kavren-ingress-ratelimit", "ingress", 10, 60, 3600));
  j.push_back(JournalJail("kavren-dashboard-login", "http,https", "kavren-dashboard-login", "dashboard", 5, 900, 600));
  j.push_back(
      JournalJail("kavren-coordinator-enroll", "https", "kavren-coordinator-enroll", "coordinator", 3, 3600, 3600));
  j.push_back(JournalJail("kavren-coordinator-api", "https", "kavren-coordinator-api", "coordinator", 100, 60, 600));
  j.push_back(JournalJail("kavren-coordinator-waf", "http,https", "kavren-waf", "coordinator", 1, 600, 86400, kWAFIgnore));
  j.push_back(JournalJail("kavren-dashboard-waf", "http,https", "kavren-waf", "dashboard", 1, 600, 86400, kWAFIgnore));
  j.push_back(JournalJail("kavren-ingress-waf", "http,https", "kavren-waf", "ingress", 1, 600, 86400, kWAFIgnore));
  JailConfig recidive;
  recidive.Name = "kavren-recidive";
  recidive.Port = "all";
  recidive.Filter = "kavren-recidive";
  recidive.LogPath = "/var/log/fail2ban.log";
  recidive.MaxRetry = 4;
  recidive.FindTime = 30 * 24 * 3600;
  recidive.BanTime = -1;
  recidive.Action = kBanAction;
  j.push_back(std::move(recidive));
  return j;
}

std::vector<FilterConfig> DefaultFilters() {
  auto ev = [](std::string_view event, std::string_view component) { return SecurityEventRegex(event, component); };
  return {
      {"kavren-relay-flood", {ev("connection_flood", "relay")}, {}},
      {"kavren-relay-unauth", {ev("auth_failure", "relay")}, {}},
      {"kavren-agent-quic", {ev("connection_flood", "agent")}, {}},
      {"kavren-agent-peer", {ev("peer_unauthorized", "agent"), ev("peer_blocked", "agent")}, {}},
      {"kavren-ingress-auth", {ev("auth_failure", "ingress"), ev("login_failure", "ingress")}, {}},
      {"kavren-ingress-ratelimit", {ev("rate_limit", "ingress")}, {}},
      {"kavren-dashboard-login", {ev("login_failure", "dashboard")}, {}},
      {"kavren-coordinator-enroll", {ev("enrollment_abuse", "coordinator")}, {}},
      {"kavren-coordinator-api", {ev("api_abuse", "coordinator")}, {}},
      // Only lines whose ban the node itself accepted (host_ban=true): a protected client is never banned.
      {"kavren-waf",
       {SecurityEventRegex("waf_block", "waf", {"host_ban=true"}),
        SecurityEventRegex("waf_pressure_block", "waf", {"host_ban=true"})},
       {}},
      {"kavren-recidive", {"\\[.*\\] Ban <HOST>"}, {}},
  };
}

std::vector<ActionConfig> DefaultActions() {
  // bantime below 0 is permanent; below one second nft would read "0s" as the set's 24 h default.
  ActionConfig a;
  a.Name = kBanAction;
  a.NftAdd = fmt::format(
      "b=<bantime>; b=${{b%%.*}}; if [ \"$b\" -lt 0 ]; then t={}; elif [ \"$b\" -lt 1 ]; then t=1s; else t=\"$b\"s; "
      "fi; nft add element inet kavren <kavren_set> {{ <ip> timeout $t }}",
      kPermanentTimeout);
  // An element that already expired is no failure of the unban.
  a.NftDel = "nft delete element inet kavren <kavren_set> { <ip> } 2>/dev/null || true";
  a.Set4 = kBanSet4;
  a.Set6 = kBanSet6;
  return {a};
}

std::string fail2banOption(std::string_view name, const std::vector<std::string>& values) {
  std::string n(base::TrimSpace(name));
  if (n.empty()) return {};
  if (values.empty()) return n + " =\n";
  std::string out = fmt::format("{} = {}\n", n, values[0]);
  const std::string pad(n.size() + 3, ' ');
  for (size_t i = 1; i < values.size(); ++i) out += pad + values[i] + "\n";
  return out;
}

std::string RenderJail(const JailConfig& j) {
  std::string s = "# Kavren Fail2ban Jail Configuration\n";
  s += kHeaderTail;
  s += fmt::format("[{}]\n", j.Name);
  s += fmt::format("enabled = {}\n", j.Enabled ? "true" : "false");
  s += fmt::format("port = {}\n", j.Port);
  s += fmt::format("filter = {}\n", j.Filter);
  if (!j.Backend.empty()) s += fmt::format("backend = {}\n", j.Backend);
  if (!j.LogPath.empty()) s += fmt::format("logpath = {}\n", j.LogPath);
  if (!j.JournalMatch.empty()) s += fmt::format("journalmatch = {}\n", j.JournalMatch);
  s += fmt::format("maxretry = {}\n", j.MaxRetry);
  s += fmt::format("findtime = {}\n", j.FindTime);
  s += fmt::format("bantime = {}\n", j.BanTime > 0 ? j.BanTime : -1);
  if (!j.IgnoreIP.empty()) s += fmt::format("ignoreip = {}\n", j.IgnoreIP);
  s += fmt::format("action = {}\n", j.Action);
  return s;
}

std::string RenderFilter(const FilterConfig& f) {
  std::string s = "# Kavren Fail2ban Filter Configuration\n";
  s += kHeaderTail;
  s += "[Definition]\n";
  s += fail2banOption("failregex", f.FailRegex);
  s += fail2banOption("ignoreregex", f.IgnoreRegex);
  return s;
}

std::string RenderAction(const ActionConfig& a) {
  std::string s = "# Kavren Fail2ban Action Configuration\n";
  s += kHeaderTail;
  s += "[Definition]\n";
  s += "actionstart = \n";
  s += "actionstop = \n";
  s += "actioncheck = \n";
  s += fmt::format("actionban = {}\n", a.NftAdd);
  s += fmt::format("actionunban = {}\n", a.NftDel);
  s += "\n[Init]\n";
  s += fmt::format("kavren_set = {}\n", a.Set4);
  // fail2ban takes the tags of this section for IPv6 tickets.
  s += "\n[Init?family=inet6]\n";
  s += fmt::format("kavren_set = {}\n", a.Set6);
  return s;
}

Fail2banGenerator::Fail2banGenerator(std::shared_ptr<server::Logger> logger)
    : logger_(std::move(logger)), runner_(NewRealCommandRunner()) {
  SetConfigDir(kDefaultConfigDir);
}

std::shared_ptr<Fail2banGenerator> NewFail2banGenerator(std::shared_ptr<server::Logger> logger) {
  return std::make_shared<Fail2banGenerator>(std::move(logger));
}

void Fail2banGenerator::SetConfigDir(std::string dir) {
  configDir_ = std::move(dir);
  jailDir_ = configDir_ + "/jail.d";
  filterDir_ = configDir_ + "/filter.d";
  actionDir_ = configDir_ + "/action.d";
}

void Fail2banGenerator::LoadDefaults() {
  jails_ = DefaultJails();
  filters_ = DefaultFilters();
  actions_ = DefaultActions();
}

base::Result<std::map<std::string, std::string>> Fail2banGenerator::GenerateJails() const {
  std::string extra;
  for (const auto& n : neverBan_) {
    std::string_view t = base::TrimSpace(n);
    // One blank-separated list: an entry with a blank or a line break would change its meaning.
    if (t.empty() || t.find_first_of(" \t\r\n") != std::string_view::npos) {
      return base::Fail(base::Errorf("failed to execute jail template for ignoreip: invalid network {:?}", n));
    }
    extra = JoinIgnore(extra, t);
  }
  std::map<std::string, std::string> out;
  for (JailConfig j : jails_) {
    for (const auto* v : {&j.Name, &j.Port, &j.Filter, &j.LogPath, &j.Backend, &j.JournalMatch, &j.Action, &j.IgnoreIP}) {
      if (!OneLine(*v)) return base::Fail(base::Errorf("failed to execute jail template for {}: line break in a value", j.Name));
    }
    // Loopback and the never-ban networks on every jail, whatever it lists itself.
    std::string ignore = j.IgnoreIP;
    for (std::string_view must : base::Split(kLoopbackIgnore, " ")) {
      if (ignore.find(must) == std::string::npos) ignore = JoinIgnore(ignore, must);
    }
    j.IgnoreIP = JoinIgnore(ignore, extra);
    out[j.Name] = RenderJail(j);
  }
  return out;
}

base::Result<std::map<std::string, std::string>> Fail2banGenerator::GenerateFilters() const {
  std::map<std::string, std::string> out;
  for (const auto& f : filters_) {
    for (const auto& list : {&f.FailRegex, &f.IgnoreRegex}) {
      for (const auto& v : *list) {
        if (!OneLine(v)) return base::Fail(base::Errorf("failed to execute filter template for {}: line break in a value", f.Name));
      }
    }
    out[f.Name] = RenderFilter(f);
  }
  return out;
}

base::Result<std::map<std::string, std::string>> Fail2banGenerator::GenerateActions() const {
  std::map<std::string, std::string> out;
  for (const auto& a : actions_) {
    for (const auto* v : {&a.Name, &a.NftAdd, &a.NftDel, &a.Set4, &a.Set6}) {
      if (!OneLine(*v)) return base::Fail(base::Errorf("failed to execute action template for {}: line break in a value", a.Name));
    }
    out[a.Name] = RenderAction(a);
  }
  return out;
}

base::Status Fail2banGenerator::Deploy(const base::ContextPtr& ctx) {
  auto jails = GenerateJails();
  if (!jails) return base::Fail(jails.error().Wrap("failed to generate jails: "));
  auto filters = GenerateFilters();
  if (!filters) return base::Fail(filters.error().Wrap("failed to generate filters: "));
  auto actions = GenerateActions();
  if (!actions) return base::Fail(actions.error().Wrap("failed to generate actions: "));
  // Entry names become file names: none may leave its directory.
  for (const auto* m : {&*jails, &*filters, &*actions}) {
    for (const auto& [name, text] : *m) {
      if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return base::Fail(base::Errorf("failed to generate configuration: invalid name {:?}", name));
      }
    }
  }
  for (const auto* dir : {&jailDir_, &filterDir_, &actionDir_}) {
    if (auto st = MakeDirs(*dir); !st) return base::Fail(st.error().Wrap(fmt::format("failed to create directory {}: ", *dir)));
  }
  struct Kind {
    const std::map<std::string, std::string>& files;
    const std::string& dir;
    const char* what;
    const char* event;
  };
  const Kind kinds[] = {{*jails, jailDir_, "jail", "fail2ban_jail_written"},
                        {*filters, filterDir_, "filter", "fail2ban_filter_written"},
                        {*actions, actionDir_, "action", "fail2ban_action_written"}};
  for (const Kind& k : kinds) {
    for (const auto& [name, text] : k.files) {
      const std::string path = k.dir + "/" + name + ".conf";
      if (auto st = WriteWhole(path, text); !st) {
        return base::Fail(st.error().Wrap(fmt::format("failed to write {} file {}: ", k.what, path)));
      }
      if (logger_) logger_->Info(k.event, {{k.what, name}, {"path", path}});
    }
  }
  if (auto st = reloadFail2ban(ctx); !st) return base::Fail(st.error().Wrap("failed to reload fail2ban: "));
  if (logger_) {
    logger_->Info("fail2ban_deploy_complete",
                  {{"jails", jails->size()}, {"filters", filters->size()}, {"actions", actions->size()}});
  }
  return base::Ok();
}

std::vector<std::string> Fail2banGenerator::clientArgs(std::string_view command) const {
  std::vector<std::string> args;
  if (configDir_ != kDefaultConfigDir) {
    args.push_back("-c");
    args.push_back(configDir_);
  }
  args.emplace_back(command);
  return args;
}

base::Status Fail2banGenerator::reloadFail2ban(const base::ContextPtr& ctx) {
  auto check = runner_->Run(ctx, "fail2ban-client", std::nullopt, clientArgs("-d"));
  if (check.err) {
    return base::Fail(check.err->Wrap(fmt::format("fail2ban configuration validation failed: {}: ", check.stderrText)));
  }
  auto reload = runner_->Run(ctx, "fail2ban-client", std::nullopt, clientArgs("reload"));
  if (!reload.err) return base::Ok();
  const std::string& e = reload.stderrText;
  // fail2ban 1.0 says "Could not find server" when its daemon is down; older ones "not running" or
  // "Failed to access socket path".
  if (e.find("not running") != std::string::npos || e.find("Failed to access") != std::string::npos ||
      e.find("Could not find server") != std::string::npos) {
    auto restart = runner_->Run(ctx, "systemctl", std::nullopt, {"restart", "fail2ban"});
    if (!restart.err) return base::Ok();
    return base::Fail(restart.err->WithMessage(
        fmt::format("failed to start fail2ban: {} (reload error: {})", restart.err->Message(), e)));
  }
  return base::Fail(reload.err->Wrap(e + ": "));
}

}  // namespace kavren::firewall
