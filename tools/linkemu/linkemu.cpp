/*
 * Emulates a network path between two network namespaces with a pair of TUN devices. Link::Open
 * creates the devices, moves one into each namespace, and gives them addresses and routes that
 * point at each other. From then on a background thread reads packets from either device, asks
 * that direction's shaper whether and when each may pass, and writes it to the other device at
 * that moment. The shapers are shared with callers of Set, AtoB and BtoA under mu_, while the
 * packet queues belong to the thread alone.
 */
#include "linkemu.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

namespace zv::linkemu {

namespace {

// Runs cmd through the shell and fails on any non-zero status. Stderr is folded into the output so
// that err carries the tool's own complaint; on success err is left untouched.
bool sh(const std::string& cmd, std::string* err) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    *err = cmd + ": popen failed";
    return false;
  }
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) {
    *err = cmd + ": " + out;
    return false;
  }
  return true;
}

int openTun(const std::string& name, std::string* err) {
  // run() reads until nothing is left, which needs O_NONBLOCK to end. O_CLOEXEC keeps the
  // descriptor out of the commands sh() starts; a copy held there would keep the device alive.
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = std::string("open /dev/net/tun: ") + std::strerror(errno);
    return -1;
  }
  ifreq ifr{};
  // IFF_NO_PI leaves out the extra header, so each read or write is one bare IP packet and its
  // length is the packet's size.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    *err = "TUNSETIFF " + name + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// A packet on its way: what to write where, and when.
struct inFlight {
  Clock::time_point at;
  std::vector<char> bytes;
};

}  // namespace

// Empty means available. Only access to the device node is tested, so Open can still fail, for
// instance on a missing namespace.
std::string Link::Unavailable() {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "the link emulator needs /dev/net/tun";
  return "";
}

std::unique_ptr<Link> Link::Open(const Side& a, const Side& b, const PathParams& aToB, const PathParams& bToA,
                                 std::string* err, std::uint64_t seed) {
  static std::atomic<int> counter{0};
  // Names have to fit the 15 characters Linux allows. Process 1234567 with counter 5 gives
  // "zle234567x5a"; the longest possible name has 13.
  const std::string base = "zle" + std::to_string(::getpid() % 1000000) + "x" + std::to_string(counter++ % 100);
  const std::string devA = base + "a", devB = base + "b";
  const int fdA = openTun(devA, err);
  if (fdA < 0) return nullptr;
  const int fdB = openTun(devB, err);
  if (fdB < 0) {
    ::close(fdA);
    return nullptr;
  }
  // IPv6 stays off in both namespaces so that the devices carry only what
  // the test sends (no router solicitations in the counts).
  const std::string cmds[] = {
      "ip link set " + devA + " netns " + a.netns,
      "ip link set " + devB + " netns " + b.netns,
      "ip netns exec " + a.netns + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1",
      "ip netns exec " + b.netns + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1",
      "ip -n " + a.netns + " addr add " + a.address + "/32 dev " + devA,
      "ip -n " + b.netns + " addr add " + b.address + "/32 dev " + devB,
      "ip -n " + a.netns + " link set " + devA + " up",
      "ip -n " + b.netns + " link set " + devB + " up",
      "ip -n " + a.netns + " route add " + b.address + "/32 dev " + devA,
      "ip -n " + b.netns + " route add " + a.address + "/32 dev " + devB,
  };
  // The order matters: moving a device to another namespace drops its addresses, IPv6 has to be
  // off before the device comes up, and a route needs a device that is up. On failure closing the
  // descriptors is enough, since these TUN devices vanish with them.
  for (const auto& cmd : cmds) {
    if (!sh(cmd, err)) {
      ::close(fdA);
      ::close(fdB);
      return nullptr;
    }
  }
  return std::unique_ptr<Link>(new Link(fdA, fdB, aToB, bToA, seed));
}

// The second direction gets a derived seed, so seed 1 gives 1 and 7920 and the two directions do
// not share one random sequence. The thread starts in the body, after the members it uses are
// initialised.
Link::Link(int fdA, int fdB, const PathParams& aToB, const PathParams& bToA, std::uint64_t seed)
    : fdA_(fdA), fdB_(fdB), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), ab_(aToB, seed), ba_(bToA, seed * 7919 + 1) {
  thread_ = std::thread([this] { run(); });
}

// Nothing reads wake_, so it stays readable and the wake-up cannot be lost if the thread is not
// yet polling. The join comes before the closes because the thread uses all three descriptors.
// Packets still queued are discarded.
Link::~Link() {
  stop_ = true;
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(fdA_);
  ::close(fdB_);
  ::close(wake_);
}

// Affects packets admitted from now on; those already queued keep the release moment they were
// given.
void Link::Set(const PathParams& aToB, const PathParams& bToA) {
  std::lock_guard lock(mu_);
  ab_.Set(aToB);
  ba_.Set(bToA);
}

Stats Link::AtoB() const {
  std::lock_guard lock(mu_);
  return ab_.Counts();
}

Stats Link::BtoA() const {
  std::lock_guard lock(mu_);
  return ba_.Counts();
}

// Reads whatever either device holds, shapes it, and writes each packet to
// the other device when its moment comes. Release moments only grow within
// a direction, so a FIFO per direction is the whole schedule.
void Link::run() {
  std::deque<inFlight> toB, toA;
  // Large enough for the biggest IPv4 packet, 65535 bytes, so no read cuts one short.
  std::vector<char> buf(65536);
  while (!stop_) {
    const auto now = Clock::now();
    for (auto* q : {&toB, &toA}) {
      const int out = q == &toB ? fdB_ : fdA_;
      while (!q->empty() && q->front().at <= now) {
        // A device that cannot take the packet drops it, as a wire would.
        (void)!::write(out, q->front().bytes.data(), q->front().bytes.size());
        q->pop_front();
      }
    }
    // The maximum stands for "nothing queued": timeout then stays null and ppoll sleeps until a
    // packet or the wake-up arrives.
    Clock::time_point next = Clock::time_point::max();
    if (!toB.empty()) next = std::min(next, toB.front().at);
    if (!toA.empty()) next = std::min(next, toA.front().at);
    timespec ts{};
    timespec* timeout = nullptr;
    if (next != Clock::time_point::max()) {
      // A packet may fall due between the release loop and here, and ppoll rejects a negative
      // timeout, hence the floor of zero. A wait of 1.5 s becomes 1 s and 500000000 ns.
      const auto wait = std::max(std::chrono::nanoseconds(0), next - Clock::now());
      ts.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
      ts.tv_nsec = static_cast<long>(wait.count() % 1000000000);
      timeout = &ts;
    }
    pollfd fds[3] = {{fdA_, POLLIN, 0}, {fdB_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::ppoll(fds, 3, timeout, nullptr) < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      auto& shaper = i == 0 ? ab_ : ba_;
      auto& q = i == 0 ? toB : toA;
      for (;;) {
        const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
        if (n <= 0) break;
        std::optional<Clock::time_point> at;
        {
          // Held for the shaper alone, not during reads or writes, so Set and the counters wait
          // briefly at most.
          std::lock_guard lock(mu_);
          at = shaper.Admit(static_cast<std::size_t>(n), Clock::now());
        }
        // An empty result means the shaper dropped the packet. The bytes are copied because buf is
        // reused by the next read.
        if (at) q.push_back({*at, std::vector<char>(buf.data(), buf.data() + n)});
      }
    }
  }
}

}  // namespace zv::linkemu
