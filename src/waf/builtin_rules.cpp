// Placeholder: two rows of the built-in table until the full table replaces this file.
#include "waf/builtin_rules.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <re2/re2.h>

#include "waf/condition.h"
#include "waf/engine.h"

namespace kavren::waf {

namespace {

std::shared_ptr<const re2::RE2> compileFixed(std::string_view pattern) {
  auto re = compilePattern(pattern);
  if (!re->ok()) {
    std::fprintf(stderr, "waf: built-in pattern does not compile: %s\n", re->error().c_str());
    std::abort();
  }
  return re;
}

}  // namespace

void initDefaultRules(Engine& engine) {
  engine.addRule(Rule{
      .ID = "kavren.sqli.union_select",
      .Name = "SQLi-UNION",
      .Category = "sqli",
      .Description = "UNION SELECT, the classic way to append a query of one's own to the application's.",
      .Severity = 9,
      .Pattern = compileFixed(R"re((?i)union(?:\s|/\*.*?\*/)+(?:all(?:\s|/\*.*?\*/)+)?select)re"),
      .Fields = {"body", "query"},
  });
  engine.addRule(Rule{
      .ID = "kavren.lfi.path_traversal",
      .Name = "LFI-Traversal",
      .Category = "lfi",
      .Description = "Two or more parent-directory steps in a row, reaching outside the served tree.",
      .Severity = 8,
      .Pattern = compileFixed(R"re((?i)(?:\.\.[/\\]){2,})re"),
      .Fields = {"url", "query", "body"},
  });
}

const Rule& bolaSyntheticRule() {
  static const Rule rule{
      .ID = "kavren.auth.bola_cross_tenant",
      .Name = "BOLA-CrossTenant",
      .Category = "auth",
      .Description = "A request of one tenant touched an object id first seen from another tenant. The detector "
                     "alerts and never blocks; the row exists so that block and audit records can name it.",
      .Severity = 8,
      .Action = "log",
      .Fields = {"url", "headers"},
  };
  return rule;
}

const Rule& mgmtVhostAllowlistRule() {
  static const Rule rule{
      .ID = "kavren.auth.mgmt_vhost_allowlist",
      .Name = "MgmtVHostAllowlist",
      .Category = "auth",
      .Description = "A request to a host with an IP allowlist (as a rule the management host) from a source "
                     "outside that list.",
      .Severity = 7,
      .Action = "block",
      .Fields = {"headers"},
  };
  return rule;
}

}  // namespace kavren::waf
