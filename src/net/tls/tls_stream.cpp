#include "net/tls/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include "net/tcp.h"
#include "net/tls/server_context.h"

namespace kavren::net::tls {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// One socket read: a full record (16 KiB of plaintext plus header and expansion) fits.
constexpr std::size_t kInputCapacity = 17 * 1024;
// Plaintext encrypted before its records are sent: a long write goes out in sends of about this size, so the
// queued ciphertext stays bounded whatever the caller hands over.
constexpr std::size_t kWriteBatch = 128 * 1024;

TlsStream* StreamOf(BIO* b) { return static_cast<TlsStream*>(BIO_get_data(b)); }

int BioWriteCb(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  return StreamOf(b)->BioWrite(data, len);
}

int BioReadCb(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  int n = StreamOf(b)->BioRead(out, len);
  if (n < 0) BIO_set_retry_read(b);
  return n;
}

long BioCtrlCb(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // the stream's coroutines send what was written
    case BIO_CTRL_PENDING:
      return StreamOf(b)->BioPending();
    case BIO_CTRL_WPENDING:
      return StreamOf(b)->BioWritePending();
    case BIO_CTRL_EOF:
      return StreamOf(b)->BioEof() ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreateCb(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* StreamBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kavren tls stream");
    if (m == nullptr || BIO_meth_set_write(m, BioWriteCb) != 1 || BIO_meth_set_read(m, BioReadCb) != 1 ||
        BIO_meth_set_ctrl(m, BioCtrlCb) != 1 || BIO_meth_set_create(m, BioCreateCb) != 1) {
      throw std::runtime_error("tls: cannot make the stream BIO");
    }
    return m;
  }();
  return method;
}

// SSL_free_buffers could free a record buffer that still held a partly read record before these releases.
bool FreeBuffersIsSafe() {
  static const bool safe = [] {
    unsigned long v = OpenSSL_version_num();  // 0xMNN00PP0
    unsigned long major = v >> 28, minor = (v >> 20) & 0xff, patch = (v >> 4) & 0xff;
    if (major != 3) return major > 3;
    switch (minor) {
      case 0: return patch >= 14;
      case 1: return patch >= 6;
      case 2: return patch >= 2;
      case 3: return patch >= 1;
      default: return true;
    }
  }();
  return safe;
}

}  // namespace

