// Header map, canonical names, path escaping, body helpers and the Unwrap-following helpers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/core.h>

#include "net/http/http.h"

namespace kavren::net::http {
namespace {

template <typename T>
T RunSync(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

TEST(CanonicalHeaderKey, Table) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"content-type", "Content-Type"},
           {"CONTENT-LENGTH", "Content-Length"},
           {"x-request-id", "X-Request-Id"},
           {"a--b", "A--B"},
           {"-foo", "-Foo"},
           {"www-authenticate", "Www-Authenticate"},
           {"", ""},
           {"has space", "has space"},    // invalid byte: unchanged
           {"bad:name", "bad:name"},
           {"x\xff-y", "x\xff-y"},
       }) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
  }
}

TEST(Header, MultiValueCaseInsensitiveOrdered) {
  Header h;
  h.Add("x-b", "1");
  h.Add("X-A", "2");
  h.Add("X-B", "3");
  ASSERT_EQ(h.Entries().size(), 2u);
  EXPECT_EQ(h.Entries()[0].name, "X-B");
  EXPECT_EQ(h.Entries()[1].name, "X-A");
  EXPECT_EQ(h.Get("x-b"), "1");
  ASSERT_NE(h.Values("X-b"), nullptr);
  EXPECT_EQ(*h.Values("X-b"), (std::vector<std::string>{"1", "3"}));
  h.Set("x-B", "9");
  EXPECT_EQ(*h.Values("X-B"), (std::vector<std::string>{"9"}));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_EQ(h.Values("missing"), nullptr);
  h.Del("X-b");
  EXPECT_FALSE(h.Has("x-b"));
  EXPECT_TRUE(h.Has("x-a"));
}

// Small maps and large ones (where lookups go through an index) answer alike, also after deletions.
TEST(Header, LookupsHoldAtEverySizeAndAfterDeletes) {
  for (int n : {3, 9, 20000}) {
    SCOPED_TRACE(n);
    Header h;
    for (int i = 0; i < n; ++i) h.Add(fmt::format("x-name-{}", i), std::to_string(i));
    for (int i = 0; i < n; i += 2) h.Add(fmt::format("X-NAME-{}", i), "again");
    ASSERT_EQ(h.Entries().size(), static_cast<std::size_t>(n));
    int wrong = 0;
    for (int i = 0; i < n; ++i) {
      const auto* vals = h.Values(fmt::format("X-Name-{}", i));
      std::vector<std::string> want{std::to_string(i)};
      if (i % 2 == 0) want.push_back("again");
      if (vals == nullptr || *vals != want || h.Entries()[i].name != fmt::format("X-Name-{}", i)) ++wrong;
    }
    EXPECT_EQ(wrong, 0);

    // Deleting every third of the first names shifts the others; they are still found, in their order.
    auto deleted = [](int i) { return i % 3 == 0 && i < 300; };
    for (int i = 0; i < n; ++i) {
      if (deleted(i)) h.Del(fmt::format("x-NAME-{}", i));
    }
    wrong = 0;
    std::size_t pos = 0;
    for (int i = 0; i < n; ++i) {
      std::string name = fmt::format("X-Name-{}", i);
      if (deleted(i)) {
        if (h.Has(name)) ++wrong;
        continue;
      }
      if (h.Get(name) != std::to_string(i) || pos >= h.Entries().size() || h.Entries()[pos].name != name) ++wrong;
      ++pos;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(pos, h.Entries().size());

    // Set replaces in place; a deleted name comes back at the end; a copy is independent.
    h.Set("x-name-1", "set");
    h.Add("x-name-0", "back");
    Header copy = h;
    copy.Del("x-name-1");
    EXPECT_EQ(*h.Values("X-Name-1"), (std::vector<std::string>{"set"}));
    EXPECT_EQ(h.Entries().back().name, "X-Name-0");
    EXPECT_EQ(h.Get("X-Name-0"), "back");
    EXPECT_FALSE(copy.Has("X-Name-1"));
    EXPECT_EQ(copy.Get("X-Name-0"), "back");
    h.Clear();
    EXPECT_FALSE(h.Has("X-Name-2"));
    h.Add("x-name-2", "fresh");
    EXPECT_EQ(h.Get("X-Name-2"), "fresh");
  }
}

TEST(EscapePath, RoundTripTable) {
  struct Case {
    std::string decoded, escaped;
  };
  for (const Case& c : std::vector<Case>{
           {"/a/b", "/a/b"},
           {"/a b", "/a%20b"},
           {"/q?x", "/q%3Fx"},
           {"/100%", "/100%25"},
           {"/keep$&+,:;=@-_.~", "/keep$&+,:;=@-_.~"},
           {"/\xc3\xa9", "/%C3%A9"},
           {"/a\\b", "/a%5Cb"},
           {"/#frag", "/%23frag"},
       }) {
    EXPECT_EQ(EscapePath(c.decoded), c.escaped) << c.decoded;
    auto back = UnescapePath(c.escaped);
    ASSERT_TRUE(back) << c.escaped;
    EXPECT_EQ(*back, c.decoded);
  }
  EXPECT_EQ(*UnescapePath("/a+b%2fc"), "/a+b/c");
  for (std::string bad : {"/%", "/%4", "/%zz", "/a%g1"}) {
    auto r = UnescapePath(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Message().find("invalid URL escape"), std::string::npos);
  }
}

TEST(URL, RequestURI) {
  URL u{.path = "/a b", .rawPath = "", .rawQuery = "x=1"};
  EXPECT_EQ(u.RequestURI(), "/a%20b?x=1");
  u.rawPath = "/a%20b";
  EXPECT_EQ(u.EscapedPath(), "/a%20b");
  URL star{.path = "*"};
  EXPECT_EQ(star.RequestURI(), "*");
  URL empty{};
  EXPECT_EQ(empty.RequestURI(), "/");
}

TEST(ReadAll, LimitAndEnd) {
  auto b = StringBody(std::string(40000, 'x'));
  auto all = RunSync(ReadAll(*b, 40000));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 40000u);
  auto b2 = StringBody(std::string(40001, 'x'));
  auto over = RunSync(ReadAll(*b2, 40000));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrBodyTooLarge));
  EXPECT_EQ(over.error().Message(), "http: request body too large");
}

