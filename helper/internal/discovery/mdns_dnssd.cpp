// The responder operations over DNS-SD, as macOS apps reach mDNSResponder.
//
// A proxy registration is two parts: the host's address records, registered
// one by one on a connection of their own (DNSServiceCreateConnection and
// DNSServiceRegisterRecord), and the service itself, whose SRV record names
// that host. With no address to publish the connection is never opened.
//
// Each registration owns one event thread that polls the responder's
// sockets and calls DNSServiceProcessResult only for a socket that is
// readable, so reading an answer never blocks on an empty socket and never
// runs on the helper's I/O threads. Once that thread has started it is the
// only one that touches the DNSServiceRefs, and it frees them when it ends:
// a ref is never freed while another thread reads from it.
#include "discovery/mdns_dnssd.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace zv::discovery {

namespace {

// Apple's headers name it; the older dns_sd.h of Avahi's compatibility
// library does not.
constexpr DNSServiceErrorType kServiceNotRunning = -65563;

std::string errText(DNSServiceErrorType err) {
  switch (err) {
    case kDNSServiceErr_NameConflict:
      return "name conflict";
    case kServiceNotRunning:
      return "responder not running";
    case kDNSServiceErr_Unsupported:
      return "unsupported";
    case kDNSServiceErr_NoMemory:
      return "out of memory";
    case kDNSServiceErr_BadParam:
      return "bad parameter";
    case kDNSServiceErr_Refused:
      return "refused";
    default:
      return fmt::format("error {}", err);
  }
}

base::Error dnssdError(std::string_view what, DNSServiceErrorType err) {
  return base::Errorf("dns-sd {}: {}", what, errText(err));
}

// State shared by a registration and its event thread; the thread keeps it
// alive until it has freed the refs.
struct core {
  std::function<void()> onLost;
  std::atomic<bool> closing{false};
  std::atomic<bool> lostSent{false};

  DNSServiceRef conn = nullptr;
  DNSServiceRef service = nullptr;
  int wake[2] = {-1, -1};

  // One per record and one for the service, passed as the callbacks' context.
  struct item {
    core* owner;
    std::string what;  // "register", "address 192.168.1.5"
    bool answered = false;
  };
  std::vector<std::unique_ptr<item>> items;

  std::mutex m;
  std::condition_variable cv;
  std::size_t pending = 0;             // items not yet confirmed
  bool settled = false;                // publish no longer waits
  std::optional<base::Error> failure;  // the first error while it waited

  ~core() {
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }

  void freeRefs() {
    // Freeing the connection withdraws every record registered on it.
    if (service != nullptr) DNSServiceRefDeallocate(service);
    if (conn != nullptr) DNSServiceRefDeallocate(conn);
    service = conn = nullptr;
  }

  void lost() {
    if (closing.load()) return;
    if (!lostSent.exchange(true) && onLost) onLost();
  }

  // An answer for one item, or a failure of the whole connection (it == nullptr).
  void answer(item* it, DNSServiceErrorType err, std::string_view connWhat = {}) {
    {
      std::lock_guard l(m);
      if (!settled) {
        if (err != kDNSServiceErr_NoError) {
          failure = dnssdError(it != nullptr ? std::string_view(it->what) : connWhat, err);
          settled = true;
          cv.notify_all();
          return;
        }
        if (it != nullptr && !it->answered) {
          it->answered = true;
          if (--pending == 0) {
            settled = true;
            cv.notify_all();
          }
        }
        return;
      }
    }
    if (err != kDNSServiceErr_NoError) lost();
  }

  static void DNSSD_API serviceReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType err, const char*,
                                     const char*, const char*, void* ctx) {
    auto* it = static_cast<item*>(ctx);
    it->owner->answer(it, err);
  }

  static void DNSSD_API recordReply(DNSServiceRef, DNSRecordRef, DNSServiceFlags, DNSServiceErrorType err,
                                    void* ctx) {
    auto* it = static_cast<item*>(ctx);
    it->owner->answer(it, err);
  }

  void run() {
    std::array<pollfd, 3> fds{};
    std::array<DNSServiceRef, 3> refs{service, conn, nullptr};
    std::array<const char*, 3> names{"service connection", "address connection", ""};
    for (std::size_t i = 0; i < 2; ++i) {
      fds[i].fd = refs[i] != nullptr ? DNSServiceRefSockFD(refs[i]) : -1;
      fds[i].events = POLLIN;
    }
    fds[2].fd = wake[0];
    fds[2].events = POLLIN;
    while (!closing.load()) {
      const int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        answer(nullptr, kDNSServiceErr_Unknown, "poll");
        break;
      }
      if (fds[2].revents != 0) break;
      for (std::size_t i = 0; i < 2 && !closing.load(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const DNSServiceErrorType err = DNSServiceProcessResult(refs[i]);
        if (err != kDNSServiceErr_NoError) {
          // The responder closed this connection (it restarted or quit):
          // whatever was registered on it is gone.
          fds[i].fd = -1;
          answer(nullptr, err, names[i]);
        }
      }
    }
    freeRefs();
  }
};

class dnssdRegistration : public Registration {
 public:
  dnssdRegistration(std::function<void()> onLost, const DNSSDOptions& opts)
      : c_(std::make_shared<core>()), opts_(opts) {
    c_->onLost = std::move(onLost);
  }
  ~dnssdRegistration() override { Shutdown(); }

  base::Result<void> publish(const ProxyService& svc);
  void Shutdown() override;

 private:
  std::shared_ptr<core> c_;
  const DNSSDOptions opts_;
  std::thread loop_;
};