TlsStream::TlsStream(std::shared_ptr<ServerContext> ctx, asio::ip::tcp::socket sock,
                     const std::optional<asio::ip::tcp::endpoint>& peer)
    : owner_(std::move(ctx)), sock_(std::move(sock)) {
  if (peer) {
    remote_ = FormatEndpoint(*peer);
  } else {
    auto ends = PrepareStreamSocket(sock_);
    remote_ = std::move(ends.remote);
    local_.Seed(std::move(ends.local));
  }
  sweeper_ = IdleSweeper::Of(sock_.get_executor());

  ssl_ = SSL_new(owner_->Native());
  BIO* bio = ssl_ ? BIO_new(StreamBioMethod()) : nullptr;
  if (bio == nullptr) {
    if (ssl_) SSL_free(ssl_);
    throw std::runtime_error("tls: out of memory for a stream");
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // Busy connections keep OpenSSL's record buffers; idle ones give them back through OnIdle.
  SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() {
  if (sweeper_) sweeper_->Remove(this);
  SSL_free(ssl_);
}

int TlsStream::BioRead(char* out, int len) {
  std::size_t avail = inEnd_ - inBeg_;
  if (avail == 0) {
    if (inEof_) return 0;
    return -1;  // retry once FillInput has brought bytes (or a read error, which the caller reports)
  }
  std::size_t n = std::min(avail, static_cast<std::size_t>(len));
  std::memcpy(out, in_.get() + inBeg_, n);
  inBeg_ += n;
  if (inBeg_ == inEnd_) inBeg_ = inEnd_ = 0;
  return static_cast<int>(n);
}

int TlsStream::BioWrite(const char* data, int len) {
  out_.insert(out_.end(), data, data + len);
  return len;
}

void TlsStream::OnIdle() {
  if (waitingReadable_ && !reading_) {
    ReleaseBuffers();
    return;
  }
  // The read holds the input buffer until it has ended; FillInput gives the buffers back then.
  parking_ = true;
  park_.emit(asio::cancellation_type::total);
}

void TlsStream::ReleaseBuffers() {
  if (inBeg_ == inEnd_) in_.reset();
  if (out_.empty()) std::vector<char>().swap(out_);
  if (!flushing_) std::vector<char>().swap(sending_);
  // Refused (harmlessly) while a record is partly read or still queued; the handshake keeps its own.
  if (SSL_is_init_finished(ssl_) && FreeBuffersIsSafe() && SSL_free_buffers(ssl_) == 1) ++releases_;
}

TlsStream::State TlsStream::Inspect() const {
  State s;
  s.inputCapacity = in_ ? kInputCapacity : 0;
  s.outputCapacity = out_.capacity() + sending_.capacity();
  s.recordBufferReleases = releases_;
  s.releaseBuffersMode = (SSL_get_mode(ssl_) & SSL_MODE_RELEASE_BUFFERS) != 0;
  s.waiting = IdleWait::listed || reading_ || waitingReadable_;
  return s;
}

asio::awaitable<void> TlsStream::WaitForChange() {
  if (!change_) change_ = std::make_unique<asio::steady_timer>(sock_.get_executor(), Clock::time_point::max());
  (void)co_await change_->async_wait(kTuple);
}

void TlsStream::NotifyChange() {
  if (change_) change_->cancel();
}

asio::awaitable<void> TlsStream::FillInput(bool forRead) {
  if (inEnd_ > inBeg_ || inEof_ || readErr_) co_return;
  if (reading_) {
    co_await WaitForChange();
    co_return;
  }
  reading_ = true;
  readSomeReads_ = forRead;
  // Also when an await throws (a cancelled caller): a read left marked as running would stall every later one.
  struct EndRead {
    TlsStream& t;
    ~EndRead() {
      if (t.sweeper_) t.sweeper_->Remove(&t);
      t.parking_ = false;  // a cancel that came after the read had completed
      t.callOff_ = false;
      t.readSomeReads_ = false;
      t.reading_ = false;
      t.NotifyChange();
    }
  } end{*this};
  for (;;) {
    if (!in_) in_ = std::make_unique_for_overwrite<char[]>(kInputCapacity);
    // The event loop tries the read at once and otherwise waits with the socket's registration as it is (a
    // readiness wait would re-arm it: one more system call per request). A peer quiet for a while has
    // the read cancelled by the sweeper (OnIdle); the buffers go back and the wait goes on without one.
    if (sweeper_) sweeper_->Add(this);
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(in_.get(), kInputCapacity),
                                                  asio::bind_cancellation_slot(park_.slot(), kTuple));
    if (sweeper_) sweeper_->Remove(this);
    if (!ec) {
      inBeg_ = 0;
      inEnd_ = n;
      break;
    }
    if (ec == asio::error::operation_aborted && callOff_ && sock_.is_open()) {
      ReleaseBuffers();
      calledOff_ = true;
      break;
    }
    if (ec == asio::error::operation_aborted && parking_ && sock_.is_open()) {
      parking_ = false;
      ReleaseBuffers();
      auto [wec] = co_await sock_.async_wait(asio::socket_base::wait_read,
                                             asio::bind_cancellation_slot(park_.slot(), kTuple));
      if (wec == asio::error::operation_aborted && callOff_ && sock_.is_open()) {
        calledOff_ = true;
        break;
      }
      if (wec) {
        readErr_ = wec;
        break;
      }
      continue;
    }
    if (ec == asio::error::eof) {
      inEof_ = true;
    } else {
      readErr_ = ec;
    }
    break;
  }
}

asio::awaitable<boost::system::error_code> TlsStream::Flush(bool waitForOthers) {
  for (;;) {
    if (writeErr_) co_return writeErr_;
    if (flushing_) {
      if (!waitForOthers) co_return boost::system::error_code();
      co_await WaitForChange();
      continue;
    }
    if (out_.empty()) co_return boost::system::error_code();
    flushing_ = true;
    sending_.swap(out_);
    boost::system::error_code ec;
    {
      struct EndSend {
        TlsStream& t;
        ~EndSend() {
          t.sending_.clear();
          t.flushing_ = false;
          t.NotifyChange();
        }
      } end{*this};
      std::size_t n = 0;
      std::tie(ec, n) = co_await asio::async_write(sock_, asio::buffer(sending_), kTuple);
    }
    if (ec) writeErr_ = ec;
    // A reader that only had its own record to send (an alert, a key update's answer) goes back to reading:
    // records a writer queued meanwhile are that writer's to send, and it is woken for them.
    if (!waitForOthers) co_return writeErr_;
  }
}

std::string TlsStream::FailureText(int sslError) {
  // The texts the Asio TLS layer gave for these errors, which logs and alerts already know.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  boost::system::error_code ec;
  if (sslError == SSL_ERROR_SSL || (sslError == SSL_ERROR_SYSCALL && e != 0)) {
    ec.assign(static_cast<int>(e), asio::error::get_ssl_category());
  } else if (sslError == SSL_ERROR_SYSCALL) {
    ec = asio::ssl::error::unspecified_system_error;
  } else {
    return fmt::format("unexpected TLS state {}", sslError);
  }
  return ec.message();
}

asio::awaitable<base::Status> TlsStream::Accept() {
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      // The server's last flight (and any session tickets) goes out before the stream is handed over.
      if (auto ec = co_await Flush(true)) co_return base::Fail(ec.message());
      co_return base::Ok();
    }
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ) {
      if (auto ec = co_await Flush(true)) co_return base::Fail(ec.message());
      co_await FillInput();
      if (inEnd_ == inBeg_) {
        if (readErr_) co_return base::Fail(readErr_.message());
        if (inEof_) co_return base::Fail(boost::system::error_code(asio::ssl::error::stream_truncated).message());
      }
      continue;
    }
    std::string why = FailureText(err);
    // The alert OpenSSL queued tells the client why.
    (void)co_await Flush(true);
    co_return base::Fail(std::move(why));
  }
}

