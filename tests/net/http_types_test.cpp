// Header map, canonical names, path escaping, body helpers and the Unwrap-following helpers.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/core.h>

#include "net/http/http.h"

namespace kavren::net::http {
namespace {

// The values of name, for comparisons; nullopt when absent.
std::optional<std::vector<std::string>> ValuesOf(const Header& h, std::string_view name) {
  // Values returns a pointer into the header, so the strings are copied out: the result compares
  // with a literal vector and stays valid when the header is edited later.
  const HeaderValues* v = h.Values(name);
  if (v == nullptr) return std::nullopt;
  return std::vector<std::string>(v->begin(), v->end());
}

// Runs one coroutine to its end on a private context. The order matters: no other thread drives
// io, so calling get() before run() would wait forever. An exception that escapes the coroutine is
// stored in the future and rethrown by get(), which makes it fail the test.
template <typename T>
T RunSync(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

// A letter is upper case at the start and after a hyphen, and lower case elsewhere, so
// CONTENT-LENGTH becomes Content-Length and an empty segment as in a--b does no harm. One invalid
// byte leaves the whole name untouched: "has space" does not even get a capital H.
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
  // The third Add joins the first one's field, because x-b and X-B share a canonical name. A field
  // keeps the place of its first Add, so X-B stays ahead of X-A.
  ASSERT_EQ(h.Entries().size(), 2u);
  EXPECT_EQ(h.Entries()[0].name, "X-B");
  EXPECT_EQ(h.Entries()[1].name, "X-A");
  EXPECT_EQ(h.Get("x-b"), "1");
  EXPECT_EQ(ValuesOf(h, "X-b"), (std::vector<std::string>{"1", "3"}));
  // Set drops both earlier values, 1 and 3, and leaves a single one.
  h.Set("x-B", "9");
  EXPECT_EQ(ValuesOf(h, "X-B"), (std::vector<std::string>{"9"}));
  // Get answers a missing name with an empty string; Values is the call that shows absence,
  // through its null pointer.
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
    // The even names get a second value under another spelling. No field is added: for n = 3,
    // names 0 and 2 gain "again" and the entry count stays 3.
    for (int i = 0; i < n; i += 2) h.Add(fmt::format("X-NAME-{}", i), "again");
    ASSERT_EQ(h.Entries().size(), static_cast<std::size_t>(n));
    // Mismatches are counted and checked once, so a broken lookup at 20000 names gives one failure
    // and not thousands.
    int wrong = 0;
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> want{std::to_string(i)};
      if (i % 2 == 0) want.push_back("again");
      if (ValuesOf(h, fmt::format("X-Name-{}", i)) != want || h.Entries()[i].name != fmt::format("X-Name-{}", i)) ++wrong;
    }
    EXPECT_EQ(wrong, 0);

    // Deleting every third of the first names shifts the others; they are still found, in their order.
    auto deleted = [](int i) { return i % 3 == 0 && i < 300; };
    // With n = 3 this deletes name 0 alone, with n = 9 names 0, 3 and 6, and with n = 20000 the
    // hundred multiples of 3 from 0 to 297.
    for (int i = 0; i < n; ++i) {
      if (deleted(i)) h.Del(fmt::format("x-NAME-{}", i));
    }
    wrong = 0;
    // pos is the expected place of the next surviving name and stands still on deleted ones. For n
    // = 9 it ends at 6; comparing it with the entry count afterwards shows that no deleted entry
    // was left behind.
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
    // Name 0 was deleted above at each size, so this Add appends a new field and does not join an
    // old one.
    h.Add("x-name-0", "back");
    Header copy = h;
    copy.Del("x-name-1");
    EXPECT_EQ(ValuesOf(h, "X-Name-1"), (std::vector<std::string>{"set"}));
    EXPECT_EQ(h.Entries().back().name, "X-Name-0");
    EXPECT_EQ(h.Get("X-Name-0"), "back");
    EXPECT_FALSE(copy.Has("X-Name-1"));
    EXPECT_EQ(copy.Get("X-Name-0"), "back");

    // Taking a field out and releasing all of them leave lookups right too.
    EXPECT_EQ(copy.Take("x-name-0").size(), 1u);
    EXPECT_FALSE(copy.Has("X-Name-0"));
    EXPECT_EQ(copy.Get("x-name-2"), "2");
    std::vector<Header::Entry> released = copy.Release();
    // The copy lost x-name-1 through Del and x-name-0 through Take, hence two fewer than h. For n
    // = 3 a single entry is released.
    EXPECT_EQ(released.size(), h.Entries().size() - 2);
    EXPECT_TRUE(copy.Empty());
    EXPECT_FALSE(copy.Has("X-Name-2"));
    // The entries are moved back one at a time, so lookups have to work again on a header whose
    // storage was just given away.
    for (auto& e : released) copy.Add(std::move(e));
    EXPECT_EQ(copy.Get("x-name-2"), "2");
    EXPECT_EQ(copy.Entries().size(), h.Entries().size() - 2);

