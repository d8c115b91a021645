#include "server/request_id.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavren::server {
namespace {

const std::regex kHexID("^[0-9a-f]{32}$");

// Far more ids than one thread's buffer of random bytes holds, from several threads at once: all well formed,
// none repeated.
TEST(NewRequestID, ManyThreadsManyRefillsNoRepeats) {
  constexpr int kThreads = 8, kIDs = 2000;  // 256 ids per refill
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < kIDs; ++i) mine.push_back(newRequestID());
      std::lock_guard lock(mu);
      for (auto& id : mine) {
        EXPECT_TRUE(std::regex_match(id, kHexID)) << id;
        EXPECT_TRUE(seen.insert(id).second) << id;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), size_t(kThreads) * kIDs);
}

// Every hex digit turns up in every position: the bytes are spread over the whole id.
TEST(NewRequestID, EveryDigitInEveryPosition) {
  std::vector<std::set<char>> digits(32);
  for (int i = 0; i < 2000; ++i) {
    std::string id = newRequestID();
    ASSERT_EQ(id.size(), 32u);
    for (size_t k = 0; k < 32; ++k) digits[k].insert(id[k]);
  }
  for (size_t k = 0; k < 32; ++k) EXPECT_EQ(digits[k].size(), 16u) << "position " << k;
}

// A forked child does not hand out the ids its parent has buffered.
TEST(NewRequestID, ForkedChildDrawsFreshBytes) {
  (void)newRequestID();  // the parent's buffer is filled
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string ids;
    for (int i = 0; i < 10; ++i) ids += newRequestID();
    (void)!write(fds[1], ids.data(), ids.size());
    _exit(0);
  }
  close(fds[1]);
  std::string child;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) child.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(child.size(), 320u);
  std::set<std::string> childIDs;
  for (size_t i = 0; i < child.size(); i += 32) childIDs.insert(child.substr(i, 32));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(childIDs.count(newRequestID()), 0u);
}

}  // namespace
}  // namespace kavren::server
