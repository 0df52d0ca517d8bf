#include "base/sigstack.h"

#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace zv::base {

namespace {

// Room for the crash handler's backtrace and formatting.
constexpr std::size_t kMinSize = 64 * 1024;

class threadSignalStack {
 public:
  void ensure() {
    if (mem_ != nullptr) return;
    stack_t cur{};
    if (::sigaltstack(nullptr, &cur) == 0 && (cur.ss_flags & SS_DISABLE) == 0) return;
    const std::size_t size = std::max<std::size_t>(kMinSize, SIGSTKSZ);
    mem_ = std::malloc(size);
    if (mem_ == nullptr) return;
    stack_t ss{};
    ss.ss_sp = mem_;
    ss.ss_size = size;
    if (::sigaltstack(&ss, nullptr) != 0) {
      std::free(mem_);
      mem_ = nullptr;
    }
  }

  // Runs as the thread exits: the kernel must stop using the memory before
  // it is freed.
  ~threadSignalStack() {
    if (mem_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    std::free(mem_);
  }

 private:
  void* mem_ = nullptr;
};

thread_local threadSignalStack t_signalStack;

}  // namespace

void EnsureSignalStack() { t_signalStack.ensure(); }

}  // namespace zv::base
