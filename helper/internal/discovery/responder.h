// The two operations the advertiser needs from the system's mDNS/DNS-SD
// responder: register a proxy service (a service whose host name and
// addresses are given, not taken from the machine) and shut a registration
// down. Each platform supplies them in its own file: mdns_avahi.cpp here,
// mdns_dnssd.cpp (with responder_darwin.cpp) on macOS.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace zv::discovery {

struct ProxyService {
  std::string Instance;               // "Zorvane-Studio-Mac-3fa01c"
  std::string Service;                // "_zorvane._tcp"
  std::string Domain;                 // "local."
  int Port = 0;
  std::string Host;                   // "zorvane-3fa01c", published in Domain
  std::vector<std::string> Addresses; // IPv4 texts, possibly none
  std::vector<std::string> TXT;       // in order
};

// A live registration. Shutdown withdraws it and may block (the responder can
// be wedged); it may be called from any thread, and a second call (even one
// racing an abandoned first) does nothing.
class Registration {
 public:
  virtual ~Registration() = default;
  virtual void Shutdown() = 0;
};

class Responder {
 public:
  virtual ~Responder() = default;
  // Publishes `svc` on every interface. `onLost` is called, at most once and
  // from a thread of the responder's, when the registration stops being
  // published on its own (the responder went away, a name collision); it must
  // not block or call back into the responder.
  virtual base::Result<std::shared_ptr<Registration>> RegisterProxy(const ProxyService& svc,
                                                                    std::function<void()> onLost) = 0;
};

// The platform's responder: Avahi through the system D-Bus on Linux,
// mDNSResponder through DNS-SD on macOS.
std::shared_ptr<Responder> SystemResponder();

}  // namespace zv::discovery
