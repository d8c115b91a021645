// In-process mesh peers and relays for the transport's tests, on our own QUIC server role and the hybrid
// server role, on 127.0.0.1. Each runs on its own io_context thread, apart from the transport's callers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/identity.h"
#include "agent/peer_status.h"
#include "support/temp_dir.h"
#include "transport/quic/quic.h"

namespace kavren::ingress::test {

namespace asio = boost::asio;
namespace quic = transport::quic;

inline constexpr const char* kPeerMeshIP = "100.64.0.5";

struct MeshCerts {
  testing::TempDir dir;
  std::string ca;
  std::string peerCert, peerKey;    // IP 100.64.0.5
  std::string relayCert, relayKey;  // DNS KAVREN
  std::string nodeCert, nodeKey;    // IP 100.64.0.7, the node's mesh identity
  MeshCerts();
};
const MeshCerts& Certs();

// The node's enrollment with the test CA.
agent::Enrollment NodeEnrollment();
// The same with fresh end-to-end keys: what the Edge needs to build its peer registry and mesh transport.
agent::Enrollment NodeEnrollmentWithE2EKeys();
// The fake peer as the coordinator lists it: "peer-1" at kPeerMeshIP, reachable at endpoint (none: "").
agent::PeerStatus FakePeerStatus(const std::string& endpoint);

// One io_context on its own thread, kept running until destroyed.
class Loop {
 public:
  Loop();
  ~Loop();
  asio::any_io_executor Ex() { return io_.get_executor(); }
  // Runs aw on this loop and waits for it, at most `limit` (a hang fails the test rather than blocking it).
  template <typename T>
  std::optional<T> Run(asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(io_, std::move(aw), [p](std::exception_ptr e, T v) {
      if (e) {
        p->set_exception(e);
      } else {
        p->set_value(std::move(v));
      }
    });
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread th_;
};

// How a fake answers.
struct FakeBehaviour {
  // Bridge ack per service id; a service not listed is accepted (0x00).
  std::map<std::string, unsigned char> acks;
  bool silentAck = false;      // read the bridge bytes, never answer
  bool badHybrid = false;      // answer the key share with a wrong-sized blob
  // Relay only: the forward answer ("ok\n" accepts, then the relay acts as the peer itself).
  std::string forwardAnswer = "ok\n";
  bool forwardFin = true;      // end the stream after a refusal
  bool forwardSilent = false;  // read the forward line, never answer
  uint64_t maxIncomingStreams = 100;
  // After an accepting ack: serves the stream (on the fake's loop) instead of echoing it.
  std::function<asio::awaitable<void>(quic::StreamPtr)> service;
};

// A mesh peer (or a relay, when relay is true) listening on 127.0.0.1.
class FakeMeshNode {
 public:
  FakeMeshNode(bool relay, FakeBehaviour b);
  ~FakeMeshNode();
  std::string Addr() const { return addr_; }
  int Connections() const { return connections_.load(); }
  int Streams() const { return streams_.load(); }
  // Close reasons of the connections that ended, in order.
  std::vector<std::string> CloseReasons() const;
  // The forward lines read (relay only).
  std::vector<std::string> ForwardLines() const;
  // Changes how later streams are answered.
  void SetBehaviour(FakeBehaviour b);
  // Waits (bounded) until n connections have ended.
  bool WaitClosed(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) const;

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serveConn(quic::ConnectionPtr c);
  asio::awaitable<void> serveStream(quic::StreamPtr s);
  asio::awaitable<void> serveService(quic::StreamPtr s, FakeBehaviour b);
  FakeBehaviour behaviour() const;

  bool relay_;
  FakeBehaviour b_;
  Loop loop_;
  std::unique_ptr<quic::Listener> listener_;
  std::string addr_;
  std::atomic<int> connections_{0}, streams_{0};
  mutable std::mutex mu_;
  std::vector<std::string> closeReasons_, forwardLines_;
  std::vector<quic::ConnectionPtr> conns_;  // kept until the fake ends
  std::promise<void> acceptDone_;
};

}  // namespace kavren::ingress::test
