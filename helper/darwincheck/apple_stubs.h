// Test-only: the few constants of Apple's system headers that the macOS
// sources use and Linux lacks, with their macOS values, so those sources
// compile here. Never part of a program: only the darwin_check target
// includes it, and nothing built from it is run.
#pragma once

#ifdef __APPLE__
#error "apple_stubs.h stands in for Apple's headers elsewhere; do not use it on macOS"
#endif

// <netinet/in.h>: pin a socket to an interface by index.
#ifndef IP_BOUND_IF
#define IP_BOUND_IF 25
#endif
