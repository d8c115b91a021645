#include "agent/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "base/strings.h"

namespace kavren::agent {
namespace {

// How long the driver sleeps in curl_multi_poll without any event; new work and cancellations wake it.
constexpr int kPollIdleMillis = 1000;

using Completion = std::move_only_function<void(base::Result<HTTPResponse>)>;

struct Transfer {
  HTTPRequest req;
  server::HTTPClientConfig cfg;
  base::ContextPtr ctx;
  Completion done;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  HTTPResponse resp;
  enum class BodyMode { kUnknown, kKeep, kDiscard, kError } mode = BodyMode::kUnknown;
  bool stoppedByUs = false;  // our write callback ended the transfer on purpose
  std::size_t bodySent = 0;  // request body bytes handed to curl
  int requestsStarted = 0;     // how often curl was about to send the request (OnPrereq)
  bool resendRefused = false;  // curl wanted to send the request a second time

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

// "Get", "Post": the method as it reads in transport error texts.
std::string MethodWord(const std::string& m) {
  std::string w = base::ToLowerASCII(m);
  if (!w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

std::string ErrorPrefix(const Transfer& t) {
  return fmt::format("{} \"{}\": ", MethodWord(t.req.Method), base::URLWithoutUserinfo(t.req.URL));
}

size_t OnHeader(char* data, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::string_view line(data, size * nitems);
  if (line.starts_with("HTTP/")) {
    t->resp.Headers.clear();  // a new response head (after an interim 1xx answer)
    return size * nitems;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string name = base::ToLowerASCII(line.substr(0, colon));
    t->resp.Headers[name].emplace_back(base::TrimSpace(line.substr(colon + 1)));
  }
  return size * nitems;
}

size_t OnBody(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::size_t len = size * nmemb;
  if (t->mode == Transfer::BodyMode::kUnknown) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    bool success = std::find(t->req.SuccessStatuses.begin(), t->req.SuccessStatuses.end(), code) !=
                   t->req.SuccessStatuses.end();
    t->mode = !success                     ? Transfer::BodyMode::kError
              : t->req.DiscardSuccessBody ? Transfer::BodyMode::kDiscard
                                           : Transfer::BodyMode::kKeep;
  }
  switch (t->mode) {
    case Transfer::BodyMode::kDiscard:
      t->stoppedByUs = true;
      return 0;  // ends the transfer: the answer is not needed
    case Transfer::BodyMode::kKeep:
      if (t->resp.Body.size() + len > t->req.SuccessBodyLimit) {
        t->resp.BodyTooLarge = true;
        t->stoppedByUs = true;
        return 0;
      }
      t->resp.Body.append(data, len);
      return len;
    default: {
      std::size_t room = t->req.ErrorBodyLimit - std::min(t->req.ErrorBodyLimit, t->resp.Body.size());
      t->resp.Body.append(data, std::min(room, len));
      if (len > room) {
        t->resp.BodyTruncated = true;
        t->stoppedByUs = true;
        return 0;
      }
      return len;
    }
  }
}

size_t OnRead(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::size_t n = std::min(size * nitems, t->req.Body.size() - t->bodySent);
  std::memcpy(buffer, t->req.Body.data() + t->bodySent, n);
  t->bodySent += n;
  return n;
}

// When a kept-alive connection dies before any answer, curl silently repeats the request on a new one, GET
// and POST alike (multi-pass authentication, the other case, is not used here). The peer may have acted on
// the first copy, a counted failure say, and a repeat 17 ms later is a second call nobody logged, so the
// exchange fails instead: one call sends its request at most once. Two hooks catch the repeat: curl asks to
// rewind a body it already sent (OnSeek), and asks for the go-ahead before each sending (OnPrereq), which a
// request without a body (every GET) reaches a second time only through that repeat, redirects being off.
int OnSeek(void* userdata, curl_off_t, int) {
  static_cast<Transfer*>(userdata)->resendRefused = true;
  return CURL_SEEKFUNC_FAIL;
}

int OnPrereq(void* userdata, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userdata);
  if (++t->requestsStarted == 1) return CURL_PREREQFUNC_OK;
  t->resendRefused = true;
  return CURL_PREREQFUNC_ABORT;
}

class Driver {
 public:
  // Process-wide; never destroyed, so that no exchange outlives its driver during static destruction.
  static Driver& Get() {
    static Driver* d = new Driver();
    return *d;
  }

