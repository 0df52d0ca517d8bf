// macOS apps reach the system's mDNSResponder through the DNS-SD client API.
#include "discovery/mdns_dnssd.h"
#include "discovery/responder.h"

namespace zv::discovery {

std::shared_ptr<Responder> SystemResponder() { return NewDNSSDResponder(); }

}  // namespace zv::discovery
