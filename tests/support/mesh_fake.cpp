// mesh_fake: a mesh peer or a relay for tests and benches, on our own QUIC server role and hybrid server.
// Every knob is a command-line flag (see kUsage); what it saw is printed as JSON lines so that a test can check
// what the dialing side sent. Single-threaded: one io_context drives the listener and every connection.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/hmac.h"
#include "net/tcp.h"
#include "transport/hybrid/handshake.h"
#include "transport/quic/quic.h"

namespace kavren::meshfake {
namespace {

namespace asio = boost::asio;
namespace hybrid = transport::hybrid;
namespace quic = transport::quic;
using base::Context;
using base::json::Writer;

// --help prints this text, but nothing is parsed from it: a new flag, knob or event field has to
// be added both here and in the code that handles it.
constexpr std::string_view kUsage = R"(usage: mesh_fake --cert=FILE --key=FILE --ca=FILE [flags]

A mesh peer (--mode=peer) or relay (--mode=relay) on QUIC with ALPN "KAVREN" and mutual TLS: it presents
--cert/--key and accepts only clients whose certificate chains to --ca. Flags take "--flag=value" or
"--flag value".

  --mode=peer|relay       default peer
  --listen=HOST:PORT      UDP address to listen on; default 127.0.0.1:0 (a free port)
  --exit-on-stdin-eof     exit when standard input ends (so a test that dies takes the fake with it)
  --help                  this text

Peer mode: the hybrid key confirmation runs on the first stream of every connection, server role, with
  --hybrid=KNOB           ok (default)     the real exchange, the client's tag checked
                          wrong-tag        a server tag with one bit flipped
                          flip-ciphertext  one bit of the ML-KEM ciphertext flipped (in the transcript too)
                          stall            read the client's key share, then never answer
                          x25519-31        a 31-byte X25519 blob in the key share
                          x25519-33        a 33-byte X25519 blob in the key share
                          x25519-zero      the all-zero X25519 public key (a low-order point)
                          blob-2049        the ciphertext blob announces 2049 bytes (only the length is sent)
                          ct-2048          a 2048-byte ciphertext blob (within the blob limit, wrong for ML-KEM)
  Every later stream opens with the 17-byte bridge header (version 0x01, the first 16 bytes of SHA-256 of
  the service id), answered from the service table:
  --service=ID=ACK[:ACTION]   may repeat; ACK is 0xNN (0x00 accepts) or "never" (no answer, stream held);
                          ACTION, after 0x00 only:
                            echo             every byte back, FIN after the client's FIN (default)
                            sink             read to the client's FIN, then answer the byte count in decimal
                            canned:TEXT      after the first bytes arrive, TEXT (\r \n \t \\ \xHH), then FIN
                            canned-file:PATH the same with a file's bytes
                            splice:HOST:PORT a TCP connection to HOST:PORT (a local nginx for HTTP/1.1, h2c
                                             or TLS), both directions copied, FIN passed on each way
  --unknown-ack=ACK       the answer for a service not in the table; default 0x01
  A header whose version is not 0x01 is answered 0x02 whatever the table says.

Relay mode: no hybrid exchange; every stream opens with the forward line
  {"target_id":"ID","type":"FORWARD"} and a line feed, answered by
  --relay-answer=ANSWER   ok (default)            "ok\n", then the peer-mode bridge handler on the same stream
                          three-lf                "\n\n\n", then the peer-mode bridge handler
                          target-not-found        "target not found\n", then FIN
                          target-disconnected     "target disconnected\n", then FIN
                          refuse:TEXT             TEXT and "\n", then FIN
                          ok-fin                  "ok" without line feed, then FIN
                          1000-bytes              1000 bytes of text ("0123456789" repeated), no FIN
                          never                   no answer, stream held
  --relay-target=ID=ANSWER   may repeat; the answer for one target id
  A line that is not that JSON object (or longer than 4096 bytes) is answered "bad forward message\n" + FIN.
  --service and --unknown-ack apply to the bridge header that follows an accepted forward line.

Standard output: first "READY HOST:PORT" (the bound address), then one JSON object per line:
  {"event":"connection","remote":R}
  {"event":"hybrid","knob":K,"result":"ok"} or {...,"error":E}      (knob ok)
  {"event":"hybrid","knob":K,"client_bytes":N,"end":E}               (other knobs: what the client sent after
                                                                      its key share, and how its side ended)
  {"event":"forward","line":L,"target_id":T,"answer":A}
  {"event":"bridge","version":V,"digest":HEX,"service":ID,"ack":A}   (service "" when not in the table)
  {"event":"stream_end","service":ID,"bytes_in":N,"bytes_out":M,"end":E}
  {"event":"closed","by_peer":B,"application":B,"code":C,"reason":R}
Errors in the flags go to standard error with exit status 2.
)";

// ---- flags ----------------------------------------------------------------------------------------------

enum class Knob { ok, wrongTag, flipCiphertext, stall, x25519Short, x25519Long, x25519Zero, blob2049, ct2048 };
// ParseFlags looks a --hybrid value up here, so a Knob without a row cannot be chosen from the
// command line.
constexpr std::pair<std::string_view, Knob> kKnobs[] = {
    {"ok", Knob::ok},
    {"wrong-tag", Knob::wrongTag},
    {"flip-ciphertext", Knob::flipCiphertext},
    {"stall", Knob::stall},
    {"x25519-31", Knob::x25519Short},
    {"x25519-33", Knob::x25519Long},
    {"x25519-zero", Knob::x25519Zero},
    {"blob-2049", Knob::blob2049},
    {"ct-2048", Knob::ct2048},
};

// After ok and threeLF the stream goes on to ServeBridge. The others end the exchange in
// ServeRelay, where thousand and never send no FIN.
enum class RelayAnswer { ok, threeLF, notFound, disconnected, refuse, okFIN, thousand, never };
// There is no row for refuse, because it carries its own text; ParseRelay handles that prefix
// before it searches this table.
constexpr std::pair<std::string_view, RelayAnswer> kRelayAnswers[] = {
    {"ok", RelayAnswer::ok},
    {"three-lf", RelayAnswer::threeLF},
    {"target-not-found", RelayAnswer::notFound},
    {"target-disconnected", RelayAnswer::disconnected},
    {"ok-fin", RelayAnswer::okFIN},
    {"1000-bytes", RelayAnswer::thousand},
    {"never", RelayAnswer::never},
};

struct Relay {
  RelayAnswer answer = RelayAnswer::ok;
  std::string text;  // refuse:TEXT
  std::string name;  // as given, for the event line
};

// Lies outside the 0 to 255 that ParseAck can produce from hex digits, so it cannot be confused
// with a real ack byte.
constexpr int kNever = -1;

// The default kind is what makes a service given as ID=0x00, with no action, an echo service.
struct Action {
  enum Kind { echo, sink, canned, splice } kind = echo;
  std::string text;     // canned bytes
  std::string address;  // splice HOST:PORT
};

// The action takes effect only when ack is 0; ParseService rejects an action beside any other ack.
struct Service {
  std::string id;
  int ack = 0;
  Action action;
};

// Filled once by ParseFlags and only read afterwards. The stream coroutines keep a plain pointer
// to it, and pointers to the services and relay answers inside, so it must neither change nor go
// away while they exist.
struct Options {
  std::string mode = "peer";
  std::string listen = "127.0.0.1:0";
  std::string cert, key, ca;
  Knob knob = Knob::ok;
  std::string knobName = "ok";
  std::map<std::string, Service> services;  // by the 16-byte digest
  int unknownAck = 0x01;
  Relay relayDefault{RelayAnswer::ok, "", "ok"};
  std::map<std::string, Relay> relayTargets;
  bool exitOnStdinEOF = false;
};

// Being noreturn, it lets the parsers call it in the middle of a function and carry on as if the
// input were valid, and lets ParseRelay end without a return.
[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "mesh_fake: %s\n(see mesh_fake --help)\n", why.c_str());
  std::exit(2);
}

