// HTTP/2 connections on nghttp2: a reader coroutine feeds received bytes to the session, a writer coroutine
// drains the frames the session wants to send, and every request runs as its own handler coroutine on the
// same executor. Flow control credit is returned only as handlers read the body, so a slow handler slows
// its client instead of buffering without bound.
//
// Copies on the way out: response fields are lower-cased once into the stream's head block, which nghttp2
// reads in place (NGHTTP2_NV_FLAG_NO_COPY_*) when it packs the HEADERS frame; DATA is taken with
// NGHTTP2_DATA_FLAG_NO_COPY, and the send-data callback writes the frame header and the stream's queued
// bytes straight into the connection's write buffer, the plaintext the TLS stream encrypts in one batch.
// A connection reads into a small buffer while idle or while its reads are small, and an idle one gives back
// its larger read and write buffers; quiet for a while (the idle sweeper), also its write buffer and the
// pages of nghttp2's frame buffer and stream map (SessionMemory), and it parks: the reader's read is called
// off and both coroutines end, leaving one readability wait of the event loop that starts the reader again;
// whatever must be sent meanwhile (a PING, a GOAWAY) starts the writer again. A busy connection pays nothing
// for this: its reads are never called off.
#include <nghttp2/nghttp2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/core.h>

#include "base/context.h"
#include "base/strings.h"
#include "net/async_readable.h"
#include "net/http/client_internal.h"
#include "net/http/server_internal.h"
#include "net/idle_sweeper.h"

namespace kavren::net::http::detail {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;  // a TLS record's plaintext: what one read of it gives at most
constexpr std::size_t kIdleRead = 1024;        // read buffer while idle or reads are small (usually one HEADERS)
constexpr std::size_t kWriteBatch = 64 * 1024;        // frames gathered before a write
constexpr std::size_t kKeepWriteBuffer = 4 * 1024;    // write buffer kept by a connection with no stream open
constexpr std::size_t kStreamBufferLimit = 64 * 1024;  // response bytes queued per stream before Write waits
constexpr int32_t kInitialWindow = 1 << 20;           // per stream and for the connection
// The id the logging layer puts on every response (a value of its own each time).
constexpr std::string_view kRequestIDHeader = "X-Request-Id";

const base::Error ErrStreamClosed = base::Error::Sentinel("http2: stream closed");

// Which blocks are the frame buffer and the stream map, that nothing lives in the frame buffer between frames
// and that an empty map is all zero bytes, was checked against nghttp2 1.52: look again before building with
// another version.
static_assert(NGHTTP2_VERSION_NUM >= 0x013400 && NGHTTP2_VERSION_NUM < 0x013500,
              "the session memory release relies on nghttp2 1.52's session layout");

// nghttp2's memory for one session. All of it comes from the process allocator but two blocks made with the
// session, which get pages of their own in one mapping so that a quiet connection can hand them back to the
// kernel (Release); what touches them next faults the pages in again, zeroed:
//  - the frame buffer, the 16 KiB in which the session packs each frame it sends, which holds nothing
//    between frames;
//  - the stream map's bucket table (one page), all zero while no stream is kept, which is how a quiet
//    connection finds it (closed streams are not kept: nghttp2_option_set_no_closed_streams).
class SessionMemory {
 public:
  SessionMemory() = default;
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;
  ~SessionMemory() {
    if (region_ != nullptr) ::munmap(region_, kRegion);
  }

  nghttp2_mem Mem() { return nghttp2_mem{this, Malloc, Free, Calloc, Realloc}; }
  // Around the making of the session, whose blocks of these sizes are the frame buffer and the stream map.
  void Making(bool on) { making_ = on; }
  // Only while the session has nothing to send (no frame under way in the buffer).
  void Release() {
    if (frames_ != nullptr && !framesReleased_ && ::madvise(frames_, kFrameRoom, MADV_DONTNEED) == 0) {
      framesReleased_ = true;
    }
    if (map_ != nullptr && !mapReleased_ && AllZero(map_, kMapBytes) && ::madvise(map_, kMapBytes, MADV_DONTNEED) == 0) {
      mapReleased_ = true;
    }
  }
  // The session may pack a frame again (and keep streams: the map page comes back on its first write).
  void InUse() { framesReleased_ = mapReleased_ = false; }

 private:
  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kMapBytes = kPage;  // 256 buckets
  static constexpr std::size_t kFrameBufferAtLeast = 16 * 1024;
  static constexpr std::size_t kFrameRoom = 5 * kPage;  // a 16 KiB frame, its header and padding length
  static constexpr std::size_t kRegion = kMapBytes + kFrameRoom;

  static SessionMemory& Of(void* ud) { return *static_cast<SessionMemory*>(ud); }
  static bool AllZero(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    return b[0] == 0 && std::memcmp(b, b + 1, n - 1) == 0;
  }
  // The mapping, made on first use; false when it cannot be (the blocks then come from the allocator).
  bool Region() {
    if (region_ != nullptr) return true;
    if (regionFailed_ || static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) != kPage) return false;
    void* p = ::mmap(nullptr, kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      regionFailed_ = true;
      return false;
    }
    region_ = static_cast<char*>(p);
    return true;
  }
  // A block of the mapping that nghttp2 gave back: its pages go back too, and nothing is handed out there again.
  void Drop(void* ptr) {
    if (ptr == frames_) {
      (void)::madvise(frames_, kFrameRoom, MADV_DONTNEED);
      frames_ = nullptr;
    } else {
      (void)::madvise(map_, kMapBytes, MADV_DONTNEED);
      map_ = nullptr;
    }
  }
  bool Ours(const void* ptr) const { return ptr != nullptr && (ptr == frames_ || ptr == map_); }
  std::size_t SizeOf(const void* ptr) const { return ptr == frames_ ? framesSize_ : kMapBytes; }

