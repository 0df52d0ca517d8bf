// A link emulator between two network namespaces: one TUN device in each,
// and a thread that carries every IP packet from one device to the other
// through a Shaper per direction (delay, jitter, rate with a bounded queue,
// loss). This kernel has no netem; TUN needs nothing but /dev/net/tun.
//
// The caller makes the namespaces (netutil::testing::NetLab); the link adds
// one address per side (/32) and a /32 route to the other side through its
// device, nothing else: no default route, no bridge, so nothing the two
// sides send can go anywhere but to each other. The devices disappear when
// the link is destroyed (their descriptors close). Set and the counters may
// be used from any thread while the link runs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shaper.h"

namespace zv::linkemu {

struct Side {
  std::string netns;    // an existing namespace
  std::string address;  // IPv4, e.g. "10.77.0.1"
};

class Link {
 public:
  // Sets the link up; none, with the reason in `err`, when it cannot.
  static std::unique_ptr<Link> Open(const Side& a, const Side& b, const PathParams& aToB, const PathParams& bToA,
                                    std::string* err, std::uint64_t seed = 1);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void Set(const PathParams& aToB, const PathParams& bToA);
  Stats AtoB() const;
  Stats BtoA() const;

  // Why this machine cannot run a link, or "" when it can.
  static std::string Unavailable();

 private:
  Link(int fdA, int fdB, const PathParams& aToB, const PathParams& bToA, std::uint64_t seed);
  void run();

  int fdA_, fdB_;
  int wake_;  // an eventfd: stop
  mutable std::mutex mu_;
  Shaper ab_, ba_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zv::linkemu
