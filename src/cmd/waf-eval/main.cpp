// waf-eval [-v] [corpus.jsonl ...]: runs every request of a labelled corpus (corpus.h; standard input when no
// file is named, or for "-") through one engine holding the built-in rules, the body captured and
// redacted as for live traffic, and prints per class the requests, how many a rule decided (block or
// challenge), how many only a "log" rule matched, and the detection rate (attacks) or false-positive rate
// (benign); the attacks also per vector. -v adds, per rule, the attacks and benign requests it decided, then
// one tab-separated line per missed attack ("miss") and per benign request a rule decided ("fp") or only
// logged ("logged"), naming the rule.
//
// No request may change another's answer: the only state an engine carries from one request to the next is
// the BOLA detector's memory of object owners, so the one engine used for all of them has none (a fresh engine
// per request gave the same answers, its BOLA check never seeing a second access, but compiled the rule list's
// pattern sets once per request: minutes for the bench corpus). Exit status 2 for a usage error or a corpus line that does not read; the message names the
// file and line.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/core.h>

#include "base/json.h"
#include "cmd/waf-eval/corpus.h"
#include "net/http/http.h"
#include "waf/engine.h"

namespace {

namespace asio = boost::asio;
namespace http = kavren::net::http;
namespace waf = kavren::waf;
using kavren::wafeval::CorpusRecord;

constexpr std::string_view kClientIP = "203.0.113.10";
constexpr std::size_t kSummaryBytes = 160;

enum class Verdict { kPassed, kDecided, kLogged };

struct Counts {
  uint64_t requests = 0;
  uint64_t decided = 0;
  uint64_t logged = 0;
  void Add(Verdict v) {
    ++requests;
    if (v == Verdict::kDecided) ++decided;
    if (v == Verdict::kLogged) ++logged;
  }
};

struct RuleCounts {
  std::string name;
  uint64_t attacks = 0;       // attacks the rule decided or (alone) logged
  uint64_t benignDecided = 0;
  uint64_t benignLogged = 0;
};

struct Tally {
  std::map<std::string, Counts> attackClasses, benignClasses, vectors;
  Counts attacks, benign;
  std::map<std::string, RuleCounts> rules;
  std::vector<std::string> listed;  // the -v lines, in corpus order
};

asio::awaitable<void> InspectInto(waf::Engine& engine, http::Request& r, std::optional<waf::MatchResult>& out) {
  out = co_await engine.Inspect(r, kClientIP);
}

// The built-in list without BOLA detection (see the top of this file).
waf::Engine& EvalEngine() {
  static waf::Engine* const engine = [] {
    auto* e = new waf::Engine();
    e->UpdateRules(waf::BaselineRules());
    return e;
  }();
  return *engine;
}

waf::MatchResult Inspect(const CorpusRecord& record) {
  asio::io_context io;  // outlives the request: the replacement body may hold the capture's timer
  http::Request r = kavren::wafeval::BuildRequest(record);
  std::optional<waf::MatchResult> result;
  asio::co_spawn(io, InspectInto(EvalEngine(), r, result), asio::detached);
  io.run();
  return result ? std::move(*result) : waf::MatchResult{};
}

Verdict VerdictOf(const waf::MatchResult& m) {
  if (!m.Matched) return Verdict::kPassed;
  if (m.Rule.Action == "log") return Verdict::kLogged;
  if (m.Rule.Action == "skip") return Verdict::kPassed;  // a rule that lets the request through unchecked
  return Verdict::kDecided;
}

// At most n bytes of s, not cutting a UTF-8 sequence in two.
std::string_view Prefix(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The request line (with the header fields when the payload sits in one) and the start of the body, as one
// JSON string, for the -v lines.
std::string Summary(const CorpusRecord& r) {
  std::string s = r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query);
  if (r.vector == "header") {
    for (const auto& [name, value] : r.headers) s += " [" + name + ": " + value + "]";
  }
  if (!r.body.empty()) s += " body=" + std::string(Prefix(r.body, kSummaryBytes));
  return kavren::base::json::Quote(Prefix(s, 2 * kSummaryBytes));
}

void Count(Tally& t, const CorpusRecord& r, const waf::MatchResult& m) {
  const Verdict v = VerdictOf(m);
  const std::string vector = r.vector.empty() ? "-" : r.vector;
  const std::string id = r.id.empty() ? "-" : r.id;
  RuleCounts* rule = nullptr;
  if (m.Matched) {
    rule = &t.rules[m.Rule.ID.empty() ? m.Rule.Name : m.Rule.ID];
    rule->name = m.Rule.Name;
  }
  if (r.attack) {
    t.attacks.Add(v);
    t.attackClasses[r.cls].Add(v);
    if (!r.vector.empty()) t.vectors[r.vector].Add(v);
    if (rule && v != Verdict::kPassed) ++rule->attacks;  // a "skip" match let it through
    if (v != Verdict::kDecided) {
      t.listed.push_back(fmt::format("miss\t{}\t{}\t{}\t{}\t{}", r.cls, vector, id,
                                     v == Verdict::kLogged ? "logged:" + m.Rule.ID : "-", Summary(r)));
    }
    return;
  }
  t.benign.Add(v);
  t.benignClasses[r.cls].Add(v);
  if (v == Verdict::kDecided) {
    ++rule->benignDecided;
    t.listed.push_back(fmt::format("fp\t{}\t{}\t{}\t{}\t{}", r.cls, vector, id, m.Rule.ID, Summary(r)));
  } else if (v == Verdict::kLogged) {
    ++rule->benignLogged;
    t.listed.push_back(fmt::format("logged\t{}\t{}\t{}\t{}\t{}", r.cls, vector, id, m.Rule.ID, Summary(r)));
  }
}

std::string Rate(uint64_t part, uint64_t whole) {
  if (whole == 0) return "n/a";
  return fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

void PrintTable(std::string_view title, std::string_view decidedName, std::string_view rateName,
                const std::map<std::string, Counts>& rows, std::string_view totalName, const Counts& total) {
  if (rows.empty()) return;
  fmt::print("\n{:<32} {:>9} {:>9} {:>12} {:>10}\n", title, "requests", decidedName, "logged-only", rateName);
  auto line = [](std::string_view name, const Counts& c) {
    fmt::print("{:<32} {:>9} {:>9} {:>12} {:>10}\n", name, c.requests, c.decided, c.logged,
               Rate(c.decided, c.requests));
  };
  for (const auto& [name, c] : rows) line(name, c);
  if (!totalName.empty()) line(totalName, total);
}

void PrintRules(const Tally& t) {
  if (t.rules.empty()) return;
  // Most benign requests decided first (the false positives to look at), then by attacks caught.
  std::vector<std::pair<std::string, RuleCounts>> rows(t.rules.begin(), t.rules.end());
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.second.benignDecided != b.second.benignDecided) return a.second.benignDecided > b.second.benignDecided;
    return a.second.attacks > b.second.attacks;
  });
  std::size_t width = 4;
  for (const auto& [id, c] : rows) width = std::max(width, id.size());
  fmt::print("\n{:<{}} {:>9} {:>9} {:>10}  {}\n", "rule", width, "attacks", "benign-fp", "benign-log", "name");
  for (const auto& [id, c] : rows) {
    fmt::print("{:<{}} {:>9} {:>9} {:>10}  {}\n", id, width, c.attacks, c.benignDecided, c.benignLogged, c.name);
  }
}