// Accepts one or two hex digits after 0x, so the result is 0 to 255 or kNever. For "0x1f" the loop
// computes 1, then 1 * 16 + 15 = 31.
int ParseAck(std::string_view s) {
  if (s == "never") return kNever;
  if (s.size() < 3 || s.size() > 4 || s.substr(0, 2) != "0x") Usage("an ack is 0xNN or never: " + std::string(s));
  int v = 0;
  for (char c : s.substr(2)) {
    int d = base::HexDigitValue(c);
    if (d < 0) Usage("an ack is 0xNN or never: " + std::string(s));
    v = v * 16 + d;
  }
  return v;
}

// C-style escapes, so that a canned HTTP answer fits on a command line.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash that is the last character has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    if (c == 'r') {
      out.push_back('\r');
    } else if (c == 'n') {
      out.push_back('\n');
    } else if (c == 't') {
      out.push_back('\t');
    } else if (c == 'x' && i + 2 < s.size() && base::HexDigitValue(s[i + 1]) >= 0 &&
               base::HexDigitValue(s[i + 2]) >= 0) {
      // Here i is at the 'x', and the condition has checked that both digits exist: for \x41 this
      // pushes 4 * 16 + 1 = 65, the letter A, and the next line steps over the digits.
      out.push_back(static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      // Covers the escaped backslash and also any unknown or incomplete escape, which loses only
      // its backslash: \q becomes q, and \x4 becomes x4.
      out.push_back(c);
    }
  }
  return out;
}

