// A recording double of the DNS-SD client calls the macOS backend makes. A
// test links it instead of a dns_sd library: every call is recorded with its
// arguments and bytes, synchronous results and later answers are scripted,
// and each ref has a real socket that turns readable exactly when an answer
// is queued for it, so the backend's event thread is driven as the real
// responder would drive it.
#pragma once

#include <dns_sd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zv::discovery::testing {

// The error Apple's headers call kDNSServiceErr_ServiceNotRunning.
inline constexpr DNSServiceErrorType kServiceNotRunning = -65563;

struct DNSSDCall {
  std::string Op;  // CreateConnection, RegisterRecord, Register, Deallocate
  std::string Ref;  // "conn" or "service": the ref the call made or used
  DNSServiceFlags Flags = 0;
  std::uint32_t Interface = 0;
  std::string Name;  // record full name, or service instance
  std::string Type, Domain, Host;
  std::uint16_t RRType = 0, RRClass = 0;
  std::uint32_t TTL = 0;
  std::string Data;  // rdata, or the TXT bytes
  bool DataNull = false;
  int Port = 0;  // host order
};

struct DNSSDScript {
  DNSServiceErrorType CreateConnection = kDNSServiceErr_NoError;
  DNSServiceErrorType Register = kDNSServiceErr_NoError;
  std::map<int, DNSServiceErrorType> RegisterRecord;  // by record index
  // The first answer queued for each registration as it is made; absent:
  // none (the test answers later, or never).
  std::optional<DNSServiceErrorType> ServiceAnswer = kDNSServiceErr_NoError;
  std::map<int, DNSServiceErrorType> RecordAnswer;  // by record index
  DNSServiceErrorType DefaultRecordAnswer = kDNSServiceErr_NoError;
  bool AnswerRecords = true;
};

class FakeDNSSD {
 public:
  static FakeDNSSD& Get();

  // Forgets calls and refs' state and takes a new script. Refs from an
  // earlier test must all have been freed.
  void Reset(DNSSDScript script = {});

  std::vector<DNSSDCall> Calls();
  std::vector<std::string> Ops();

  // Queue a later answer; the ref's socket turns readable.
  void AnswerService(DNSServiceErrorType err);
  void AnswerRecord(int index, DNSServiceErrorType err);
  // The responder drops the connection behind "conn" or "service":
  // DNSServiceProcessResult answers kServiceNotRunning from then on.
  void Drop(const std::string& ref);

  // Waits until `n` refs have been freed in all.
  bool WaitDeallocated(int n, std::chrono::milliseconds limit);
  int LiveRefs();

  // Misuse the double saw: a ref read with nothing to read, freed while
  // being read, or used after it was freed.
  std::vector<std::string> Violations();
};

}  // namespace zv::discovery::testing