    h.Clear();
    EXPECT_FALSE(h.Has("X-Name-2"));
    // Before Clear this name held "2" and "again". A lookup that still reached the old field would
    // return "2", not "fresh".
    h.Add("x-name-2", "fresh");
    EXPECT_EQ(h.Get("X-Name-2"), "fresh");
  }
}

// Each case edits a header and names the fields it must end with, in order.
TEST(Header, EditsTable) {
  using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // Forty characters exceed the short-string storage of the common standard libraries, so a
  // std::string of this value keeps its text on the heap.
  const std::string longValue(40, 'v');
  // The fields expected from the case that adds f0 to f15 and then g: seventeen in all, each with
  // the same long value.
  Fields sixteenThenOne;
  for (int i = 0; i < 16; ++i) sixteenThenOne.push_back({fmt::format("F{}", i), {longValue}});
  sixteenThenOne.push_back({"G", {longValue}});
  struct Case {
    const char* name;
    // Receives an empty header. What it leaves behind is compared with want, first by walking the
    // entries and then by looking up each name.
    std::function<void(Header&)> edit;
    Fields want;
  };
  for (const Case& c : std::vector<Case>{
           {"set keeps the place and drops later values",
            [](Header& h) {
              h.Add("a", "1");
              h.Add("b", "2");
              h.Add("A", std::string("3"));
              h.Set("a", "9");
            },
            {{"A", {"9"}}, {"B", {"2"}}}},
           {"a deleted name comes back last with only its new value",
            [](Header& h) {
              h.Add("a", "1");
              h.Add("a", "2");
              h.Add("b", "3");
              h.Del("A");
              h.Add("a", "4");
            },
            {{"B", {"3"}}, {"A", {"4"}}}},
           {"odd names are kept as given and still match in any case",
            [](Header& h) {
              h.Add("has space", "1");
              h.Add("HAS SPACE", "2");
              h.Add("x\xff-y", "3");
              h.Add("www-AUTHENTICATE", "4");
              h.Add("a--b", "5");
            },
            {{"has space", {"1", "2"}}, {"x\xff-y", {"3"}}, {"Www-Authenticate", {"4"}}, {"A--B", {"5"}}}},
           {"values that view the header's own",
            [&](Header& h) {
              h.Add("x", longValue);
              h.Add("X", h.Entries()[0].values.front());  // the inline value moves as the values grow
              h.Add("y", "short");
              h.Set("y", h.Entries()[1].values.front());
              // The argument views a value that Set itself is about to drop, so the text has to be
              // taken over before the old values are released.
              h.Set("x", h.Entries()[0].values.back());
            },
            {{"X", {longValue}}, {"Y", {"short"}}}},
           {"a new field's value may view a field that moves as the entries grow",
            [&](Header& h) {
              for (int i = 0; i < 16; ++i) h.Add(fmt::format("f{}", i), longValue);
              h.Add("g", h.Entries()[0].values.front());
            },
            sixteenThenOne},
           {"take hands back every value and removes the field",
            [](Header& h) {
              h.Add("c", "1");
              h.Add("C", "2");
              h.Add("d", "3");
              HeaderValues taken = h.Take("c");
              // The values are read after the field has left the header, so they must belong to
              // the caller by then.
              EXPECT_EQ(std::vector<std::string>(taken.begin(), taken.end()), (std::vector<std::string>{"1", "2"}));
              EXPECT_TRUE(h.Take("missing").empty());
            },
            {{"D", {"3"}}}},
           {"an added entry joins a field of its name or comes last, canonical",
            [](Header& h) {
              h.Add("a", "1");
              h.Add(Header::Entry{"A", {"2", "3"}});
              h.Add(Header::Entry{"new-name", {"4"}});
              // An entry without values creates no field, which is why Empty is missing from the
              // expected list.
              h.Add(Header::Entry{"Empty", {}});
            },
            {{"A", {"1", "2", "3"}}, {"New-Name", {"4"}}}},
           {"DelAll removes each listed name in any case; past the index size the rest are still found",
            [](Header& h) {
              for (int i = 0; i < 12; ++i) h.Add(fmt::format("f{}", i), std::to_string(i));
              // Nine of the twelve names are listed in mixed case, along with one that does not
              // exist and is skipped. F2, F4 and F10 remain.
              const std::string_view names[] = {"F1", "f3", "absent", "F11", "f0", "f5", "f6", "f7", "f8", "f9"};
              h.DelAll(names);
              EXPECT_EQ(h.Get("f10"), "10");
              EXPECT_FALSE(h.Has("f11"));
              // An empty list removes nothing. The Add after it brings F1 back in last place,
              // since its old position is gone.
              h.DelAll(std::span<const std::string_view>());
              h.Add("F1", "back");
            },
            {{"F2", {"2"}}, {"F4", {"4"}}, {"F10", {"10"}}, {"F1", {"back"}}}},
           {"released entries leave the header empty and usable",
            [](Header& h) {
              h.Add("a", "1");
              h.Add("b", "2");
              std::vector<Header::Entry> all = h.Release();
              EXPECT_EQ(all.size(), 2u);
              EXPECT_TRUE(h.Empty());
              EXPECT_FALSE(h.Has("a"));
              h.Add("b", "3");
            },
            {{"B", {"3"}}}},
       }) {
    SCOPED_TRACE(c.name);
    Header h;
    c.edit(h);
    Fields got;
    for (const auto& e : h.Entries()) got.emplace_back(e.name, std::vector<std::string>(e.values.begin(), e.values.end()));
    EXPECT_EQ(got, c.want);
    // The walk above proves content and order; this loop proves that lookup by name agrees with
    // it.
    for (const auto& [name, values] : c.want) EXPECT_EQ(ValuesOf(h, name), values) << name;
  }
}