  void Submit(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  void Cancel(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      cancels_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  // Ends every submitted exchange and returns once the driver thread has handed each completion over.
  void CancelAll() {
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = ++cancelAllAsked_;
    curl_multi_wakeup(multi_);
    cancelAllCV_.wait(lock, [&] { return cancelAllDone_ >= ticket; });
  }

 private:
  Driver() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { Run(); });
    thread_.detach();
  }

  void Run() {
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> adds, cancels;
      std::uint64_t cancelAll = 0;
      {
        std::lock_guard lock(mu_);
        adds.swap(pending_);
        cancels.swap(cancels_);
        if (cancelAllAsked_ > cancelAllDone_) cancelAll = cancelAllAsked_;
      }
      if (cancelAll != 0) {
        for (auto& t : adds) Finish(*t, base::Fail(base::ErrCanceled.Wrap(ErrorPrefix(*t))));
        adds.clear();
        for (auto& [easy, t] : active_) {
          curl_multi_remove_handle(multi_, easy);
          Finish(*t, base::Fail(base::ErrCanceled.Wrap(ErrorPrefix(*t))));
        }
        active_.clear();
        {
          std::lock_guard lock(mu_);
          cancelAllDone_ = cancelAll;
        }
        cancelAllCV_.notify_all();
      }
      for (auto& t : adds) Start(std::move(t));
      for (auto& t : cancels) {
        auto it = active_.find(t->easy);
        if (it == active_.end()) continue;  // already finished
        curl_multi_remove_handle(multi_, t->easy);
        active_.erase(it);
        base::Error err = t->ctx && t->ctx->Err() ? *t->ctx->Err() : base::ErrCanceled;
        Finish(*t, base::Fail(err.Wrap(ErrorPrefix(*t))));
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode rc = msg->data.result;
        auto it = active_.find(easy);
        curl_multi_remove_handle(multi_, easy);
        if (it == active_.end()) continue;
        std::shared_ptr<Transfer> t = std::move(it->second);
        active_.erase(it);
        Complete(*t, rc);
      }
      curl_multi_poll(multi_, nullptr, 0, kPollIdleMillis, nullptr);
    }
  }

