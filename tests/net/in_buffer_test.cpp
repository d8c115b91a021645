// The connection input buffer: unread bytes survive growth and compaction, and a buffer grown by one large
// head goes back to its normal size between requests.
#include <gtest/gtest.h>

#include <string>

#include "net/http/in_buffer.h"

namespace kavren::net::http::detail {
namespace {

constexpr std::size_t kNormal = 16 * 1024;
constexpr std::size_t kShrinkAbove = 64 * 1024;

// Reads `data` in the connection's way: room for one chunk at a time, committed as it arrives.
void Receive(InBuffer& in, std::string_view data) {
  while (!data.empty()) {
    auto room = in.Prepare(kNormal);
    std::size_t n = std::min(room.size(), data.size());
    std::copy_n(data.data(), n, room.data());
    in.Commit(n);
    data.remove_prefix(n);
  }
}

TEST(InBuffer, KeepsUnreadBytesThroughGrowthAndCompaction) {
  InBuffer in;
  std::string sent;
  for (int i = 0; i < 5000; ++i) sent += std::to_string(i) + ",";
  Receive(in, sent.substr(0, 10000));
  ASSERT_EQ(in.View(), sent.substr(0, 10000));
  in.Consume(9000);
  Receive(in, sent.substr(10000));  // compacts the consumed prefix away, then grows
  EXPECT_EQ(in.View(), sent.substr(9000));
  in.Consume(in.Size());
  EXPECT_EQ(in.Size(), 0u);
  in.Append("tail");
  EXPECT_EQ(in.Take(), "tail");
  EXPECT_EQ(in.Size(), 0u);
}

TEST(InBuffer, LargeHeadReleasedBetweenRequests) {
  const std::string head = "GET / HTTP/1.1\r\nX-Big: " + std::string(900 * 1024, 'h') + "\r\n\r\n";
  const std::string small = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, pipelined;
    bool shrinks;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing pipelined", "", true},
           {"a small request pipelined", small, true},
           {"more than the normal size pipelined", std::string(kNormal + 1, 'p'), false},
       }) {
    InBuffer in;
    Receive(in, head + c.pipelined);
    ASSERT_GT(in.Capacity(), kShrinkAbove) << c.name;
    in.Consume(head.size());
    const std::size_t grown = in.Capacity();
    in.Shrink(kNormal, kShrinkAbove);
    EXPECT_EQ(in.View(), c.pipelined) << c.name;
    EXPECT_EQ(in.Capacity(), c.shrinks ? kNormal : grown) << c.name;
    // The next request is read and parsed as usual.
    in.Consume(in.Size());
    Receive(in, small);
    EXPECT_EQ(in.View(), small) << c.name;
    if (c.shrinks) {
      EXPECT_EQ(in.Capacity(), kNormal) << c.name;
    }
  }
  // A buffer at its normal size is left alone.
  InBuffer in;
  Receive(in, small);
  in.Consume(in.Size());
  const std::size_t normal = in.Capacity();
  in.Shrink(kNormal, kShrinkAbove);
  EXPECT_EQ(in.Capacity(), normal);
}

}  // namespace
}  // namespace kavren::net::http::detail
