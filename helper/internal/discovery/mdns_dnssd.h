// The responder operations over the DNS-SD client API (dns_sd.h): the
// system's mDNSResponder on macOS. Built into the helper on macOS only; on
// Linux it is compiled against the same API from Avahi's compatibility
// header and tested through a recording double of the dns_sd calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "discovery/responder.h"

namespace zv::discovery {

struct DNSSDOptions {
  // How long RegisterProxy waits for the responder to confirm every record
  // before it counts the registration as published anyway; a conflict found
  // later is reported through onLost.
  std::chrono::milliseconds SettleLimit = std::chrono::seconds(5);
  // Let the responder rename the instance on a conflict ("... (2)") instead
  // of reporting it. Off for the advertiser, which owns the instance name;
  // on where a responder takes no flags at all (Avahi's libdns_sd).
  bool RenameOnConflict = false;
};

// Each registration owns one thread that waits on the responder's sockets
// and reads its answers, so no answer is ever read on an I/O thread.
std::shared_ptr<Responder> NewDNSSDResponder(DNSSDOptions opts = {});

// The TXT record's wire bytes: each string behind its length byte, in order.
// Fails for a string longer than 255 bytes or a record longer than 65535.
base::Result<std::string> dnssdTXT(const std::vector<std::string>& txt);

}  // namespace zv::discovery