  void Start(std::shared_ptr<Transfer> t) {
    t->easy = curl_easy_init();
    if (t->easy == nullptr) {
      Finish(*t, base::Fail(base::Error(ErrorPrefix(*t) + "cannot create transfer")));
      return;
    }
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->req.URL.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    if (t->cfg.Timeout > base::Duration::zero()) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<int64_t>(1, t->cfg.Timeout.count() / 1'000'000)));
    }
    if (t->req.Method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->req.Body.size()));
      // The body through callbacks rather than CURLOPT_POSTFIELDS, which curl re-sends without asking: see
      // OnSeek. A POST without a body has nothing to rewind and would fail on a dead kept-alive connection
      // (OnPrereq), so it always takes a fresh one.
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &OnSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
      if (t->req.Body.empty()) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    } else if (t->req.Method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->req.Method.c_str());
    }
    // Only the caller's headers: no "Accept" and no "Expect: 100-continue" of curl's own.
    t->headers = curl_slist_append(t->headers, "Accept:");
    t->headers = curl_slist_append(t->headers, "Expect:");
    for (const auto& [name, value] : t->req.Headers) {
      t->headers = curl_slist_append(t->headers, (name + ": " + value).c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    if (!t->cfg.RootCAsPEM.empty()) {
      curl_blob blob{const_cast<char*>(t->cfg.RootCAsPEM.data()), t->cfg.RootCAsPEM.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    if (t->cfg.RootCAsPEM.empty()) {
      // The system's trust roots, overridable the way the platform's TLS tools read them.
      if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && file[0] != '\0') {
        curl_easy_setopt(e, CURLOPT_CAINFO, file);
      }
      if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && dir[0] != '\0') {
        curl_easy_setopt(e, CURLOPT_CAPATH, dir);
      }
    }
    if (t->cfg.MinTLSVersion >= server::kTLSVersion12) {
      curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    }
    if (!t->cfg.UseEnvironmentProxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      Finish(*t, base::Fail(base::Error(ErrorPrefix(*t) + "cannot start transfer")));
      return;
    }
    active_.emplace(e, std::move(t));
  }

  void Complete(Transfer& t, CURLcode rc) {
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stoppedByUs)) {
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.resp.Status);
      Finish(t, std::move(t.resp));
      return;
    }
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code > 0 && t.mode != Transfer::BodyMode::kKeep &&
        std::find(t.req.SuccessStatuses.begin(), t.req.SuccessStatuses.end(), code) == t.req.SuccessStatuses.end()) {
      // The head of an error answer arrived; its body did not.
      t.resp.Status = code;
      t.resp.BodyReadFailed = true;
      Finish(t, std::move(t.resp));
      return;
    }
    if (t.resendRefused) {
      Finish(t, base::Fail(base::Error(ErrorPrefix(t) + "connection lost before the answer (not sent again)")));
      return;
    }
    std::string detail = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      Finish(t, base::Fail(base::Errorf("{}client timeout of {} exceeded ({})", ErrorPrefix(t),
                                        base::FormatDuration(t.cfg.Timeout), detail)));
      return;
    }
    Finish(t, base::Fail(base::Error(ErrorPrefix(t) + detail)));
  }

  static void Finish(Transfer& t, base::Result<HTTPResponse> r) {
    if (t.done) {
      Completion done = std::move(t.done);
      t.done = nullptr;
      done(std::move(r));
    }
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Transfer>> pending_;
  std::vector<std::shared_ptr<Transfer>> cancels_;
  std::uint64_t cancelAllAsked_ = 0, cancelAllDone_ = 0;  // CancelAll requests, under mu_
  std::condition_variable cancelAllCV_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // driver thread only
};

}  // namespace

std::string HTTPResponse::Header(std::string_view name) const {
  auto it = Headers.find(base::ToLowerASCII(name));
  if (it == Headers.end() || it->second.empty()) return "";
  return it->second.front();
}

void CancelAllHTTPExchanges() { Driver::Get().CancelAll(); }

asio::awaitable<base::Result<HTTPResponse>> HTTPClient::Do(base::ContextPtr ctx, HTTPRequest request) const {
  auto t = std::make_shared<Transfer>();
  t->req = std::move(request);
  t->cfg = config_;
  t->ctx = ctx;
  if (ctx && ctx->Err()) co_return base::Fail(ctx->Err()->Wrap(ErrorPrefix(*t)));

  // Not a work-tracking copy: the driver thread must not own the last unit of work of the caller's
  // io_context (its release could race with that context's destruction). The awaiting coroutine keeps
  // its context running until the completion posted here has run; a context stopped and destroyed with an
  // exchange still in flight is the shutdown's case, which ends them all first (CancelAllHTTPExchanges).
  // Nor may that context be destroyed while the driver is still inside post (waking its thread after the
  // completion is queued): the coroutine, once resumed, waits the moment it takes the driver to leave it.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Taken by reference into the initiation below: g++ 12 may destroy a by-value capture of a lambda
  // temporary in a co_await expression twice.
  auto handedOver = std::make_shared<std::atomic<bool>>(false);
  base::CancelRegistration reg;
  auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(base::Result<HTTPResponse>)>(
      [&t, &reg, &ctx, &handedOver, ex](auto handler) {
        t->done = [h = std::move(handler), ex, handedOver](base::Result<HTTPResponse> r) mutable {
          asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
          handedOver->store(true, std::memory_order_release);
        };
        Driver::Get().Submit(t);
        if (ctx) {
          reg = ctx->OnCancel([w = std::weak_ptr<Transfer>(t)] {
            if (auto tr = w.lock()) Driver::Get().Cancel(std::move(tr));
          });
        }
      },
      asio::use_awaitable);
  while (!handedOver->load(std::memory_order_acquire)) std::this_thread::yield();
  co_return result;
}

}  // namespace kavren::agent