// Gives the key of Options::services. ServeBridge looks up the 16 bytes from the wire as they are,
// so both sides must cut the raw hash the same way.
std::string BridgeDigest(std::string_view serviceID) { return crypto::SHA256(serviceID).substr(0, 16); }

Service ParseService(std::string_view flag) {
  auto eq = flag.find('=');
  if (eq == std::string_view::npos || eq == 0) Usage("--service is ID=ACK[:ACTION]: " + std::string(flag));
  Service svc;
  svc.id = std::string(flag.substr(0, eq));
  std::string_view rest = flag.substr(eq + 1);
  auto colon = rest.find(':');
  // Without a colon, substr(0, npos) is the whole rest, so the same call handles a bare ack.
  svc.ack = ParseAck(rest.substr(0, colon));
  if (colon == std::string_view::npos) return svc;
  // Only an accepted stream reaches the action switch in ServeBridge, so an action beside another
  // ack would be silently ignored; it is refused here instead.
  if (svc.ack != 0) Usage("an action needs ack 0x00: " + std::string(flag));
  std::string_view act = rest.substr(colon + 1);
  if (act == "echo") {
    svc.action.kind = Action::echo;
  } else if (act == "sink") {
    svc.action.kind = Action::sink;
  } else if (act.starts_with("canned:")) {
    // 7 is the length of "canned:". The file variant cannot land here, because its seventh
    // character is '-' and not ':'.
    svc.action = {Action::canned, Unescape(act.substr(7)), ""};
  } else if (act.starts_with("canned-file:")) {
    auto text = base::ReadFile(std::string(act.substr(12)));
    if (!text) Usage("canned-file: " + text.error().Message());
    svc.action = {Action::canned, std::move(*text), ""};
  } else if (act.starts_with("splice:")) {
    svc.action = {Action::splice, "", std::string(act.substr(7))};
    // Splice splits at the last colon too and relies on one being there.
    if (svc.action.address.rfind(':') == std::string::npos) Usage("splice needs HOST:PORT: " + std::string(act));
  } else {
    Usage("unknown action: " + std::string(act));
  }
  return svc;
}

Relay ParseRelay(std::string_view s) {
  // The text is taken literally, without the escapes that canned: knows. The whole argument
  // becomes the name, so the forward event shows the refusal text as well.
  if (s.starts_with("refuse:")) return Relay{RelayAnswer::refuse, std::string(s.substr(7)), std::string(s)};
  for (auto [name, a] : kRelayAnswers) {
    if (s == name) return Relay{a, "", std::string(s)};
  }
  Usage("unknown relay answer: " + std::string(s));
}

// Flags are applied from left to right, so a repeated one replaces the earlier value. For
// --service and --relay-target that holds per id, and different ids add up.
Options ParseFlags(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      std::exit(0);
    }
    if (arg == "--exit-on-stdin-eof") {
      o.exitOnStdinEOF = true;
      continue;
    }
    if (!arg.starts_with("--")) Usage("unexpected argument: " + std::string(arg));
    std::string name, value;
    // Splits at the first '=' only: "--service=web=0x00" has it at index 9, giving the name
    // "service" and the value "web=0x00".
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = std::string(arg.substr(2, eq - 2));
      value = std::string(arg.substr(eq + 1));
    } else {
      name = std::string(arg.substr(2));
      if (i + 1 == argc) Usage("--" + name + " needs a value");
      // The next argument is taken as the value whatever it looks like, even when it starts with
      // "--".
      value = argv[++i];
    }
    if (name == "mode") {
      if (value != "peer" && value != "relay") Usage("--mode is peer or relay");
      o.mode = value;
    } else if (name == "listen") {
      o.listen = value;
    } else if (name == "cert") {
      o.cert = value;
    } else if (name == "key") {
      o.key = value;
    } else if (name == "ca") {
      o.ca = value;
    } else if (name == "hybrid") {
      bool found = false;
      for (auto [kn, k] : kKnobs) {
        if (value == kn) {
          o.knob = k;
          o.knobName = value;
          found = true;
        }
      }
      if (!found) Usage("unknown --hybrid knob: " + value);
    } else if (name == "service") {
      Service svc = ParseService(value);
      // std::move is only a cast here. The digest is computed from svc.id before the move
      // assignment runs, so the id is still intact when it is hashed.
      o.services[BridgeDigest(svc.id)] = std::move(svc);
    } else if (name == "unknown-ack") {
      o.unknownAck = ParseAck(value);
    } else if (name == "relay-answer") {
      o.relayDefault = ParseRelay(value);
    } else if (name == "relay-target") {
      auto eq = value.find('=');
      if (eq == std::string::npos || eq == 0) Usage("--relay-target is ID=ANSWER");
      o.relayTargets[value.substr(0, eq)] = ParseRelay(std::string_view(value).substr(eq + 1));
    } else {
      Usage("unknown flag --" + name);
    }
  }
  // Checked after the loop, so the three may come in any order, and --help works without them.
  if (o.cert.empty() || o.key.empty() || o.ca.empty()) Usage("--cert, --key and --ca are required");
  return o;
}