// A writer that records; `supports` says whether it handles Flush/Hijack itself.
class FakeWriter : public ResponseWriter {
 public:
  FakeWriter(bool supports, ResponseWriter* inner) : supports_(supports), inner_(inner) {}
  http::Header& Header() override { return h_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  asio::awaitable<base::Status> Write(std::string_view d) override {
    WriteHeader(200);
    body_ += d;
    co_return base::Ok();
  }
  asio::awaitable<base::Status> Flush() override {
    if (!supports_) co_return base::Fail(ErrNotSupported);
    ++flushes_;
    co_return base::Ok();
  }
  ResponseWriter* Unwrap() override { return inner_; }
  base::Result<Hijacked> Hijack() override {
    if (!supports_) return base::Fail(ErrNotSupported);
    return Hijacked{nullptr, "rest"};
  }
  void Abort() override {}

  bool supports_;
  ResponseWriter* inner_;
  http::Header h_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

TEST(UnwrapChain, FlushAndHijackReachTheServerWriter) {
  FakeWriter server(true, nullptr);
  FakeWriter mid(false, &server);
  FakeWriter outer(false, &mid);
  EXPECT_TRUE(RunSync(FlushThrough(outer)));
  EXPECT_EQ(server.flushes_, 1);
  auto h = HijackThrough(outer);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->buffered, "rest");

  FakeWriter lone(false, nullptr);
  auto f = RunSync(FlushThrough(lone));
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(ErrNotSupported));
  EXPECT_FALSE(HijackThrough(lone));
}

TEST(Error, PlainTextReply) {
  FakeWriter w(true, nullptr);
  w.Header().Set("Content-Length", "99");
  RunSync(Error(w, "no route", 404));
  EXPECT_EQ(w.status_, 404);
  EXPECT_EQ(w.body_, "no route\n");
  EXPECT_EQ(w.h_.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.h_.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.h_.Has("Content-Length"));
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(599), "");
}

TEST(MakeHandler, CallsFunction) {
  int calls = 0;
  auto h = MakeHandler([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    ++calls;
    co_await w.Write("hi");
  });
  FakeWriter w(true, nullptr);
  Request r;
  RunSync(h->ServeHTTP(w, r));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w.body_, "hi");
}

}  // namespace
}  // namespace kavren::net::http