TEST(EscapePath, RoundTripTable) {
  struct Case {
    std::string decoded, escaped;
  };
  // Escaping works byte by byte with upper-case hex digits, so the two UTF-8 bytes C3 A9 become
  // %C3%A9. A percent sign must itself become %25, or unescaping would read it as the start of an
  // escape.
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
  // Decoding accepts more than EscapePath produces: lower-case hex is read, and %2f turns into a
  // slash that escaping would leave bare. A plus sign stays a plus and does not become a space.
  EXPECT_EQ(*UnescapePath("/a+b%2fc"), "/a+b/c");
  // The bad escapes are cut off after the percent sign, cut off after one digit, and twice spelled
  // with a character that is not hex.
  for (std::string bad : {"/%", "/%4", "/%zz", "/a%g1"}) {
    auto r = UnescapePath(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Message().find("invalid URL escape"), std::string::npos);
  }
}

TEST(URL, RequestURI) {
  // With rawPath empty, the request target is built by escaping path, and the query is appended
  // after a question mark as it stands.
  URL u{.path = "/a b", .rawPath = "", .rawQuery = "x=1"};
  EXPECT_EQ(u.RequestURI(), "/a%20b?x=1");
  u.rawPath = "/a%20b";
  EXPECT_EQ(u.EscapedPath(), "/a%20b");
  // The asterisk target goes out bare, without a slash in front, while an empty path becomes "/"
  // because a request line needs a target.
  URL star{.path = "*"};
  EXPECT_EQ(star.RequestURI(), "*");
  URL empty{};
  EXPECT_EQ(empty.RequestURI(), "/");
}

TEST(ReadAll, LimitAndEnd) {
  // The limit is inclusive: 40000 bytes pass at a limit of 40000, and one more byte gives an
  // error, not a shortened body.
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
  // inner is borrowed and must outlive this writer; a null inner ends the chain.
  FakeWriter(bool supports, ResponseWriter* inner) : supports_(supports), inner_(inner) {}
  http::Header& Header() override { return h_; }
  void WriteHeader(int status) override {
    // The first status wins and 0 means none yet, so the 200 that Write supplies cannot replace a
    // 404 set before it.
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
  // Built from the inside out, since each wrapper points at the one before. The two outer writers
  // refuse with ErrNotSupported, and the helpers then follow Unwrap until a writer accepts.
  FakeWriter server(true, nullptr);
  FakeWriter mid(false, &server);
  FakeWriter outer(false, &mid);
  EXPECT_TRUE(RunSync(FlushThrough(outer)));
  EXPECT_EQ(server.flushes_, 1);
  auto h = HijackThrough(outer);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->buffered, "rest");

  // With nothing left to unwrap, the refusal itself is the result.
  FakeWriter lone(false, nullptr);
  auto f = RunSync(FlushThrough(lone));
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(ErrNotSupported));
  EXPECT_FALSE(HijackThrough(lone));
}

TEST(Error, PlainTextReply) {
  FakeWriter w(true, nullptr);
  // This length belongs to some other body: the reply is 9 bytes, "no route" and a newline. Error
  // has to remove the field, or the client would wait for 99.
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
  // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
  // handler must stay alive until ServeHTTP has finished.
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
