// Contiguous input buffer of a connection: bytes read from the stream and not yet parsed. A parser reads
// View(), Consume()s what it used; a reader Prepare()s room, reads into it and Commit()s what arrived.
//
// Threading: owned by one connection, used from its executor only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kavren::net::http::detail {

class InBuffer {
 public:
  std::string_view View() const { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t Size() const { return end_ - begin_; }
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for n more bytes. Memory is taken uninitialised: a fresh buffer per request costs no clearing.
  std::span<char> Prepare(std::size_t n) {
    if (capacity_ - end_ < n) {
      if (begin_ > 0) {
        std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (capacity_ - end_ < n) Reallocate(std::max(capacity_ * 2, end_ + n));
    }
    return {data_.get() + end_, n};
  }
  void Commit(std::size_t n) { end_ += n; }
  void Append(std::string_view s) {
    auto sp = Prepare(s.size());
    std::memcpy(sp.data(), s.data(), s.size());
    Commit(s.size());
  }
  // Memory held, whatever part of it is in use.
  std::size_t Capacity() const { return capacity_; }
  // Gives memory back: a buffer grown past `above` (by one large head) is reallocated at `normal` when what
  // it still holds fits there. For the quiet moment between requests, not for every read.
  void Shrink(std::size_t normal, std::size_t above) {
    if (capacity_ <= above || Size() > normal) return;
    Reallocate(normal);
  }
  // Gives all memory back when nothing is unread (a connection about to wait idle); the next Prepare
  // allocates again.
  void Release() {
    if (Size() > 0) return;
    data_.reset();
    capacity_ = begin_ = end_ = 0;
  }
  std::string Take() {
    std::string s(View());
    begin_ = end_ = 0;
    return s;
  }

 private:
  void Reallocate(std::size_t capacity) {
    auto fresh = std::make_unique_for_overwrite<char[]>(capacity);
    if (Size() > 0) std::memcpy(fresh.get(), data_.get() + begin_, Size());
    end_ = Size();
    begin_ = 0;
    data_ = std::move(fresh);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace kavren::net::http::detail
