// MessageBuffer: the buffer a WebSocket read fills with one whole message.
//
// Asio's dynamic_buffer over a vector or string shrinks the container on
// every commit and grows it back, zero-filling, on every prepare. The
// WebSocket layer prepares the whole rest of a frame before each socket read,
// so a 3 MB image arriving in a few dozen pieces was zero-filled a few dozen
// times over. This one grows the container only when a prepare reaches past
// its end, never shrinks it while the message arrives, and trims it to the
// bytes received in Finish().
//
// A DynamicBuffer (v1) for the WebSocket read, which keeps a reference to it:
// it must outlive the read. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include <boost/asio/buffer.hpp>

namespace zv::netio {

template <typename Container>
class MessageBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  // Appends to `bytes`; refuses to hold more than `maxSize` bytes in all.
  MessageBuffer(Container& bytes, std::size_t maxSize) : bytes_(bytes), size_(bytes.size()), max_(maxSize) {}

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return max_; }
  std::size_t capacity() const { return bytes_.capacity(); }

  const_buffers_type data() const { return {bytes_.data(), size_}; }

  mutable_buffers_type prepare(std::size_t n) {
    // The caller turns this into its own "buffer overflow" error.
    if (size_ > max_ || max_ - size_ < n) throw std::length_error("message buffer too long");
    if (bytes_.size() < size_ + n) bytes_.resize(size_ + n);
    return {bytes_.data() + size_, n};
  }

  void commit(std::size_t n) { size_ += std::min(n, bytes_.size() - size_); }

  void consume(std::size_t n) {
    n = std::min(n, size_);
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    size_ -= n;
  }

  // Drops the prepared bytes that were never filled.
  void Finish() { bytes_.resize(size_); }

 private:
  Container& bytes_;
  std::size_t size_;
  std::size_t max_;
};

}  // namespace zv::netio