base::Result<void> dnssdRegistration::publish(const ProxyService& svc) {
  // Everything the responder would refuse is checked before the first call,
  // so a bad input never leaves a half registration behind.
  auto txt = dnssdTXT(svc.TXT);
  if (!txt) return base::Fail(txt.error());
  if (svc.Port < 0 || svc.Port > 65535) return base::Fail(base::Errorf("dns-sd port {}: out of range", svc.Port));
  std::vector<std::array<std::uint8_t, 4>> addrs;
  for (const auto& a : svc.Addresses) {
    std::array<std::uint8_t, 4> b{};
    if (::inet_pton(AF_INET, a.c_str(), b.data()) != 1) {
      return base::Fail(base::Errorf("dns-sd address {:?}: not an IPv4 address", a));
    }
    addrs.push_back(b);
  }
  std::string domain = svc.Domain;
  if (domain.empty() || domain.back() != '.') domain.push_back('.');
  const std::string host = svc.Host + "." + domain;

  core& c = *c_;
  if (::pipe(c.wake) != 0) return base::Fail(base::Wrapf(base::Error::LastErrno(), "dns-sd wake pipe"));
  for (int fd : c.wake) ::fcntl(fd, F_SETFD, FD_CLOEXEC);

  if (!addrs.empty()) {
    if (auto err = DNSServiceCreateConnection(&c.conn); err != kDNSServiceErr_NoError) {
      c.conn = nullptr;
      return base::Fail(dnssdError("connection", err));
    }
    for (std::size_t i = 0; i < addrs.size(); ++i) {
      auto& it = c.items.emplace_back(std::make_unique<core::item>(&c, "address " + svc.Addresses[i]));
      DNSRecordRef rec = nullptr;
      // Unique: the host name is ours alone, so the responder probes for it
      // and reports anyone else claiming it as a conflict.
      const auto err = DNSServiceRegisterRecord(c.conn, &rec, kDNSServiceFlagsUnique, kDNSServiceInterfaceIndexAny,
                                                host.c_str(), kDNSServiceType_A, kDNSServiceClass_IN,
                                                static_cast<std::uint16_t>(addrs[i].size()), addrs[i].data(), 0,
                                                core::recordReply, it.get());
      if (err != kDNSServiceErr_NoError) return base::Fail(dnssdError(it->what, err));
    }
  }

  // No automatic rename: the advertiser owns the instance name, and a
  // conflict must reach it as an error, not as a silently renamed service.
  auto& it = c.items.emplace_back(std::make_unique<core::item>(&c, "register"));
  const DNSServiceFlags flags = opts_.RenameOnConflict ? 0 : kDNSServiceFlagsNoAutoRename;
  const auto err = DNSServiceRegister(&c.service, flags, kDNSServiceInterfaceIndexAny,
                                      svc.Instance.c_str(), svc.Service.c_str(), domain.c_str(), host.c_str(),
                                      htons(static_cast<std::uint16_t>(svc.Port)),
                                      static_cast<std::uint16_t>(txt->size()), txt->empty() ? nullptr : txt->data(),
                                      core::serviceReply, it.get());
  if (err != kDNSServiceErr_NoError) {
    c.service = nullptr;
    return base::Fail(dnssdError(fmt::format("register {:?}", svc.Instance), err));
  }

  // Without its socket a ref's answers could never be read: the wait below
  // would pass as if all were well.
  for (DNSServiceRef ref : {c.service, c.conn}) {
    if (ref != nullptr && DNSServiceRefSockFD(ref) < 0) return base::Fail(base::Error("dns-sd: responder gave no socket"));
  }
  {
    std::lock_guard l(c.m);
    c.pending = c.items.size();
  }
  loop_ = std::thread([c = c_] { c->run(); });

  std::unique_lock l(c.m);
  c.cv.wait_for(l, opts_.SettleLimit, [&] { return c.settled; });
  if (c.failure) return base::Fail(*c.failure);
  c.settled = true;  // later answers go to onLost
  return {};
}

void dnssdRegistration::Shutdown() {
  // Once only: a caller that gave up on a wedged first shutdown may call
  // again while that one still runs; the later call returns at once.
  if (c_->closing.exchange(true)) return;
  if (!loop_.joinable()) {
    c_->freeRefs();
    return;
  }
  const char b = 1;
  [[maybe_unused]] const auto w = ::write(c_->wake[1], &b, 1);
  if (loop_.get_id() == std::this_thread::get_id()) {
    // Called from an answer on the event thread itself: the thread frees
    // the refs once the answer returns.
    loop_.detach();
    return;
  }
  loop_.join();
}

class dnssdResponder : public Responder {
 public:
  explicit dnssdResponder(DNSSDOptions opts) : opts_(opts) {}

  base::Result<std::shared_ptr<Registration>> RegisterProxy(const ProxyService& svc,
                                                            std::function<void()> onLost) override {
    auto reg = std::make_shared<dnssdRegistration>(std::move(onLost), opts_);
    if (auto ok = reg->publish(svc); !ok) return base::Fail(ok.error());  // reg's destructor undoes the half-done setup
    return reg;
  }

 private:
  DNSSDOptions opts_;
};

}  // namespace

base::Result<std::string> dnssdTXT(const std::vector<std::string>& txt) {
  std::string out;
  for (const auto& s : txt) {
    if (s.size() > 255) {
      return base::Fail(base::Errorf("dns-sd txt {:?}...: longer than 255 bytes", s.substr(0, 24)));
    }
    out.push_back(static_cast<char>(s.size()));
    out += s;
  }
  if (out.size() > 65535) return base::Fail(base::Errorf("dns-sd txt: {} bytes, more than 65535", out.size()));
  return out;
}

std::shared_ptr<Responder> NewDNSSDResponder(DNSSDOptions opts) { return std::make_shared<dnssdResponder>(opts); }

}  // namespace zv::discovery