// ---- events ---------------------------------------------------------------------------------------------

std::mutex outMu;

// The line goes out in one locked write and is flushed at once. Standard output to a pipe is block
// buffered, so without the flush a waiting test would not see READY or an event in time.
void Print(std::string line) {
  line.push_back('\n');
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string AckText(int ack) { return ack == kNever ? "never" : fmt::format("0x{:02x}", ack); }

// Echo and Sink compare the result with "fin" to decide whether to answer the end of the stream,
// so this word is part of the control flow and not just event text.
std::string EndText(const base::Error& e) { return e.Is(net::ErrEOF) ? "fin" : e.Message(); }

// ---- stream helpers -------------------------------------------------------------------------------------

// Reads until the other side ends; returns the bytes seen and how it ended.
asio::awaitable<std::pair<std::size_t, std::string>> Drain(net::Stream& s) {
  std::vector<char> buf(64 * 1024);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    // The end of the stream arrives as the error net::ErrEOF, so a failed read is the only way out
    // of the loop, and the bytes counted before it are still reported.
    if (!n) co_return std::pair{total, EndText(n.error())};
    total += *n;
  }
}

// Copies from -> to until from ends (then FIN on to) or either fails (then both are closed).
asio::awaitable<void> Copy(std::shared_ptr<net::Stream> from, std::shared_ptr<net::Stream> to) {
  // The buffer and both shared pointers live in the coroutine frame. Splice runs one direction
  // detached, and that copy may outlast the coroutine that started it.
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = co_await from->ReadSome(buf);
    if (!n) {
      if (n.error().Is(net::ErrEOF)) {
        (void)co_await to->CloseWrite();
      } else {
        to->Close();
      }
      co_return;
    }
    if (!co_await to->WriteAll(std::string_view(buf.data(), *n))) {
      from->Close();
      co_return;
    }
  }
}

// ---- the hybrid server ----------------------------------------------------------------------------------

// A stream held by a misbehaving knob is let go at the latest after this, so a client that never ends it
// cannot keep the fake's state forever; it is longer than the client's own deadline, which must fire first.
constexpr auto kKnobHold = std::chrono::seconds(60);

// Sends bytes without the length prefix of writeBlob, which the blob-2049 knob needs in order to
// announce a blob that never follows.
asio::awaitable<base::Status> WriteRaw(net::Stream& s, std::string_view bytes) { co_return co_await s.WriteAll(bytes); }