  static void* Malloc(size_t size, void* ud) {
    SessionMemory& m = Of(ud);
    if (m.making_ && !m.framesTaken_ && size >= kFrameBufferAtLeast && size <= kFrameRoom && m.Region()) {
      m.framesTaken_ = true;
      m.frames_ = m.region_ + kMapBytes;
      m.framesSize_ = size;
      return m.frames_;
    }
    return std::malloc(size);
  }
  static void Free(void* ptr, void* ud) {
    SessionMemory& m = Of(ud);
    if (m.Ours(ptr)) {
      m.Drop(ptr);
      return;
    }
    std::free(ptr);
  }
  static void* Calloc(size_t n, size_t size, void* ud) {
    SessionMemory& m = Of(ud);
    if (m.making_ && !m.mapTaken_ && n * size == kMapBytes && m.Region()) {
      m.mapTaken_ = true;
      m.map_ = m.region_;  // fresh anonymous pages are zero
      return m.map_;
    }
    return std::calloc(n, size);
  }
  static void* Realloc(void* ptr, size_t size, void* ud) {
    SessionMemory& m = Of(ud);
    if (ptr == nullptr) return Malloc(size, ud);
    if (!m.Ours(ptr)) return std::realloc(ptr, size);
    if (ptr == m.frames_ && size <= kFrameRoom) {
      m.framesSize_ = size;
      return ptr;
    }
    void* p = std::malloc(size);
    if (p == nullptr) return nullptr;
    std::memcpy(p, ptr, std::min<std::size_t>(size, m.SizeOf(ptr)));
    m.Drop(ptr);
    return p;
  }

  bool making_ = false;
  bool regionFailed_ = false;
  char* region_ = nullptr;
  char* frames_ = nullptr;  // in region_, or null
  char* map_ = nullptr;     // in region_, or null
  bool framesTaken_ = false, mapTaken_ = false;
  bool framesReleased_ = false, mapReleased_ = false;
  std::size_t framesSize_ = 0;
};

// The GOAWAY code for a fatal error of nghttp2_session_mem_recv.
uint32_t FatalErrorCode(ssize_t rv) {
  switch (rv) {
    case NGHTTP2_ERR_BAD_CLIENT_MAGIC:
      return NGHTTP2_PROTOCOL_ERROR;
    case NGHTTP2_ERR_NOMEM:
      return NGHTTP2_INTERNAL_ERROR;
    default:
      // A flood: frames we must answer while the peer reads none of ours, CONTINUATION frames without end,
      // or a header block cut off by OnHeader (NGHTTP2_ERR_CALLBACK_FAILURE, which no other callback returns).
      return NGHTTP2_ENHANCE_YOUR_CALM;
  }
}

class H2Conn;
class H2Writer;

struct H2Stream {
  H2Stream(int32_t id, const asio::any_io_executor& ex) : id(id), inEvent(ex), outEvent(ex) {}
  int32_t id;
  Request req;  // method, requestURI (":path") and host (":authority") are filled as the fields arrive
  std::size_t headerBytes = 0;
  std::size_t fields = 0;
  bool tooLarge = false;
  bool cookieSplit = false;
  std::string cookie;  // the crumbs of a split cookie field joined so far
  bool dispatched = false;

  std::string in;  // received body bytes not yet read by the handler
  bool inEOF = false;
  bool discard = false;  // the handler is done: consume whatever still arrives
  Event inEvent;
  bool expectContinue = false;
  bool continueSent = false;

  std::string out;  // response body bytes not yet taken by nghttp2
  std::size_t outPos = 0;
  bool outEOF = false;
  bool submitted = false;
  bool deferred = false;
  Event outEvent;
  // Since when queued bytes wait for nghttp2 to take them (max: none wait); the connection's timer resets
  // the stream when a closed window keeps them there for the stalled-write period.
  Clock::time_point waitingSince = Clock::time_point::max();
  bool stalled = false;

  // The response's :status and fields (names lower-cased, values sanitised) that the queued HEADERS frame
  // points into; lives with the stream, which nghttp2 drops from its queue before the stream goes.
  std::string head;

  bool closed = false;
  H2Writer* writer = nullptr;
  // The handler stops: its context is cancelled and both of its waits wake to see why.
  void CancelHandler() {
    if (req.ctx) req.ctx->Cancel();
    inEvent.Notify();
    outEvent.Notify();
  }
  // Open streams of the connection, which owns them through `self` while they are listed.
  std::shared_ptr<H2Stream> self;
  H2Stream* prev = nullptr;
  H2Stream* next = nullptr;
};

class H2Conn final : public ConnBase, public std::enable_shared_from_this<H2Conn>, private IdleWait {
 public:
  H2Conn(std::shared_ptr<Server::State> srv, std::shared_ptr<Stream> s, std::optional<TLSInfo> tls,
         std::string remote)
      : srv_(std::move(srv)),
        stream_(std::move(s)),
        tls_(std::move(tls)),
        remote_(std::move(remote)),
        ex_(stream_->GetExecutor()),
        writeEvent_(ex_),
        timer_(ex_),
        sweeper_(IdleSweeper::Of(ex_)),
        ownWait_(OwnWait(*stream_)) {}
  ~H2Conn() override {
    if (sweeper_) sweeper_->Remove(this);
    // Gone without closing (its event loop was torn down while it was open): no open stream may keep itself.
    while (open_ != nullptr) Unlink(*open_);
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  static asio::awaitable<void> Run(std::shared_ptr<H2Conn> self);
  void BeginShutdown() override {
    shutdown_ = true;
    SendGoaway();
  }
  void ForceClose() override { CloseNow(); }

  nghttp2_session* Session() { return session_; }
  bool Closed() const { return closed_; }
  // Something to send: wakes the writer, or starts it again when it has parked.
  void Kick() {
    parkWriter_ = false;
    if (!writerParked_) {
      writeEvent_.Notify();
    } else if (!closed_) {
      writerParked_ = false;
      asio::co_spawn(ex_, Writer(shared_from_this()), asio::detached);
    }
  }
  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    stream_->Close();
    // Streams hold their request body, which holds this connection: drop them to break that cycle.
    std::vector<std::shared_ptr<H2Stream>> streams;
    while (open_ != nullptr) streams.push_back(Unlink(*open_));
    pending_.clear();
    for (auto& st : streams) {
      st->closed = true;
      st->CancelHandler();
    }
    Kick();
  }
  // New data or a new head for a stream: let nghttp2 pick it up.
  void Resume(H2Stream& st) {
    if (closed_ || st.closed) return;
    if (st.submitted && st.deferred) {
      st.deferred = false;
      nghttp2_session_resume_data(session_, st.id);
    }
    Kick();
  }
  const std::shared_ptr<Server::State>& Srv() const { return srv_; }
  // No stream open and no handler running.
  bool Idle() const { return open_ == nullptr && active_ == 0; }
  bool WriteStalled() const { return writeStalled_; }
  // Bytes were queued on a stream with none waiting before: start its stalled-write clock.
  void Queued(H2Stream& st) {
    if (st.waitingSince != Clock::time_point::max()) return;
    st.waitingSince = Clock::now();
    if (srv_->opts.writeStallTimeout > base::Duration::zero()) {
      ArmTimer(st.waitingSince + srv_->opts.writeStallTimeout);
    }
  }