asio::awaitable<base::Status> TlsStream::WaitReadable() {
  // Plaintext OpenSSL decrypted already, or received bytes it has not taken yet: a read goes on at once.
  if (SSL_has_pending(ssl_) == 1 || inEnd_ > inBeg_ || inEof_ || readErr_) co_return base::Ok();
  if (reading_) {
    // Another operation reads the socket: its outcome is what a read would see.
    co_await WaitForChange();
    co_return base::Ok();
  }
  waitingReadable_ = true;
  struct EndWait {
    TlsStream& t;
    ~EndWait() {
      if (t.sweeper_) t.sweeper_->Remove(&t);
      t.waitingReadable_ = false;
    }
  } end{*this};
  if (sweeper_) sweeper_->Add(this);
  auto [ec] = co_await sock_.async_wait(asio::socket_base::wait_read, kTuple);
  if (ec) co_return base::Fail(fmt::format("read tls {}: {}", remote_, ec.message()));
  co_return base::Ok();
}

void TlsStream::AsyncWaitReadable(std::function<void(base::Status)> ready) {
  // As WaitReadable: a read goes on at once, or waits for the read another operation has under way.
  if (SSL_has_pending(ssl_) == 1 || inEnd_ > inBeg_ || inEof_ || readErr_ || reading_) {
    asio::post(sock_.get_executor(), [ready = std::move(ready)] { ready(base::Ok()); });
    return;
  }
  waitingReadable_ = true;
  if (sweeper_) sweeper_->Add(this);
  sock_.async_wait(asio::socket_base::wait_read,
                   [this, ready = std::move(ready)](const boost::system::error_code& ec) {
                     if (sweeper_) sweeper_->Remove(this);
                     waitingReadable_ = false;
                     if (ec) {
                       ready(base::Fail(fmt::format("read tls {}: {}", remote_, ec.message())));
                     } else {
                       ready(base::Ok());
                     }
                   });
}