// The misbehaving server: the key share as the knob says, then (for the tag knobs) a tag; then whatever the
// client still sends is counted until it ends its side.
asio::awaitable<void> KnobHandshake(quic::ConnectionPtr c, Knob knob, const std::string& knobName) {
  // The exported value goes into the transcript hash further down, which ties the tag to this very
  // connection.
  auto binding = c->ExportKeyingMaterial(hybrid::kExporterLabel, hybrid::kExporterContext, hybrid::kBindingSize);
  auto accepted = co_await c->AcceptStream(Context::Background());
  if (!binding || !accepted) {
    Print(Writer().BeginObject().Key("event").String("hybrid").Key("knob").String(knobName).Key("error")
              .String(!binding ? binding.error().Message() : accepted.error().Message()).EndObject().Take());
    co_return;
  }
  quic::StreamPtr s = *accepted;
  // Set once, so the 60 seconds cover the whole exchange on this stream, including the final wait
  // for the client to end its side.
  s->SetDeadline(quic::Clock::now() + kKnobHold);
  // Holds the first thing that went wrong. Each later step runs only while it is empty, so the
  // single event at the end names the original cause.
  std::string failure;
  auto share = co_await hybrid::readKeyShare(*s);
  if (!share) failure = "read key share: " + share.error().Message();
  auto x = hybrid::X25519KeyPair::Generate();
  if (failure.empty() && !x) failure = x.error().Message();
  // Only a starting value: it is replaced whenever no step has failed so far, and not looked at
  // otherwise.
  base::Result<hybrid::PQEncapsulation> enc = base::Fail(std::string("not run"));
  if (failure.empty()) {
    enc = hybrid::pqEncaps(share->pq);
    if (!enc) failure = enc.error().Message();
  }
  // For stall everything up to here has run, but nothing is written; control goes straight to the
  // Drain below.
  if (failure.empty() && knob != Knob::stall) {
    // The knobs alter these copies. The key pair in x and the secret in enc stay as generated, so
    // the tag can still be computed from good values.
    std::string xpub = x->PublicKey();
    std::string ct = enc->ciphertext;
    base::Status st;
    switch (knob) {
      case Knob::x25519Short:
        xpub.pop_back();
        break;
      case Knob::x25519Long:
        xpub.push_back('\x01');
        break;
      case Knob::x25519Zero:
        xpub.assign(hybrid::kX25519KeySize, '\0');
        break;
      case Knob::flipCiphertext:
        ct[0] = static_cast<char>(ct[0] ^ 0x01);
        break;
      case Knob::ct2048:
        ct.assign(hybrid::kMaxBlobSize, 'c');
        break;
      // wrongTag and blob2049 arrive here with honest values, as their faults are applied further
      // down. ok and stall do not get this far.
      default:
        break;
    }
    st = co_await hybrid::writeBlob(*s, xpub);
    if (st && knob == Knob::blob2049) {
      // The two bytes are a big-endian length: 0x08 * 256 + 0x01 = 2049. The explicit size of 2
      // keeps the view to exactly these bytes.
      st = co_await WriteRaw(*s, std::string_view("\x08\x01", 2));
    } else if (st) {
      st = co_await hybrid::writeBlob(*s, ct);
    }
    // The other knobs send no tag: their fault is in the key share, so the server's part ends with
    // the ciphertext or its length.
    if (st && (knob == Knob::wrongTag || knob == Knob::flipCiphertext)) {
      // The tag the honest server would send for what went on the wire, so only the knob's fault differs.
      auto xs = x->SharedSecret(share->x25519);
      // xpub and ct are hashed as they were sent, so a flipped ciphertext gives both sides the
      // same transcript. The secrets still differ: ML-KEM decapsulation of a changed ciphertext
      // yields another secret and not an error, so the fault shows only at the tag.
      std::string t = hybrid::transcriptHash(share->x25519, xpub, share->pq, ct, *binding);
      base::Result<hybrid::NewSession> ns = base::Fail(std::string("x25519 failed"));
      if (xs) ns = hybrid::newSession(*xs, enc->sharedSecret, t);
      if (!ns) {
        failure = ns.error().Message();
      } else {
        std::string tag = hybrid::confirmTag(ns->confirmKey, t, hybrid::kServerTagLabel);
        // Flipped after the computation, so the tag is wrong by exactly one bit while everything
        // before it was correct.
        if (knob == Knob::wrongTag) tag[0] = static_cast<char>(tag[0] ^ 0x01);
        st = co_await hybrid::writeBlob(*s, tag);
      }
    }
    // A write error is recorded only if nothing failed earlier, so it cannot hide the first cause.
    if (!st && failure.empty()) failure = st.error().Message();
  }
  Writer w;
  w.BeginObject().Key("event").String("hybrid").Key("knob").String(knobName);
  if (!failure.empty()) {
    w.Key("error").String(failure);
  } else {
    // Blocks until the client ends its side or the stream deadline passes, so the event comes late
    // but with the full count. After a failure this wait is skipped.
    auto [n, end] = co_await Drain(*s);
    w.Key("client_bytes").Uint(n).Key("end").String(end);
  }
  Print(w.EndObject().Take());
  (void)co_await s->CloseWrite();
}

// Takes the first stream of the connection, so it must finish before any other AcceptStream. A
// knob run returns true whatever happened in it; with the real exchange the result tells whether a
// session was made.
asio::awaitable<bool> RunHybrid(quic::ConnectionPtr c, const Options& o) {
  if (o.knob != Knob::ok) {
    co_await KnobHandshake(c, o.knob, o.knobName);
    co_return true;
  }
  auto conn = hybrid::WrapConnection(c);
  // The last argument selects the server role. conn stays in this frame because the handshake
  // works on a bare pointer to it.
  auto session = co_await hybrid::Handshake(Context::Background(), conn.get(), true);
  Writer w;
  w.BeginObject().Key("event").String("hybrid").Key("knob").String(o.knobName);
  if (session) {
    w.Key("result").String("ok");
  } else {
    w.Key("error").String(session.error().Message());
  }
  Print(w.EndObject().Take());
  // Comes after the event, so the hybrid line with the error is printed before the closed line of
  // the same connection.
  if (!session) c->CloseWithError(hybrid::kCloseCode, hybrid::kCloseReason);
  co_return session.has_value();
}

// ---- the bridge and the services ------------------------------------------------------------------------