int Usage() {
  std::cerr << "usage: waf-eval [-v] [corpus.jsonl ...]\n";
  return 2;
}

// Reads and evaluates one corpus; false (after printing why) when a line does not read.
bool Run(std::istream& in, std::string_view name, Tally& t) {
  std::string line;
  for (uint64_t n = 1; std::getline(in, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    auto record = kavren::wafeval::ParseCorpusLine(line);
    if (!record) {
      std::cerr << "waf-eval: " << name << ":" << n << ": " << record.error().Message() << '\n';
      return false;
    }
    Count(t, *record, Inspect(*record));
  }
  if (in.bad()) {
    std::cerr << "waf-eval: " << name << ": read error\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-v") {
      verbose = true;
    } else if (a.starts_with("-") && a != "-") {
      return Usage();
    } else {
      files.emplace_back(a);
    }
  }
  if (files.empty()) files.emplace_back("-");

  Tally t;
  for (const std::string& f : files) {
    if (f == "-") {
      if (!Run(std::cin, "<stdin>", t)) return 2;
      continue;
    }
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      std::cerr << "waf-eval: cannot open " << f << '\n';
      return 2;
    }
    if (!Run(in, f, t)) return 2;
  }

  fmt::print("waf-eval: {} requests ({} attack, {} benign), {} built-in rules\n",
             t.attacks.requests + t.benign.requests, t.attacks.requests, t.benign.requests,
             waf::BaselineRules().size());
  PrintTable("attack class", "detected", "detection", t.attackClasses, "all attacks", t.attacks);
  PrintTable("attack vector", "detected", "detection", t.vectors, "", t.attacks);
  PrintTable("benign class", "flagged", "false-pos", t.benignClasses, "all benign", t.benign);
  if (verbose) {
    PrintRules(t);
    if (!t.listed.empty()) fmt::print("\n");
    for (const std::string& l : t.listed) fmt::print("{}\n", l);
  }
  return 0;
}
