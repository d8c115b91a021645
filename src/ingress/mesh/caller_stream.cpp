/*
 * Lets a task use a mesh stream whose connection runs on another executor. Reads and writes are
 * forwarded and awaited, and a count of those still in flight, together with a closed flag,
 * decides how the first close ends the stream; later closes do nothing.
 */
#include "ingress/mesh/caller_stream.h"

#include <string>
#include <utility>

#include "ingress/mesh/transport.h"

namespace kavren::ingress {

namespace {

// Its calls all come from ex_, so the counters need no lock.
class callerStreamConn final : public net::Stream {
 public:
  callerStreamConn(std::shared_ptr<streamConn> c, asio::any_io_executor ex, std::shared_ptr<void> keep)
      : keep_(std::move(keep)), c_(std::move(c)), ex_(std::move(ex)) {}
  ~callerStreamConn() override { Close(); }

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (closed_) co_return base::Fail(std::string("mesh stream closed"));
    // Raised before the await, so that a Close from a timer during the wait sees the read; lowered
    // on resumption, so the wrapper must outlive the call.
    ++pending_;
    auto r = co_await c_->ReadSome(buf);
    --pending_;
    co_return r;
  }
  asio::awaitable<base::Status> WriteAll(std::string_view data) override {
    if (closed_) co_return base::Fail(std::string("mesh stream closed"));
    ++pending_;
    auto r = co_await c_->WriteAll(data);
    --pending_;
    co_return r;
  }
  // Leaves closed_ alone: the answer can still be read after our side has ended.
  asio::awaitable<base::Status> CloseWrite() override { co_return co_await c_->CloseWrite(); }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (pending_ > 0) {
      c_->Abort();
    } else {
      c_->Close();
    }
  }
  asio::any_io_executor GetExecutor() override { return ex_; }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }

 private:
  // First, so that it goes last: a transport closed by its release must not meet the stream still open.
  std::shared_ptr<void> keep_;
  std::shared_ptr<streamConn> c_;
  asio::any_io_executor ex_;
  int pending_ = 0;
  bool closed_ = false;
};

}  // namespace

// s is shared because callers may keep a second handle, as the HTTP code does to abort a body's
// drain.
net::StreamPtr callerStream(std::shared_ptr<streamConn> s, asio::any_io_executor ex, std::shared_ptr<void> keep) {
  return std::make_unique<callerStreamConn>(std::move(s), std::move(ex), std::move(keep));
}

}  // namespace kavren::ingress