struct Counted {
  // Counts the service payload only: the 17-byte bridge header and the ack byte are in neither
  // number. Splice leaves both at 0.
  std::size_t in = 0, out = 0;
  std::string end;
};

asio::awaitable<Counted> Echo(net::Stream& s) {
  Counted c;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    if (!n) {
      c.end = EndText(n.error());
      break;
    }
    // Counted before the write, so when a write fails bytes_in is larger than bytes_out by the
    // block that was lost.
    c.in += *n;
    if (!co_await s.WriteAll(std::string_view(buf.data(), *n))) {
      c.end = "write failed";
      co_return c;
    }
    c.out += *n;
  }
  // The FIN is returned only for a clean end. After a reset or another read error there is no
  // orderly end to mirror.
  if (c.end == "fin") (void)co_await s.CloseWrite();
  co_return c;
}

asio::awaitable<Counted> Sink(net::Stream& s) {
  Counted c;
  auto [n, end] = co_await Drain(s);
  c.in = n;
  c.end = end;
  // The answer needs the final count, so it is sent only after the client's FIN: 1500 bytes
  // received are answered with "1500", and bytes_out is then 4.
  if (end == "fin") {
    std::string count = std::to_string(n);
    if (co_await s.WriteAll(count)) c.out = count.size();
    (void)co_await s.CloseWrite();
  }
  co_return c;
}

asio::awaitable<Counted> Canned(net::Stream& s, const std::string& text) {
  Counted c;
  std::vector<char> buf(64 * 1024);
  // Like a server, answer once the request has started (or the client has ended its side).
  auto first = co_await s.ReadSome(buf);
  if (first) c.in = *first;
  // The answer is sent before the rest of the request is read, so a client that waits for it with
  // its own side still open is not blocked.
  if (co_await s.WriteAll(text)) c.out = text.size();
  (void)co_await s.CloseWrite();
  // Reads on after the answer so that bytes_in covers the whole request and the event can say how
  // the client ended. If the first read failed, that error is already the end.
  if (first) {
    auto [n, end] = co_await Drain(s);
    c.in += n;
    c.end = end;
  } else {
    c.end = EndText(first.error());
  }
  co_return c;
}

asio::awaitable<Counted> Splice(std::shared_ptr<net::Stream> s, const std::string& address) {
  Counted c;
  auto colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  // Brackets belong to the HOST:PORT notation and not to the address, so "[::1]:80" is resolved as
  // host "::1" with port "80". Splitting at the last colon keeps the inner ones in the host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto [rerr, eps] = co_await resolver.async_resolve(host, address.substr(colon + 1),
                                                      asio::as_tuple(asio::use_awaitable));
  asio::ip::tcp::socket sock(ex);
  // Starts out as the resolver's error, so one check below covers both steps; the connect is tried
  // only when resolving worked.
  boost::system::error_code cerr = rerr;
  if (!rerr) std::tie(cerr, std::ignore) = co_await asio::async_connect(sock, eps, asio::as_tuple(asio::use_awaitable));
  if (cerr) {
    // The service is down: the client sees its stream reset, as when a real peer's backend refuses.
    c.end = "splice " + address + ": " + cerr.message();
    s->Close();
    co_return c;
  }
  std::shared_ptr<net::Stream> backend = net::MakeTcpStream(std::move(sock));
  // The backend's answers are copied by a coroutine of their own while this one copies the
  // client's bytes. Only the client's direction is awaited, so stream_end may be printed while the
  // backend is still answering.
  asio::co_spawn(ex, Copy(backend, s), asio::detached);
  co_await Copy(s, backend);
  c.end = "spliced";
  co_return c;
}