 private:
  friend struct Callbacks;
  void Link(std::shared_ptr<H2Stream> st) {
    H2Stream* p = st.get();
    p->self = std::move(st);
    p->prev = nullptr;
    p->next = open_;
    if (open_ != nullptr) open_->prev = p;
    open_ = p;
  }
  // Takes the stream off the open list and hands over the list's reference.
  std::shared_ptr<H2Stream> Unlink(H2Stream& st) {
    (st.prev != nullptr ? st.prev->next : open_) = st.next;
    if (st.next != nullptr) st.next->prev = st.prev;
    st.prev = st.next = nullptr;
    return std::move(st.self);
  }
  void SendGoaway() {
    if (closed_ || goaway_ || session_ == nullptr) return;
    goaway_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    Kick();
  }
  bool SessionOver() {
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return true;
    return goaway_ && Idle();
  }
  // The session made, SETTINGS queued, the connection registered and its writer started; false when the
  // session could not be made (the stream is closed).
  bool Start();
  // Runs the reader; when it has not parked, ends the connection.
  static asio::awaitable<void> Serve(std::shared_ptr<H2Conn> self);
  asio::awaitable<void> Reader();
  // The reader's read was called off with no stream open: it ends, and a readability wait (no coroutine)
  // starts it again.
  void ParkReader();
  static asio::awaitable<void> Writer(std::shared_ptr<H2Conn> self);
  static asio::awaitable<void> Handle(std::shared_ptr<H2Conn> self, std::shared_ptr<H2Stream> st);
  void Dispatch();
  void ArmTimer(Clock::time_point at);
  void OnTimer(const boost::system::error_code& ec);
  // The sweeper's word that the writer has waited a while with nothing to send and no stream open.
  void OnIdle() override;
  // The stalled-write checks of OnTimer; the next time one is due (max: none).
  Clock::time_point CheckStalls(Clock::time_point now);
  // The reader discards what still arrives, for kLingerTimeout at most.
  void StartLinger();

  std::shared_ptr<Server::State> srv_;
  std::shared_ptr<Stream> stream_;
  std::optional<TLSInfo> tls_;
  std::string remote_;
  asio::any_io_executor ex_;
  uint64_t id_ = 0;
  SessionMemory mem_;
  nghttp2_session* session_ = nullptr;

  H2Stream* open_ = nullptr;  // open streams, newest first
  std::vector<std::shared_ptr<H2Stream>> pending_;
  int active_ = 0;  // handlers running
  bool closed_ = false;
  bool shutdown_ = false;
  bool goaway_ = false;
  Event writeEvent_;
  std::string outBuf_;  // frames to write; DATA payloads land here straight from the streams' queues
  std::unique_ptr<char[]> readBuf_;  // kReadChunk while streams are open and reads come in bulk
  bool bulkRead_ = false;            // recent reads were large: the next one takes readBuf_
  std::unique_ptr<char[]> idleBuf_;  // kIdleRead, the read buffer otherwise; none while the reader is parked
  bool readerInRead_ = false;        // the reader waits in a read
  bool readerParked_ = false;        // the reader has ended; a readability wait starts it again
  bool parkWriter_ = false;          // the sweeper asked the waiting writer to end
  bool writerParked_ = false;        // the writer has ended; Kick starts it again
  Clock::time_point writeSince_ = Clock::time_point::max();  // a socket write under way took nothing since
  bool writeStalled_ = false;
  // The session is over: the reader discards input until the client's end or the bytes bound, and the
  // connection closes then or at lingerUntil_, which also bounds the write of the session's last frames.
  bool lingering_ = false;
  bool writeClosed_ = false;  // the session's last frames and the end of our side are out
  Clock::time_point lingerUntil_ = Clock::time_point::max();
  std::size_t lingered_ = 0;

  asio::steady_timer timer_;
  Clock::time_point timerAt_ = Clock::time_point::max();
  Clock::time_point lastRead_ = Clock::now();
  Clock::time_point idleSince_ = Clock::now();
  Clock::time_point pingAt_{};
  bool pingSent_ = false;
  IdleSweeper* sweeper_;
  AsyncReadable* ownWait_;  // the stream's readability wait without a coroutine, when it has one
};

class H2Body final : public Body {
 public:
  H2Body(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> st) : c_(std::move(c)), st_(std::move(st)) {}
  asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) override;

 private:
  std::shared_ptr<H2Conn> c_;
  std::shared_ptr<H2Stream> st_;
};

class H2Writer final : public ResponseWriter {
 public:
  H2Writer(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> st) : c_(std::move(c)), st_(std::move(st)) {
    isHead_ = st_->req.method == "HEAD";
  }
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  asio::awaitable<base::Status> Write(std::string_view data) override;
  asio::awaitable<base::Status> Flush() override;
  void Abort() override;
  void Finish();
  bool Submitted() const { return st_->submitted; }
  bool Aborted() const { return aborted_; }

 private:
  void Submit(bool final);
  base::Status Usable() const {
    if (st_->stalled || c_->WriteStalled()) return base::Fail(ErrWriteStalled);
    if (aborted_ || st_->closed || c_->Closed()) return base::Fail(ErrStreamClosed);
    return base::Ok();
  }

  std::shared_ptr<H2Conn> c_;
  std::shared_ptr<H2Stream> st_;
  http::Header header_;
  int status_ = 0;
  bool bodyAllowed_ = true;
  bool isHead_ = false;
  bool aborted_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
};

// ---- nghttp2 callbacks ----

