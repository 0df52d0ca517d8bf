// SharedBytes: an immutable, reference-counted byte buffer. Received image
// files are moved into one once and then shared by every holder; nothing
// copies them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace zv::base {

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t>&& v)
      : buf_(std::make_shared<const std::vector<std::uint8_t>>(std::move(v))) {}

  const std::uint8_t* data() const { return buf_ ? buf_->data() : nullptr; }
  std::size_t size() const { return buf_ ? buf_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::span<const std::uint8_t> span() const { return {data(), size()}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> buf_;
};

}  // namespace zv::base
