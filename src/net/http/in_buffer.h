// Contiguous input buffer of a connection: bytes read from the stream and not yet parsed. A parser reads
// View(), Consume()s what it used; a reader Prepare()s room, reads into it and Commit()s what arrived.
//
// Threading: owned by one connection, used from its executor only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavren::net::http::detail {

class InBuffer {
 public:
  std::string_view View() const { return {data_.data() + begin_, end_ - begin_}; }
  std::size_t Size() const { return end_ - begin_; }
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  std::span<char> Prepare(std::size_t n) {
    if (data_.size() - end_ < n) {
      if (begin_ > 0) {
        std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (data_.size() - end_ < n) data_.resize(std::max(data_.size() * 2, end_ + n));
    }
    return {data_.data() + end_, n};
  }
  void Commit(std::size_t n) { end_ += n; }
  void Append(std::string_view s) {
    auto sp = Prepare(s.size());
    std::memcpy(sp.data(), s.data(), s.size());
    Commit(s.size());
  }
  // Memory held, whatever part of it is in use.
  std::size_t Capacity() const { return data_.capacity(); }
  // Gives memory back: a buffer grown past `above` (by one large head) is reallocated at `normal` when what
  // it still holds fits there. For the quiet moment between requests, not for every read.
  void Shrink(std::size_t normal, std::size_t above) {
    if (data_.capacity() <= above || Size() > normal) return;
    std::vector<char> fresh(normal);
    std::memcpy(fresh.data(), data_.data() + begin_, Size());
    end_ = Size();
    begin_ = 0;
    data_.swap(fresh);
  }
  std::string Take() {
    std::string s(View());
    begin_ = end_ = 0;
    return s;
  }

 private:
  std::vector<char> data_;
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace kavren::net::http::detail