struct Callbacks {
  static H2Conn* Conn(void* ud) { return static_cast<H2Conn*>(ud); }
  static H2Stream* StreamOf(nghttp2_session* s, int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(s, id));
  }

  static int OnBeginHeaders(nghttp2_session* s, const nghttp2_frame* frame, void* ud) {
    H2Conn* c = Conn(ud);
    if (c->closed_ || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<H2Stream>(frame->hd.stream_id, c->ex_);
    nghttp2_session_set_stream_user_data(s, frame->hd.stream_id, st.get());
    c->Link(std::move(st));
    return 0;
  }

  static int OnHeader(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name, size_t nameLen,
                      const uint8_t* value, size_t valueLen, uint8_t, void* ud) {
    H2Conn* c = Conn(ud);
    if (c->closed_) return 0;
    H2Stream* st = StreamOf(s, frame->hd.stream_id);
    if (st == nullptr) return 0;
    // RFC 9113 section 6.5.2: the header list size counts 32 bytes per field. The field count leaves the
    // pseudo-headers out (HTTP/1.1's request line) and counts each cookie crumb: each is a field the client
    // sent and one more join for us, as each repeated line is on HTTP/1.1.
    st->headerBytes += nameLen + valueLen + 32;
    // A head that ends past the limit is answered 431 (below). A block, trailers too, that runs a whole
    // frame further is a flood: decoding it to its end would spend what the limit caps, without bound when
    // frames of one-byte references to a large indexed field keep coming, so the connection ends now
    // (Reader sends the GOAWAY).
    if (st->headerBytes > c->srv_->opts.maxHeaderBytes + c->srv_->opts.http2.maxReadFrameSize) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (st->dispatched) return 0;  // trailers are not passed on
    std::string_view n(reinterpret_cast<const char*>(name), nameLen);
    if (!n.starts_with(":")) ++st->fields;
    if (st->headerBytes > c->srv_->opts.maxHeaderBytes || st->fields > kMaxHeaderFields) {
      st->tooLarge = true;
      return 0;
    }
    std::string_view v(reinterpret_cast<const char*>(value), valueLen);
    if (n == ":method") {
      st->req.method = v;
    } else if (n == ":path") {
      st->req.requestURI = v;
    } else if (n == ":authority") {
      st->req.host = v;
    } else if (n.starts_with(":")) {
      // :scheme is checked by nghttp2, which also refuses unknown pseudo-headers
    } else if (n == "host") {
      if (st->req.host.empty()) st->req.host = v;
    } else if (n == "cookie" && st->req.header.Has("Cookie")) {
      // RFC 9113 section 8.2.3: split cookie fields are joined for HTTP/1.1 semantics; appended here and
      // stored once when the block ends, so that many crumbs do not copy the growing value each time.
      if (!st->cookieSplit) {
        st->cookieSplit = true;
        st->cookie = st->req.header.Get("Cookie");
      }
      st->cookie += "; ";
      st->cookie += v;
    } else {
      st->req.header.Add(n, v);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* s, const nghttp2_frame* frame, void* ud) {
    H2Conn* c = Conn(ud);
    if (c->closed_) return 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        H2Stream* st = StreamOf(s, frame->hd.stream_id);
        if (st == nullptr) return 0;
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          st->inEOF = true;
          st->inEvent.Notify();
        }
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST && !st->dispatched) {
          st->dispatched = true;
          if (st->cookieSplit) st->req.header.Set("Cookie", std::move(st->cookie));
          c->pending_.push_back(st->self);
        }
        break;
      }
      case NGHTTP2_DATA: {
        H2Stream* st = StreamOf(s, frame->hd.stream_id);
        if (st != nullptr && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
          st->inEOF = true;
          st->inEvent.Notify();
        }
        break;
      }
      default:
        break;
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    if (Conn(ud)->closed_) return 0;
    H2Stream* st = StreamOf(s, id);
    if (st == nullptr || st->discard) {
      nghttp2_session_consume(s, id, len);
      return 0;
    }
    st->in.append(reinterpret_cast<const char*>(data), len);
    st->inEvent.Notify();
    return 0;
  }

  static int OnStreamClose(nghttp2_session* s, int32_t id, uint32_t, void* ud) {
    H2Conn* c = Conn(ud);
    if (c->closed_) return 0;  // the streams were let go with the connection
    H2Stream* st = StreamOf(s, id);
    if (st == nullptr) return 0;
    st->closed = true;
    // The client reset the stream or the exchange is over: a handler still waiting on its context stops.
    st->CancelHandler();
    nghttp2_session_set_stream_user_data(s, id, nullptr);
    // Last use of st: the list's reference may be the last one.
    std::shared_ptr<H2Stream> gone = c->Unlink(*st);
    if (c->open_ == nullptr) c->idleSince_ = Clock::now();
    return 0;
  }

  // Reserves queued bytes for a DATA frame; they stay in the stream's queue until SendData writes them.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    std::size_t avail = st->out.size() - st->outPos;
    std::size_t n = std::min(length, avail);
    // Taken bytes are progress; what is left starts waiting anew.
    st->waitingSince = avail > n ? Clock::now() : Clock::time_point::max();
    if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == avail && st->outEOF) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  // Called within the same nghttp2_session_mem_send as the ReadBody that reserved `length` bytes, so the
  // stream is still there. RFC 9113 section 6.1: frame header, pad length, data, padding.
  static int SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* source, void* ud) {
    H2Conn* c = Conn(ud);
    auto* st = static_cast<H2Stream*>(source->ptr);
    std::string& out = c->outBuf_;
    const std::size_t pad = frame->data.padlen;
    out.append(reinterpret_cast<const char*>(framehd), 9);
    if (pad > 0) out.push_back(static_cast<char>(pad - 1));
    out.append(st->out, st->outPos, length);
    if (pad > 1) out.append(pad - 1, '\0');
    st->outPos += length;
    if (st->outPos == st->out.size()) {
      st->out.clear();
      st->outPos = 0;
    } else if (st->outPos >= kStreamBufferLimit) {
      // A writer that keeps the queue from ever running dry would otherwise grow it by the whole body
      // (every append then lands in cold memory, and reallocations copy it all): drop the sent prefix.
      st->out.erase(0, st->outPos);
      st->outPos = 0;
    }
    st->outEvent.Notify();
    return 0;
  }
};

// ---- connection ----