// The bridge header, its answer and the service behind it.
asio::awaitable<void> ServeBridge(quic::StreamPtr s, const Options* o) {
  // Byte 0 is the version and bytes 1 to 16 are the service digest.
  char hdr[17];
  auto st = co_await net::ReadFull(*s, hdr);
  if (!st) {
    Print(Writer().BeginObject().Key("event").String("bridge").Key("error").String(EndText(st.error()))
              .EndObject().Take());
    // A header cut short produces only this bridge event with its error; no stream_end event
    // follows for the stream.
    s->Close();
    co_return;
  }
  std::string digest(hdr + 1, 16);
  auto it = o->services.find(digest);
  const Service* svc = it == o->services.end() ? nullptr : &it->second;
  int ack = svc ? svc->ack : o->unknownAck;
  // Comes after the table lookup, so a wrong version overrides even "never", while the event still
  // names the service the digest belongs to.
  if (hdr[0] != 0x01) ack = 0x02;
  // Printed before the answer is sent, so the decision is visible even when the stream is then
  // held. The cast keeps a version byte of 0x80 or more from being reported as negative.
  Print(Writer().BeginObject().Key("event").String("bridge").Key("version").Int(static_cast<unsigned char>(hdr[0]))
            .Key("digest").String(base::HexEncode(digest)).Key("service").String(svc ? svc->id : "")
            .Key("ack").String(AckText(ack)).EndObject().Take());
  Counted c;
  if (ack == kNever) {
    // Reading without answering is what holds the stream: the coroutine keeps it until the client
    // gives up, then reports how that happened.
    auto [n, end] = co_await Drain(*s);
    c.in = n;
    c.end = end;
  } else if (ack != 0x00) {
    // Kept in a named variable so that the byte outlives the write, which may suspend.
    const char b = static_cast<char>(ack);
    (void)co_await s->WriteAll(std::string_view(&b, 1));
    (void)co_await s->CloseWrite();
    auto [n, end] = co_await Drain(*s);
    c.in = n;
    // The length has to be given: made from the literal alone, the view would stop at the zero
    // byte and be empty.
    c.end = end;
  } else if (!co_await s->WriteAll(std::string_view("\0", 1))) {
    c.end = "ack write failed";
  } else {
    // Used when --unknown-ack=0x00 accepts a service that is not in the table; a default Action
    // echoes.
    static const Action kDefaultAction;
    const Action& a = svc ? svc->action : kDefaultAction;
    switch (a.kind) {
      case Action::echo:
        c = co_await Echo(*s);
        break;
      case Action::sink:
        c = co_await Sink(*s);
        break;
      case Action::canned:
        c = co_await Canned(*s, a.text);
        break;
      case Action::splice:
        c = co_await Splice(s, a.address);
        break;
    }
  }
  Print(Writer().BeginObject().Key("event").String("stream_end").Key("service").String(svc ? svc->id : "")
            .Key("bytes_in").Uint(c.in).Key("bytes_out").Uint(c.out).Key("end").String(c.end).EndObject().Take());
}

// ---- the relay ------------------------------------------------------------------------------------------

constexpr std::size_t kMaxForwardLine = 4096;

// The target id of a well-formed forward line, else nothing.
std::optional<std::string> ForwardTarget(std::string_view line) {
  // Any rejection here makes ServeRelay answer "bad forward message", and an empty id is rejected
  // too, so a returned target is never empty.
  auto v = base::json::Parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  std::string target, type;
  if (!base::json::ObjectReader(*v).Str("target_id", target).Str("type", type).Done()) return std::nullopt;
  if (type != "FORWARD" || target.empty()) return std::nullopt;
  return target;
}

asio::awaitable<void> ServeRelay(quic::StreamPtr s, const Options* o) {
  // One byte at a time: nothing past the line feed may be consumed, it belongs to the bridge header.
  std::string line;
  std::string end;
  char ch = 0;
  // The bound stops a client that never sends a line feed from growing the line without end.
  while (line.size() < kMaxForwardLine) {
    auto n = co_await s->ReadSome(std::span<char>(&ch, 1));
    if (!n) {
      end = EndText(n.error());
      break;
    }
    if (ch == '\n') break;
    line.push_back(ch);
  }
  // A line cut off by the end of the stream is refused even if its JSON is complete, because end
  // is set only when no line feed came.
  auto target = end.empty() ? ForwardTarget(line) : std::nullopt;
  // The default answer applies unless --relay-target names this id; a bad line ignores both.
  const Relay* r = &o->relayDefault;
  if (target) {
    if (auto it = o->relayTargets.find(*target); it != o->relayTargets.end()) r = &it->second;
  }
  Writer w;
  w.BeginObject().Key("event").String("forward").Key("line").String(line).Key("target_id").String(target.value_or(""));
  w.Key("answer").String(target ? r->name : "bad forward message");
  if (!end.empty()) w.Key("end").String(end);
  Print(w.EndObject().Take());
  if (!target) {
    (void)co_await s->WriteAll("bad forward message\n");
    (void)co_await s->CloseWrite();
    (void)co_await Drain(*s);
    co_return;
  }
  // Cases that break share the FIN and the drain after the switch. Those that return either hand
  // the stream to ServeBridge, which ends it, or must not send a FIN.
  switch (r->answer) {
    case RelayAnswer::ok:
      // The bridge header is awaited only if the client could be told to send it.
      if (co_await s->WriteAll("ok\n")) co_await ServeBridge(s, o);
      co_return;
    case RelayAnswer::threeLF:
      if (co_await s->WriteAll("\n\n\n")) co_await ServeBridge(s, o);
      co_return;
    case RelayAnswer::notFound:
      (void)co_await s->WriteAll("target not found\n");
      break;
    case RelayAnswer::disconnected:
      (void)co_await s->WriteAll("target disconnected\n");
      break;
    case RelayAnswer::refuse:
      (void)co_await s->WriteAll(r->text + "\n");
      break;
    case RelayAnswer::okFIN:
      (void)co_await s->WriteAll("ok");
      break;
    // Ten characters are added 100 times, which gives exactly 1000 bytes. Returning instead of
    // breaking leaves out the FIN, so the client must bound its own reading.
    case RelayAnswer::thousand: {
      std::string text;
      while (text.size() < 1000) text += "0123456789";
      (void)co_await s->WriteAll(text);
      (void)co_await Drain(*s);
      co_return;
    }
    case RelayAnswer::never:
      (void)co_await Drain(*s);
      co_return;
  }
  (void)co_await s->CloseWrite();
  (void)co_await Drain(*s);
}

