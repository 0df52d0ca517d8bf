// Alternate signal stacks. A fatal-signal handler that must run after a stack
// overflow needs a stack of its own, and the kernel keeps that stack per
// thread: a new thread starts without one. Every thread the helper starts
// calls EnsureSignalStack first, and so does the thread that installs the
// handlers.
#pragma once

namespace zv::base {

// Gives the calling thread an alternate signal stack unless it has one
// already (a sanitizer's, say); the stack installed here is removed and
// freed when the thread exits. Safe to call more than once.
void EnsureSignalStack();

}  // namespace zv::base