std::array<nghttp2_settings_entry, 4> ServerSettings(const ServerOptions& o) {
  return {{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.http2.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, o.http2.maxReadFrameSize},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kInitialWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(o.maxHeaderBytes)},
  }};
}

base::Error SettingsError(const ServerOptions& o, int rv) {
  return base::Errorf("http2: settings refused ({}): max concurrent streams {}, max frame size {}, max header list "
                      "size {}", nghttp2_strerror(rv), o.http2.maxConcurrentStreams, o.http2.maxReadFrameSize,
                      o.maxHeaderBytes);
}

asio::awaitable<void> H2Conn::Run(std::shared_ptr<H2Conn> self) {
  if (!self->Start()) co_return;
  co_await Serve(std::move(self));
}

asio::awaitable<void> H2Conn::Serve(std::shared_ptr<H2Conn> self) {
  try {
    co_await self->Reader();
  } catch (const std::exception& e) {
    self->readerParked_ = false;
    self->srv_->Log("http_connection_error", base::Error(e.what()));
  }
  // Registered still, its timer running: the readability wait serves on.
  if (self->readerParked_) co_return;
  self->CloseNow();
  self->timer_.cancel();
  self->srv_->Unregister(self->id_);
}

void H2Conn::ParkReader() {
  readerParked_ = true;
  idleBuf_.reset();
  readBuf_.reset();
  srv_->parked.fetch_add(1, std::memory_order_relaxed);
  // A failed wait (the stream closed) starts the reader too: its read fails, and the connection ends.
  AsyncWaitReadable(*stream_, ownWait_, [self = shared_from_this()](base::Status) {
    self->readerParked_ = false;
    self->srv_->parked.fetch_sub(1, std::memory_order_relaxed);
    // The writer too: it is what lists a quiet connection with the sweeper again, and bytes that end inside
    // the TLS layer (a key update) would otherwise leave the reader awake and the connection never parked.
    self->Kick();
    asio::co_spawn(self->ex_, Serve(self), asio::detached);
  });
}

bool H2Conn::Start() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(cbs, Callbacks::SendData);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
  // Priorities are not used, so closed streams serve no purpose; an idle connection then keeps none.
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_mem mem = mem_.Mem();
  mem_.Making(true);
  int rv = nghttp2_session_server_new3(&session_, cbs, this, opt, &mem);
  mem_.Making(false);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    stream_->Close();
    return false;
  }
  const H2Settings& h2 = srv_->opts.http2;
  const auto iv = ServerSettings(srv_->opts);
  if (int sr = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size()); sr != 0) {
    // Without its SETTINGS the server never sends its preface: the client would wait for nothing.
    srv_->Log("http2_configure_error", SettingsError(srv_->opts, sr));
    stream_->Close();
    return false;
  }
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kInitialWindow);

  auto self = shared_from_this();
  auto [id, stopping] = srv_->Register(self, ex_);
  id_ = id;
  if (stopping) BeginShutdown();
  lastRead_ = idleSince_ = Clock::now();
  ArmTimer(std::min(idleSince_ + h2.idleTimeout, h2.readIdleTimeout > base::Duration::zero()
                                                     ? lastRead_ + h2.readIdleTimeout
                                                     : Clock::time_point::max()));
  asio::co_spawn(ex_, Writer(self), asio::detached);
  return true;
}

asio::awaitable<void> H2Conn::Reader() {
  while (!closed_) {
    if (!idleBuf_) idleBuf_ = std::make_unique_for_overwrite<char[]>(kIdleRead);
    std::span<char> buf(idleBuf_.get(), kIdleRead);
    if (Idle()) {
      readBuf_.reset();
    } else if (bulkRead_) {
      if (!readBuf_) readBuf_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
      buf = std::span<char>(readBuf_.get(), kReadChunk);
    }
    readerInRead_ = true;
    auto n = co_await stream_->ReadSome(buf);
    readerInRead_ = false;
    if (!n) {
      if (!n.error().Is(ErrReadCalledOff)) break;
      if (!closed_ && Idle()) {
        ParkReader();
        co_return;
      }
      continue;
    }
    // Requests without a body come in small reads: the large buffer only once a read fills the small one
    // (a body, many streams at once), and back to the small one after a large read came half empty (the end
    // of a body). The read that waits when the last stream ends then holds no heap buffer, and a busy
    // connection of small requests never takes one.
    bulkRead_ = buf.size() == kIdleRead ? *n == kIdleRead : *n > kReadChunk / 2;
    if (lingering_ || nghttp2_session_want_read(session_) == 0) {
      // The session takes nothing more (its GOAWAY is queued or out): read on only so that the close finds
      // no unread input.
      lingered_ += *n;
      if (lingered_ >= kLingerBytes) break;
      continue;
    }
    lastRead_ = Clock::now();
    pingSent_ = false;
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data()), *n);
    if (rv < 0) {
      // A fatal error, for which nghttp2 queues no GOAWAY (it does for protocol errors, which it reports
      // as bytes taken): one says why the connection ends and which streams were taken (RFC 9113 section
      // 5.4.1). The writer sends it before closing; until then the input is discarded.
      nghttp2_session_terminate_session(session_, FatalErrorCode(rv));
      StartLinger();
      Kick();
      continue;
    }
    Dispatch();
    Kick();
  }
  // Wait for the writer to flush what the session still has to say (a GOAWAY), unless it is out already or
  // the stream is dead.
  if (!closed_ && !writeClosed_) {
    asio::steady_timer grace(ex_, std::chrono::milliseconds(100));
    (void)co_await grace.async_wait(kTuple);
  }
}

void H2Conn::StartLinger() {
  if (lingering_) return;
  lingering_ = true;
  lingerUntil_ = Clock::now() + kLingerTimeout;
  ArmTimer(lingerUntil_);
  // The session is over: no stream can be answered any more, so their handlers stop now, not when the
  // linger ends (a proxied request would hold its backend for it). The list is copied: a cancellation can
  // run code that unlinks a stream.
  std::vector<std::shared_ptr<H2Stream>> streams;
  for (H2Stream* st = open_; st != nullptr; st = st->next) streams.push_back(st->self);
  for (auto& st : streams) {
    st->closed = true;
    st->CancelHandler();
  }
}