// ---- connections ----------------------------------------------------------------------------------------

asio::awaitable<void> ServeConnection(quic::ConnectionPtr c, const Options* o) {
  Print(Writer().BeginObject().Key("event").String("connection").Key("remote").String(c->RemoteAddr())
            .EndObject().Take());
  const bool relay = o->mode == "relay";
  // Awaited before the accept loop, so the handshake gets the first stream and only later ones are
  // treated as bridge streams. The result is not needed: after a failure the loop below still runs
  // and the closed event is still printed.
  if (!relay) co_await RunHybrid(c, *o);
  auto ex = c->Executor();
  for (;;) {
    auto s = co_await c->AcceptStream(Context::Background());
    if (!s) break;
    // Each stream gets its own coroutine, so one that is held by "never" does not delay the
    // others.
    if (relay) {
      asio::co_spawn(ex, ServeRelay(*s, o), asio::detached);
    } else {
      asio::co_spawn(ex, ServeBridge(*s, o), asio::detached);
    }
  }
  auto why = c->CloseReason();
  Writer w;
  w.BeginObject().Key("event").String("closed");
  // Without a known reason the closed event carries none of the four fields, so a reader must not
  // count on them.
  if (why) {
    w.Key("by_peer").Bool(why->byPeer).Key("application").Bool(why->application).Key("code").Uint(why->code)
        .Key("reason").String(why->reason);
  }
  Print(w.EndObject().Take());
}

asio::awaitable<void> AcceptLoop(quic::Listener* l, const Options* o) {
  for (;;) {
    auto c = co_await l->Accept(Context::Background());
    // A listener that can no longer accept ends this loop only; connections already running go on.
    if (!c) co_return;
    // The connection pointer is passed by value, so the coroutine holds its own copy once this
    // loop has moved on to the next connection.
    asio::co_spawn((*c)->Executor(), ServeConnection(*c, o), asio::detached);
  }
}

asio::awaitable<void> WatchStdin(asio::io_context* io) {
  // Works on a duplicate, because the descriptor object closes what it owns and standard input
  // itself should stay open.
  asio::posix::stream_descriptor in(*io, ::dup(0));
  char buf[256];
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // The end of input arrives as an error like any other, and each one stops the program;
    // whatever is read before that is thrown away.
    if (ec) break;
  }
  io->stop();
}

int Main(int argc, char** argv) {
  // Declared before io, so it is destroyed after it: coroutine frames still suspended at exit go
  // away with io while the options they point to exist.
  Options o = ParseFlags(argc, argv);
  quic::TLSConfig tls;
  // Pairs each path with the TLS field it fills. A file that cannot be read ends the program
  // through Usage with status 2, while a failed listen returns 1.
  for (auto [path, out] : {std::pair{&o.cert, &tls.certPEM}, {&o.key, &tls.keyPEM}, {&o.ca, &tls.caPEM}}) {
    auto text = base::ReadFile(*path);
    if (!text) Usage(text.error().Message());
    *out = std::move(*text);
  }
  asio::io_context io;
  auto listener = quic::Listener::Listen(io.get_executor(), o.listen, tls);
  if (!listener) {
    std::fprintf(stderr, "mesh_fake: listen %s: %s\n", o.listen.c_str(), listener.error().Message().c_str());
    return 1;
  }
  // Printed only once the listener is bound, so with port 0 it shows the port that was really
  // assigned.
  Print("READY " + (*listener)->LocalAddr());
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping drops the connections where they are, so those still open print no closed event. The
  // pending wait also keeps io.run() from returning by itself when nothing else is left to do.
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  if (o.exitOnStdinEOF) asio::co_spawn(io, WatchStdin(&io), asio::detached);
  asio::co_spawn(io, AcceptLoop(listener->get(), &o), asio::detached);
  io.run();
  return 0;
}

}  // namespace
}  // namespace kavren::meshfake

int main(int argc, char** argv) { return kavren::meshfake::Main(argc, argv); }
