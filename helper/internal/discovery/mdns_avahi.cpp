// The responder operations over Avahi: the system daemon, reached through the
// D-Bus system bus (DBUS_SYSTEM_BUS_ADDRESS when set), as apps reach
// mDNSResponder on macOS.
//
// Each registration owns its own client connection and event thread. A
// re-registration therefore never depends on the state of an older
// connection that may be wedged or dead, and shutting one down cannot
// disturb the next.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "discovery/responder.h"

namespace zv::discovery {

namespace {

// How long a registration may stay in probing before it counts as published
// anyway: the daemon carries it on and reports a later collision through
// onLost.
constexpr auto kSettleLimit = std::chrono::seconds(5);

base::Error avahiError(std::string_view what, int code) {
  return base::Errorf("avahi {}: {}", what, avahi_strerror(code));
}

class avahiRegistration : public Registration {
 public:
  explicit avahiRegistration(std::function<void()> onLost) : onLost_(std::move(onLost)) {}
  ~avahiRegistration() override { Shutdown(); }

  base::Result<void> publish(const ProxyService& svc);
  void Shutdown() override;

 private:
  static void clientCallback(AvahiClient* c, AvahiClientState state, void* self);
  static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self);
  void lost();

  std::function<void()> onLost_;
  std::atomic<bool> lostSent_{false};
  std::atomic<bool> closing_{false};  // set by the first Shutdown

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  bool running_ = false;

  std::mutex m_;
  std::condition_variable cv_;
  bool settled_ = false;  // the group left probing, one way or the other
  AvahiEntryGroupState groupState_ = AVAHI_ENTRY_GROUP_UNCOMMITED;
  int failure_ = 0;
};

void avahiRegistration::lost() {
  if (closing_.load()) return;
  if (!lostSent_.exchange(true) && onLost_) onLost_();
}

void avahiRegistration::clientCallback(AvahiClient* c, AvahiClientState state, void* p) {
  auto* self = static_cast<avahiRegistration*>(p);
  if (state != AVAHI_CLIENT_FAILURE) return;
  {
    std::lock_guard l(self->m_);
    self->failure_ = avahi_client_errno(c);
    if (!self->settled_) {
      self->settled_ = true;
      self->groupState_ = AVAHI_ENTRY_GROUP_FAILURE;
      self->cv_.notify_all();
      return;
    }
  }
  self->lost();
}

void avahiRegistration::groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* p) {
  auto* self = static_cast<avahiRegistration*>(p);
  if (state != AVAHI_ENTRY_GROUP_ESTABLISHED && state != AVAHI_ENTRY_GROUP_COLLISION &&
      state != AVAHI_ENTRY_GROUP_FAILURE) {
    return;
  }
  {
    std::lock_guard l(self->m_);
    if (state == AVAHI_ENTRY_GROUP_FAILURE) self->failure_ = avahi_client_errno(avahi_entry_group_get_client(g));
    if (!self->settled_) {
      self->settled_ = true;
      self->groupState_ = state;
      self->cv_.notify_all();
      return;
    }
  }
  if (state != AVAHI_ENTRY_GROUP_ESTABLISHED) self->lost();
}

base::Result<void> avahiRegistration::publish(const ProxyService& svc) {
  poll_ = avahi_threaded_poll_new();
  if (poll_ == nullptr) return base::Fail(base::Error("avahi poll: out of memory"));

  // Until the poll thread starts, Avahi may be called from this thread
  // without its lock.
  int err = 0;
  client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), clientCallback, this, &err);
  if (client_ == nullptr) return base::Fail(avahiError("client", err));

  group_ = avahi_entry_group_new(client_, groupCallback, this);
  if (group_ == nullptr) return base::Fail(avahiError("entry group", avahi_client_errno(client_)));

  std::string domain = svc.Domain;
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  const std::string host = svc.Host + "." + domain;

  for (const auto& a : svc.Addresses) {
    AvahiAddress addr;
    if (avahi_address_parse(a.c_str(), AVAHI_PROTO_INET, &addr) == nullptr) {
      return base::Fail(base::Errorf("avahi address {:?}: not an IPv4 address", a));
    }
    // No reverse (PTR) record: the address belongs to this machine, whose own
    // host name already owns its reverse name.
    if (avahi_entry_group_add_address(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_REVERSE,
                                      host.c_str(), &addr) < 0) {
      return base::Fail(avahiError(fmt::format("add address {}", a), avahi_client_errno(client_)));
    }
  }

  // avahi_string_list_add prepends and Avahi writes the list from its tail,
  // so adding front to back keeps the wire order.
  AvahiStringList* txt = nullptr;
  for (const auto& s : svc.TXT) txt = avahi_string_list_add(txt, s.c_str());
  const int added = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                         AvahiPublishFlags(0), svc.Instance.c_str(),
                                                         svc.Service.c_str(), domain.c_str(), host.c_str(),
                                                         static_cast<uint16_t>(svc.Port), txt);
  avahi_string_list_free(txt);
  if (added < 0) return base::Fail(avahiError("add service", avahi_client_errno(client_)));

  if (avahi_entry_group_commit(group_) < 0) return base::Fail(avahiError("commit", avahi_client_errno(client_)));
  if (avahi_threaded_poll_start(poll_) < 0) return base::Fail(base::Error("avahi poll: cannot start its thread"));
  running_ = true;

  std::unique_lock l(m_);
  cv_.wait_for(l, kSettleLimit, [&] { return settled_; });
  if (!settled_) return {};
  switch (groupState_) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      return {};
    case AVAHI_ENTRY_GROUP_COLLISION:
      return base::Fail(base::Errorf("avahi register {:?}: name collision", svc.Instance));
    default:
      return base::Fail(avahiError("register", failure_ != 0 ? failure_ : AVAHI_ERR_FAILURE));
  }
}

void avahiRegistration::Shutdown() {
  // Once only: a caller that gave up waiting on a wedged first shutdown may
  // call again while that one still runs, and both would free the same
  // objects. The later call returns at once instead of joining the wait.
  if (closing_.exchange(true)) return;
  if (running_) {
    avahi_threaded_poll_stop(poll_);
    running_ = false;
  }
  // Freeing the client frees its entry group, which withdraws the records.
  if (client_ != nullptr) {
    avahi_client_free(client_);
    client_ = nullptr;
    group_ = nullptr;
  }
  if (poll_ != nullptr) {
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
  }
}

class avahiResponder : public Responder {
 public:
  base::Result<std::shared_ptr<Registration>> RegisterProxy(const ProxyService& svc,
                                                            std::function<void()> onLost) override {
    auto reg = std::make_shared<avahiRegistration>(std::move(onLost));
    if (auto ok = reg->publish(svc); !ok) return base::Fail(ok.error());  // reg's destructor undoes the half-done setup
    return reg;
  }
};

}  // namespace

std::shared_ptr<Responder> SystemResponder() { return std::make_shared<avahiResponder>(); }

}  // namespace zv::discovery