asio::awaitable<void> H2Conn::Writer(std::shared_ptr<H2Conn> self) {
  while (!self->closed_) {
    self->mem_.InUse();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(self->session_, &data);
      if (n < 0) {
        self->CloseNow();
        break;
      }
      if (n == 0) break;
      self->outBuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (self->outBuf_.size() >= kWriteBatch) break;
    }
    if (self->closed_) break;
    if (!self->outBuf_.empty()) {
      // In pieces, each a sign of progress for the stalled-write clock (CheckStalls).
      base::Status st = base::Ok();
      const base::Duration stall = self->srv_->opts.writeStallTimeout;
      for (std::size_t at = 0; st && at < self->outBuf_.size(); at += kWriteStep) {
        self->writeSince_ = Clock::now();
        if (stall > base::Duration::zero()) self->ArmTimer(self->writeSince_ + stall);
        st = co_await self->stream_->WriteAll(std::string_view(self->outBuf_).substr(at, kWriteStep));
      }
      self->writeSince_ = Clock::time_point::max();
      if (self->Idle() && self->outBuf_.capacity() > kKeepWriteBuffer) {
        std::string().swap(self->outBuf_);
      } else {
        self->outBuf_.clear();
      }
      if (!st) {
        self->CloseNow();
        break;
      }
      continue;
    }
    if (self->SessionOver()) {
      (void)co_await self->stream_->CloseWrite();
      self->writeClosed_ = true;
      if (self->readerInRead_ && !self->closed_) {
        // The reader ends the connection when the client's end comes, or the timer at the linger bound.
        self->StartLinger();
        break;
      }
      self->CloseNow();
      break;
    }
    if (self->Idle() && self->sweeper_ != nullptr) {
      {
        struct Unlist {
          H2Conn& c;
          ~Unlist() { c.sweeper_->Remove(&c); }
        } unlist{*self};
        self->sweeper_->Add(self.get());
        co_await self->writeEvent_.Wait();
      }
      if (self->parkWriter_) {
        // Quiet (OnIdle), and nothing came since: end until Kick has something to send.
        self->parkWriter_ = false;
        if (!self->closed_ && self->Idle() && nghttp2_session_want_write(self->session_) == 0) {
          self->writerParked_ = true;
          co_return;
        }
      }
    } else {
      co_await self->writeEvent_.Wait();
    }
  }
}

void H2Conn::OnIdle() {
  // The writer waits with nothing queued; a frame the session still has to send would live in its buffer.
  if (closed_ || !Idle() || nghttp2_session_want_write(session_) != 0) return;
  std::string().swap(outBuf_);
  mem_.Release();
  // Both coroutines end until the peer or a timer has something for them: a parked connection keeps its
  // objects and one readability wait.
  if (readerInRead_ && stream_->CallOffRead()) {
    parkWriter_ = true;
    writeEvent_.Notify();
  }
}

void H2Conn::Dispatch() {
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& st : pending) {
    if (st->closed) continue;
    asio::co_spawn(ex_, Handle(shared_from_this(), st), asio::detached);
  }
}

asio::awaitable<void> H2Conn::Handle(std::shared_ptr<H2Conn> self, std::shared_ptr<H2Stream> st) {
  ++self->active_;
  H2Writer w(self, st);
  st->writer = &w;
  Request& req = st->req;
  req.proto = "HTTP/2.0";
  req.protoMajor = 2;
  req.protoMinor = 0;
  req.remoteAddr = self->remote_;
  req.tls = self->tls_;
  req.ctx = base::Context::WithCancel(WorkerRootContext());
  if (st->closed) req.ctx->Cancel();

  int bad = 0;
  if (st->tooLarge) {
    bad = 431;
  } else {
    std::string_view target = req.requestURI;
    if (req.method == "CONNECT") {
      // the target is the authority
    } else if (target != "*" && !target.starts_with("/")) {
      bad = 400;
    }
    if (bad == 0 && req.method != "CONNECT") {
      if (!SetURLFromTarget(req.url, target)) bad = 400;
    }
  }
  if (bad == 0 && req.header.Has("Expect")) {
    if (!base::EqualFoldASCII(req.header.Get("Expect"), "100-continue")) {
      bad = 417;
    } else {
      req.header.Del("Expect");
      st->expectContinue = !st->inEOF;
    }
  }
  if (st->inEOF && st->in.empty()) {
    req.contentLength = 0;
  } else {
    req.contentLength = DeclaredLength(req.header);
    req.body = std::make_unique<H2Body>(self, st);
  }

  if (bad != 0) {
    std::string msg = fmt::format("{} {}", bad, StatusText(bad));
    co_await Error(w, msg, bad);
  } else {
    HandlerResult hr = co_await InvokeHandler(*self->srv_->handler, w, req);
    if (hr.outcome == Outcome::kError) {
      self->srv_->Log("http_handler_error", base::Error(hr.what));
      if (!w.Submitted() && !w.Aborted()) {
        // Nothing was sent yet: a plain 500 instead of a reset stream.
        H2Writer ew(self, st);
        st->out.clear();
        st->outPos = 0;
        ew.WriteHeader(500);
        ew.Finish();
      } else {
        w.Abort();
      }
    } else if (hr.outcome == Outcome::kAbort) {
      w.Abort();
    }
  }
  if (!w.Aborted()) w.Finish();
  // The rest of an unread body is not wanted: take it off the flow-control window as it arrives.
  st->discard = true;
  if (!st->in.empty()) {
    nghttp2_session_consume(self->session_, st->id, st->in.size());
    st->in.clear();
  }
  st->writer = nullptr;
  req.ctx->Cancel();
  req.body.reset();
  --self->active_;
  self->Kick();
}

void H2Conn::ArmTimer(Clock::time_point at) {
  if (at >= timerAt_) return;
  timerAt_ = at;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->OnTimer(ec); });
}