bool TlsStream::CallOffRead() {
  // Only ReadSome's own socket read: not a handshake's or a write's, nor one waiting for another's.
  if (!reading_ || !readSomeReads_ || callOff_) return false;
  callOff_ = true;
  park_.emit(asio::cancellation_type::total);
  return true;
}

asio::awaitable<base::Result<std::size_t>> TlsStream::ReadSome(std::span<char> buf) {
  if (buf.empty()) co_return 0;
  const int want = static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX));
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl_, buf.data(), want);
    if (n > 0) {
      // A key update answered or similar: send it (unless a send in flight takes it along).
      if (!out_.empty()) (void)co_await Flush(false);
      co_return static_cast<std::size_t>(n);
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ) {
      if (!out_.empty()) (void)co_await Flush(false);
      calledOff_ = false;
      co_await FillInput(true);
      if (calledOff_) {
        calledOff_ = false;
        co_return base::Fail(ErrReadCalledOff);
      }
      if (inEnd_ == inBeg_ && readErr_) co_return base::Fail(fmt::format("read tls {}: {}", remote_, readErr_.message()));
      continue;
    }
    if (err == SSL_ERROR_ZERO_RETURN) co_return base::Fail(ErrEOF);
    // A peer that closes TCP without close_notify ends the stream as well; HTTP framing detects truncation.
    if (inEof_ && inEnd_ == inBeg_ &&
        (err == SSL_ERROR_SYSCALL || ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
      ERR_clear_error();
      co_return base::Fail(ErrEOF);
    }
    std::string why = FailureText(err);
    if (!out_.empty()) (void)co_await Flush(false);
    co_return base::Fail(fmt::format("read tls {}: {}", remote_, why));
  }
}

asio::awaitable<base::Status> TlsStream::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const std::size_t batch = std::min(data.size(), kWriteBatch);
    ERR_clear_error();
    int n = SSL_write(ssl_, data.data(), static_cast<int>(batch));
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      if (auto ec = co_await Flush(true)) co_return base::Fail(fmt::format("write tls {}: {}", remote_, ec.message()));
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ) {
      // The TLS layer needs the peer's bytes before it can go on (a handshake message after the handshake).
      // They come from the input buffer, or from the socket: this call reads it unless a read is already
      // waiting there, whose bytes then serve both.
      if (auto ec = co_await Flush(true)) co_return base::Fail(fmt::format("write tls {}: {}", remote_, ec.message()));
      co_await FillInput();
      if (inEnd_ == inBeg_ && readErr_) {
        co_return base::Fail(fmt::format("write tls {}: {}", remote_, readErr_.message()));
      }
      continue;
    }
    std::string why = FailureText(err);
    (void)co_await Flush(true);
    co_return base::Fail(fmt::format("write tls {}: {}", remote_, why));
  }
  co_return base::Ok();
}

asio::awaitable<base::Status> TlsStream::CloseWrite() {
  if (closedWrite_) co_return base::Ok();
  closedWrite_ = true;
  // Send close_notify without waiting for the peer's; reading goes on as before.
  ERR_clear_error();
  int r = SSL_shutdown(ssl_);
  if (r < 0) {
    int err = SSL_get_error(ssl_, r);
    std::string why = FailureText(err);
    co_return base::Fail(fmt::format("close tls {}: {}", remote_, why));
  }
  auto ec = co_await Flush(true);
  if (ec && ec != asio::error::eof) co_return base::Fail(fmt::format("close tls {}: {}", remote_, ec.message()));
  co_return base::Ok();
}

void TlsStream::Close() { local_.Close(sock_); }

std::optional<TlsStream::State> InspectTlsStream(Stream& s) {
  if (auto* t = dynamic_cast<TlsStream*>(&s)) return t->Inspect();
  return std::nullopt;
}

}  // namespace kavren::net::tls
