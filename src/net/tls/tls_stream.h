// The server side of a TLS connection as a Stream: an SSL object that reads and writes through a BIO of ours
// over the connection's own byte buffers, which the stream's coroutines fill from and drain to the TCP socket.
//
// Ciphertext goes from the socket straight into the input buffer the BIO serves, and a batch of records the
// BIO collected leaves in one send. OpenSSL keeps its record buffers while the connection is busy; once a read
// (or a readability wait) has waited on the socket for half a second (net/idle_sweeper.h), the connection
// hands its buffers and OpenSSL's back, and takes them again with the next byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "net/async_readable.h"
#include "net/idle_sweeper.h"
#include "net/stream.h"
#include "net/tcp.h"

struct ssl_st;

namespace kavren::net::tls {

class ServerContext;

class TlsStream final : public Stream, public AsyncReadable, private IdleWait {
 public:
  // peer: the socket's TCP peer when the caller has it from accept; the socket then came from a listener
  // with Nagle's algorithm off, which it inherited, and its local address is looked up only when asked.
  // Without one, both ends are asked of the socket and Nagle's algorithm is turned off here.
  TlsStream(std::shared_ptr<ServerContext> ctx, asio::ip::tcp::socket sock,
            const std::optional<asio::ip::tcp::endpoint>& peer = std::nullopt);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Runs the server side of the handshake; the error text is the reason alone (the caller adds the peer).
  asio::awaitable<base::Status> Accept();
  ssl_st* Native() const { return ssl_; }

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override;
  // Ready at once when decrypted or received bytes wait in the stream; else waits on the socket without an
  // input buffer, and an idle wait gives OpenSSL's record buffers back like an idle read does.
  asio::awaitable<base::Status> WaitReadable() override;
  // The same wait without a coroutine; an idle one gives the buffers back as well.
  void AsyncWaitReadable(std::function<void(base::Status)> ready) override;
  // Calls off a ReadSome waiting on the socket; its input buffer and OpenSSL's record buffers go back.
  bool CallOffRead() override;
  asio::awaitable<base::Status> WriteAll(std::string_view data) override;
  asio::awaitable<base::Status> CloseWrite() override;
  void Close() override;
  asio::any_io_executor GetExecutor() override { return sock_.get_executor(); }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_.Get(sock_); }

  // What the stream holds now (tests and diagnostics).
  struct State {
    std::size_t inputCapacity = 0;   // bytes held for ciphertext coming in
    std::size_t outputCapacity = 0;  // bytes held for ciphertext going out
    int recordBufferReleases = 0;    // times OpenSSL's record buffers were given back
    bool releaseBuffersMode = false;  // SSL_MODE_RELEASE_BUFFERS on the SSL
    bool waiting = false;            // a read or a readability wait waits on the socket
  };
  State Inspect() const;

  // BIO callbacks.
  int BioRead(char* out, int len);
  int BioWrite(const char* data, int len);
  long BioPending() const { return static_cast<long>(inEnd_ - inBeg_); }
  long BioWritePending() const { return static_cast<long>(out_.size()); }
  bool BioEof() const { return inEof_ && inBeg_ == inEnd_; }

 private:
  void OnIdle() override;
  // Gives back the buffers an idle stream does not need: its own and OpenSSL's record buffers.
  void ReleaseBuffers();
  // Makes input available to the BIO: some bytes, the end of the stream or a read error. When another
  // operation is already reading the socket, waits for it instead. forRead: for ReadSome, whose socket read
  // CallOffRead may call off.
  asio::awaitable<void> FillInput(bool forRead = false);
  // Sends what the BIO queued; returns once everything queued before the call has left. With `waitForOthers`
  // false and a send already in flight, returns at once: that send's loop takes the new bytes along.
  asio::awaitable<boost::system::error_code> Flush(bool waitForOthers);
  asio::awaitable<void> WaitForChange();
  void NotifyChange();
  // The text of a failed SSL call, taken from the error queue (which it clears).
  std::string FailureText(int sslError);

  std::shared_ptr<ServerContext> owner_;
  asio::ip::tcp::socket sock_;
  ssl_st* ssl_ = nullptr;
  IdleSweeper* sweeper_ = nullptr;
  std::string remote_;
  LocalEnd local_;

  std::unique_ptr<char[]> in_;  // null while idle
  std::size_t inBeg_ = 0, inEnd_ = 0;
  bool inEof_ = false;
  boost::system::error_code readErr_;  // sticky: the socket read failed

  std::vector<char> out_;      // records the BIO queued
  std::vector<char> sending_;  // records in the send in flight
  boost::system::error_code writeErr_;  // sticky: a send failed

  bool reading_ = false;
  bool parking_ = false;  // the sweeper cancelled the read to give the buffers back
  bool readSomeReads_ = false;  // the socket read under way is ReadSome's own
  bool callOff_ = false;  // CallOffRead cancelled the read
  bool calledOff_ = false;  // ...and the read ended for it: ReadSome fails with ErrReadCalledOff
  bool waitingReadable_ = false;  // a readability wait waits on the socket (holding no buffer)
  asio::cancellation_signal park_;
  bool flushing_ = false;
  bool closedWrite_ = false;
  int releases_ = 0;
  // Wakes operations waiting for another's read or send; made on first use, as few connections ever need it.
  std::unique_ptr<asio::steady_timer> change_;
};

// The state of `s` when it is a server TLS stream.
std::optional<TlsStream::State> InspectTlsStream(Stream& s);

}  // namespace kavren::net::tls