void H2Conn::OnTimer(const boost::system::error_code& ec) {
  if (ec) return;
  timerAt_ = Clock::time_point::max();
  if (closed_) return;
  auto now = Clock::now();
  if (lingering_) {
    // Nothing else is due on a connection whose session is over.
    if (now >= lingerUntil_) {
      CloseNow();
    } else {
      ArmTimer(lingerUntil_);
    }
    return;
  }
  const H2Settings& h2 = srv_->opts.http2;
  auto next = Clock::time_point::max();
  if (h2.idleTimeout > base::Duration::zero()) {
    if (Idle()) {
      if (now - idleSince_ >= h2.idleTimeout) {
        SendGoaway();
        return;
      }
      next = std::min(next, idleSince_ + h2.idleTimeout);
    } else {
      next = std::min(next, now + h2.idleTimeout);
    }
  }
  if (h2.readIdleTimeout > base::Duration::zero()) {
    if (!pingSent_) {
      if (now - lastRead_ >= h2.readIdleTimeout) {
        // Health check of a silent connection: a live peer answers with a PING ack.
        pingSent_ = true;
        pingAt_ = now;
        nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
        Kick();
        next = std::min(next, now + h2.pingTimeout);
      } else {
        next = std::min(next, lastRead_ + h2.readIdleTimeout);
      }
    } else if (now - pingAt_ >= h2.pingTimeout) {
      CloseNow();
      return;
    } else {
      next = std::min(next, pingAt_ + h2.pingTimeout);
    }
  }
  next = std::min(next, CheckStalls(now));
  if (next != Clock::time_point::max() && !closed_) ArmTimer(next);
}

Clock::time_point H2Conn::CheckStalls(Clock::time_point now) {
  const base::Duration stall = srv_->opts.writeStallTimeout;
  if (stall <= base::Duration::zero()) return Clock::time_point::max();
  if (writeSince_ != Clock::time_point::max()) {
    if (now - writeSince_ >= stall) {
      // The socket took nothing: every stream is stuck behind it.
      writeStalled_ = true;
      CloseNow();
      return Clock::time_point::max();
    }
  }
  auto next = writeSince_ == Clock::time_point::max() ? Clock::time_point::max() : writeSince_ + stall;
  const bool connBlocked = nghttp2_session_get_remote_window_size(session_) <= 0;
  bool reset = false;
  for (H2Stream* st = open_; st != nullptr; st = st->next) {
    const int32_t id = st->id;
    if (st->stalled || st->waitingSince == Clock::time_point::max()) continue;
    if (now - st->waitingSince < stall) {
      next = std::min(next, st->waitingSince + stall);
      continue;
    }
    if (!connBlocked && nghttp2_session_get_stream_remote_window_size(session_, id) > 0) {
      // A window is open: the bytes wait for the socket, which has its own clock.
      st->waitingSince = now;
      next = std::min(next, now + stall);
      continue;
    }
    // CANCEL, not INTERNAL_ERROR (what an aborted handler sends): nothing failed here, we stop producing a
    // response the client does not take.
    st->stalled = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    st->CancelHandler();
    reset = true;
  }
  if (reset) Kick();
  return next;
}

// ---- body ----

asio::awaitable<base::Result<std::size_t>> H2Body::Read(std::span<char> buf) {
  if (buf.empty()) co_return 0;
  H2Stream& st = *st_;
  if (st.expectContinue && !st.continueSent) {
    st.continueSent = true;
    if (!st.submitted && !st.closed && !c_->Closed()) {
      nghttp2_nv nv = {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(":status")),
                       const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("100")), 7, 3, NGHTTP2_NV_FLAG_NONE};
      nghttp2_submit_headers(c_->Session(), NGHTTP2_FLAG_NONE, st.id, nullptr, &nv, 1, nullptr);
      c_->Kick();
    }
  }
  for (;;) {
    if (!st.in.empty()) {
      std::size_t n = std::min(buf.size(), st.in.size());
      std::memcpy(buf.data(), st.in.data(), n);
      st.in.erase(0, n);
      if (!c_->Closed()) {
        nghttp2_session_consume(c_->Session(), st.id, n);
        c_->Kick();
      }
      co_return n;
    }
    if (st.inEOF) co_return 0;
    if (st.closed || c_->Closed()) co_return base::Fail(ErrStreamClosed);
    co_await st.inEvent.Wait();
  }
}

// ---- writer ----

void H2Writer::WriteHeader(int status) {
  NoteWriteHeader(status);
  if (st_->submitted || status_ != 0) return;
  if (status < 100 || status > 999) status = 500;
  if (status >= 100 && status < 200) {
    if (!Usable()) return;
    std::string code = std::to_string(status);
    nghttp2_nv nv = {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(":status")),
                     reinterpret_cast<uint8_t*>(code.data()), 7, code.size(), NGHTTP2_NV_FLAG_NONE};
    nghttp2_submit_headers(c_->Session(), NGHTTP2_FLAG_NONE, st_->id, nullptr, &nv, 1, nullptr);
    if (status == 100) st_->continueSent = true;
    c_->Kick();
    return;
  }
  status_ = status;
  bodyAllowed_ = !(status == 204 || status == 304);
}

void H2Writer::Submit(bool final) {
  if (st_->submitted || !Usable()) return;
  st_->submitted = true;
  bool dropLength = false;  // a Content-Length field that is not a length, or on a response without body
  if (header_.Has("Content-Length")) {
    declared_ = DeclaredLength(header_);
    if (declared_ < 0) dropLength = true;
  }
  if (bodyAllowed_ && !isHead_ && declared_ >= 0 && written_ > declared_) {
    // The length was set after more than it had been written: no response can carry that body.
    Abort();
    return;
  }
  std::string_view length;  // the Content-Length we add ourselves
  std::string lengthText;
  if (!bodyAllowed_) {
    dropLength = true;
    declared_ = -1;
  } else if (declared_ < 0 && final && (!isHead_ || !st_->out.empty())) {
    lengthText = std::to_string(st_->out.size());
    length = lengthText;
  }
  const bool addDate = !header_.Has("Date");

  // One block holds every name and value the HEADERS frame needs; the nv entries point into it, so it is
  // complete (never reallocated) before the first pointer is taken.
  struct Field {
    std::size_t name, nameLen, value, valueLen;
    uint8_t flags = 0;
  };
  boost::container::small_vector<Field, 16> fields;
  std::string& head = st_->head;
  head.clear();
  auto addName = [&](std::string_view name) {
    const std::size_t at = head.size();
    head += name;
    for (std::size_t i = at; i < head.size(); ++i) {
      head[i] = base::LowerASCII(head[i]);
    }
    return at;
  };
  auto add = [&](std::size_t name, std::size_t nameLen, std::string_view value, bool sanitize, uint8_t flags = 0) {
    const std::size_t at = head.size();
    if (sanitize) {
      AppendSanitizedValue(head, value);
    } else {
      head += value;
    }
    fields.push_back({name, nameLen, at, head.size() - at, flags});
  };
  {
    const std::size_t at = head.size();
    head += ":status";
    add(at, 7, std::to_string(status_), false);
  }
  for (const auto& e : header_.Entries()) {
    if (!IsToken(e.name) || ConnectionSpecific(e.name)) continue;
    if (dropLength && base::EqualFoldASCII(e.name, "Content-Length")) continue;
    const std::size_t name = addName(e.name);
    // Every response carries a request id of its own: indexed, each would push a useful entry out of the
    // client's HPACK table, and the encoder's search for it would walk every earlier id kept there.
    const uint8_t flags = base::EqualFoldASCII(e.name, kRequestIDHeader) ? NGHTTP2_NV_FLAG_NO_INDEX : 0;
    for (const auto& v : e.values) add(name, e.name.size(), v, true, flags);
  }
  if (!length.empty()) add(addName("content-length"), 14, length, false);
  if (addDate) add(addName("date"), 4, DateHeader(), false);

  constexpr uint8_t kNoCopy = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
  auto* base = reinterpret_cast<uint8_t*>(head.data());
  boost::container::small_vector<nghttp2_nv, 16> nva;
  nva.reserve(fields.size());
  for (const Field& f : fields) {
    nva.push_back({base + f.name, base + f.value, f.nameLen, f.valueLen, static_cast<uint8_t>(kNoCopy | f.flags)});
  }

  bool noBody = !bodyAllowed_ || isHead_ || (final && st_->out.empty());
  if (noBody) {
    st_->out.clear();
    st_->outPos = 0;
    nghttp2_submit_response(c_->Session(), st_->id, nva.data(), nva.size(), nullptr);
  } else {
    nghttp2_data_provider prd;
    prd.source.ptr = st_.get();
    prd.read_callback = Callbacks::ReadBody;
    nghttp2_submit_response(c_->Session(), st_->id, nva.data(), nva.size(), &prd);
  }
  c_->Kick();
}

asio::awaitable<base::Status> H2Writer::Write(std::string_view data) {
  NoteWriteOrFlush();
  if (auto u = Usable(); !u) co_return u;
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowed_) {
    co_return base::Fail(base::Error("http: request method or response status code does not allow body"));
  }
  if (!isHead_) {
    int64_t limit = st_->submitted ? declared_ : DeclaredLength(header_);
    if (limit >= 0 && written_ + static_cast<int64_t>(data.size()) > limit) {
      // DATA past the declared length makes the response malformed (RFC 9113 section 8.1.1): reset instead.
      Abort();
      co_return base::Fail(ErrContentLength);
    }
  }
  written_ += static_cast<int64_t>(data.size());
  if (declared_ >= 0 && written_ > declared_) co_return base::Fail(ErrContentLength);  // HEAD: nothing is sent
  if (isHead_) {
    NoteWritten(data.size());
    co_return base::Ok();
  }
  if (!data.empty()) c_->Queued(*st_);
  st_->out.append(data);
  if (!st_->submitted) {
    if (st_->out.size() < kStreamBufferLimit) {
      NoteWritten(data.size());
      co_return base::Ok();
    }
    Submit(false);
    if (aborted_) co_return base::Fail(ErrContentLength);
  }
  c_->Resume(*st_);
  // Back-pressure: wait while the client's window keeps our bytes queued.
  while (st_->out.size() - st_->outPos > kStreamBufferLimit) {
    if (auto u = Usable(); !u) co_return u;
    co_await st_->outEvent.Wait();
  }
  base::Status st = Usable();
  if (st) NoteWritten(data.size());
  co_return st;
}

asio::awaitable<base::Status> H2Writer::Flush() {
  NoteWriteOrFlush();
  if (auto u = Usable(); !u) co_return u;
  if (status_ == 0) WriteHeader(200);
  Submit(false);
  if (aborted_) co_return base::Fail(ErrContentLength);
  c_->Resume(*st_);
  co_return base::Ok();
}

void H2Writer::Finish() {
  if (aborted_ || st_->closed || st_->stalled || c_->Closed()) return;
  if (status_ == 0) WriteHeader(200);
  int64_t declared = st_->submitted ? declared_ : DeclaredLength(header_);
  if (bodyAllowed_ && !isHead_ && declared >= 0 && written_ < declared) {
    // A short body ended with END_STREAM is malformed too; the client must not take it as complete.
    Abort();
    return;
  }
  st_->outEOF = true;
  if (!st_->submitted) {
    Submit(true);
  } else {
    c_->Resume(*st_);
  }
}

void H2Writer::Abort() {
  NoteAborted();
  if (aborted_) return;
  aborted_ = true;
  if (!st_->closed && !st_->stalled && !c_->Closed()) {
    nghttp2_submit_rst_stream(c_->Session(), NGHTTP2_FLAG_NONE, st_->id, NGHTTP2_INTERNAL_ERROR);
    c_->Kick();
  }
  if (st_->req.ctx) st_->req.ctx->Cancel();
}

}  // namespace

asio::awaitable<void> RunH2(std::shared_ptr<Server::State> srv, std::shared_ptr<Stream> stream,
                            std::optional<TLSInfo> tls, std::string remote) {
  return H2Conn::Run(std::make_shared<H2Conn>(std::move(srv), std::move(stream), std::move(tls), std::move(remote)));
}

}  // namespace kavren::net::http::detail

namespace kavren::net::http {

base::Status CheckHTTP2Settings(const ServerOptions& options) {
  // The library's own test of the values: a session that is never connected takes the frame or refuses it.
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return base::Fail("http2: out of memory");
  nghttp2_session* session = nullptr;
  int rv = nghttp2_session_server_new(&session, cbs, nullptr);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return base::Fail(base::Errorf("http2: {}", nghttp2_strerror(rv)));
  const auto iv = detail::ServerSettings(options);
  rv = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  nghttp2_session_del(session);
  if (rv != 0) return base::Fail(detail::SettingsError(options, rv));
  return base::Ok();
}

}  // namespace kavren::net::http
