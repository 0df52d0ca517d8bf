/*
 * Stands in for the DNS-SD C API with one process-wide state behind a single mutex. Each
 * registering call records its arguments, then fails or succeeds as the script says. An answer
 * travels as an event in the ref's queue plus one byte on its socket, and DNSServiceProcessResult
 * takes both and runs the callback on the caller's thread. Freeing a ref wakes WaitDeallocated,
 * and misuse is collected as text instead of stopping the test.
 */
#include "discovery/testing/fakednssd.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

struct _DNSRecordRef_t {
  int index = 0;
  DNSServiceRegisterRecordReply cb = nullptr;
  void* ctx = nullptr;
};

// The caller polls and reads fds[0], while push writes to fds[1]. The ref owns both descriptors
// and its records until DNSServiceRefDeallocate.
struct _DNSServiceRef_t {
  std::string kind;  // "conn" or "service"
  int fds[2] = {-1, -1};
  struct event {
    int record = -1;  // -1: the service's answer
    bool drop = false;
    DNSServiceErrorType err = kDNSServiceErr_NoError;
  };
  std::deque<event> events;
  DNSServiceRegisterReply cb = nullptr;
  void* ctx = nullptr;
  bool dropped = false;
  // How many callbacks are running for this ref with the lock released.
  int reading = 0;
  std::vector<_DNSRecordRef_t*> records;
};

namespace zv::discovery::testing {
namespace {

struct world {
  std::mutex m;
  std::condition_variable cv;
  DNSSDScript script;
  std::vector<DNSSDCall> calls;
  // Refs handed out and not freed yet. The C functions look a pointer up here before they
  // dereference it, since a freed one may be passed in.
  std::set<DNSServiceRef> live;
  int freed = 0;
  std::vector<std::string> violations;

  DNSServiceRef newRef(const std::string& kind) {
    auto* r = new _DNSServiceRef_t;
    r->kind = kind;
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, r->fds);
    live.insert(r);
    return r;
  }

  DNSServiceRef find(const std::string& kind) {
    for (auto* r : live) {
      if (r->kind == kind) return r;
    }
    return nullptr;
  }

  // Call with `m` held. One byte goes with one event, so the socket stays readable for as long as
  // events wait.
  static void push(DNSServiceRef r, _DNSServiceRef_t::event e) {
    r->events.push_back(e);
    const char b = 1;
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE and ending the test process.
    [[maybe_unused]] auto n = ::send(r->fds[1], &b, 1, MSG_NOSIGNAL);
  }
};

world& w() {
  // Allocated and never deleted, so a thread that still calls in while the process exits does not
  // meet a destroyed mutex.
  static world* it = new world;
  return *it;
}

}  // namespace

FakeDNSSD& FakeDNSSD::Get() {
  static FakeDNSSD f;
  return f;
}

void FakeDNSSD::Reset(DNSSDScript script) {
  std::lock_guard l(w().m);
  w().script = std::move(script);
  w().calls.clear();
  w().violations.clear();
  // WaitDeallocated counts from the last Reset, not from the start of the process.
  w().freed = 0;
  // Must follow the clear above, or the note would be lost. The refs themselves stay live.
  if (!w().live.empty()) w().violations.push_back("refs of an earlier test still live");
}

std::vector<DNSSDCall> FakeDNSSD::Calls() {
  std::lock_guard l(w().m);
  return w().calls;
}

std::vector<std::string> FakeDNSSD::Ops() {
  std::vector<std::string> ops;
  // Calls() takes the lock itself and returns a copy. Holding the lock here as well would
  // deadlock, as std::mutex is not recursive.
  for (const auto& c : Calls()) ops.push_back(c.Op + " " + c.Ref);
  return ops;
}

void FakeDNSSD::AnswerService(DNSServiceErrorType err) {
  std::lock_guard l(w().m);
  // With no live service ref the answer is discarded, so a test must wait for the registration
  // before it answers.
  if (auto* r = w().find("service")) world::push(r, {.err = err});
}

void FakeDNSSD::AnswerRecord(int index, DNSServiceErrorType err) {
  std::lock_guard l(w().m);
  if (auto* r = w().find("conn")) world::push(r, {.record = index, .err = err});
}

void FakeDNSSD::Drop(const std::string& ref) {
  std::lock_guard l(w().m);
  if (auto* r = w().find(ref)) world::push(r, {.drop = true});
}

bool FakeDNSSD::WaitDeallocated(int n, std::chrono::milliseconds limit) {
  std::unique_lock l(w().m);
  // True at once when enough refs were freed before the call, because the count is tested before
  // waiting.
  return w().cv.wait_for(l, limit, [&] { return w().freed >= n; });
}

int FakeDNSSD::LiveRefs() {
  std::lock_guard l(w().m);
  return static_cast<int>(w().live.size());
}

std::vector<std::string> FakeDNSSD::Violations() {
  std::lock_guard l(w().m);
  return w().violations;
}

}  // namespace zv::discovery::testing

using zv::discovery::testing::DNSSDCall;
using zv::discovery::testing::w;

extern "C" {

DNSServiceErrorType DNSSD_API DNSServiceCreateConnection(DNSServiceRef* sdRef) {
  std::lock_guard l(w().m);
  // Recorded before the script is consulted, so a failed attempt shows in Calls() too.
  w().calls.push_back({.Op = "CreateConnection", .Ref = "conn"});
  if (w().script.CreateConnection != kDNSServiceErr_NoError) return w().script.CreateConnection;
  *sdRef = w().newRef("conn");
  return kDNSServiceErr_NoError;
}

DNSServiceErrorType DNSSD_API DNSServiceRegisterRecord(DNSServiceRef sdRef, DNSRecordRef* RecordRef,
                                                       DNSServiceFlags flags, uint32_t interfaceIndex,
                                                       const char* fullname, uint16_t rrtype, uint16_t rrclass,
                                                       uint16_t rdlen, const void* rdata, uint32_t ttl,
                                                       DNSServiceRegisterRecordReply callBack, void* context) {
  std::lock_guard l(w().m);
  // The kind may be read only from a live ref; an unknown one is recorded as "?".
  const bool known = w().live.count(sdRef) != 0;
  w().calls.push_back({.Op = "RegisterRecord",
                       .Ref = known ? sdRef->kind : "?",
                       .Flags = flags,
                       .Interface = interfaceIndex,
                       .Name = fullname != nullptr ? fullname : "",
                       .RRType = rrtype,
                       .RRClass = rrclass,
                       .TTL = ttl,
                       .Data = std::string(static_cast<const char*>(rdata), rdlen)});
  if (!known) {
    w().violations.push_back("RegisterRecord on an unknown ref");
    return kDNSServiceErr_BadReference;
  }
  // Indexes count the records this ref already holds, from 0. A scripted failure adds none, so the
  // next call gets the same index.
  const int index = static_cast<int>(sdRef->records.size());
  if (auto it = w().script.RegisterRecord.find(index); it != w().script.RegisterRecord.end()) return it->second;
  auto* rec = new _DNSRecordRef_t{.index = index, .cb = callBack, .ctx = context};
  sdRef->records.push_back(rec);
  *RecordRef = rec;
  // The answer is only queued here. The callback runs later, from DNSServiceProcessResult, so the
  // caller has its RecordRef before it hears about the record. An index missing from RecordAnswer
  // gets DefaultRecordAnswer.
  if (w().script.AnswerRecords) {
    auto a = w().script.RecordAnswer.find(index);
    w().push(sdRef, {.record = index,
                     .err = a != w().script.RecordAnswer.end() ? a->second : w().script.DefaultRecordAnswer});
  }
  return kDNSServiceErr_NoError;
}

DNSServiceErrorType DNSSD_API DNSServiceRegister(DNSServiceRef* sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                                 const char* name, const char* regtype, const char* domain,
                                                 const char* host, uint16_t port, uint16_t txtLen,
                                                 const void* txtRecord, DNSServiceRegisterReply callBack,
                                                 void* context) {
  std::lock_guard l(w().m);
  // The port arrives in network order and is stored in host order. DataNull keeps a null TXT
  // pointer apart from an empty TXT record, which would both read as empty Data.
  w().calls.push_back({.Op = "Register",
                       .Ref = "service",
                       .Flags = flags,
                       .Interface = interfaceIndex,
                       .Name = name != nullptr ? name : "",
                       .Type = regtype != nullptr ? regtype : "",
                       .Domain = domain != nullptr ? domain : "",
                       .Host = host != nullptr ? host : "",
                       .Data = txtRecord != nullptr ? std::string(static_cast<const char*>(txtRecord), txtLen) : "",
                       .DataNull = txtRecord == nullptr,
                       .Port = ntohs(port)});
  if (w().script.Register != kDNSServiceErr_NoError) return w().script.Register;
  auto* r = w().newRef("service");
  r->cb = callBack;
  r->ctx = context;
  *sdRef = r;
  // An unset ServiceAnswer queues nothing, and the registration stays pending until AnswerService.
  if (w().script.ServiceAnswer) w().push(r, {.err = *w().script.ServiceAnswer});
  return kDNSServiceErr_NoError;
}

int DNSSD_API DNSServiceRefSockFD(DNSServiceRef sdRef) {
  std::lock_guard l(w().m);
  if (w().live.count(sdRef) == 0) {
    w().violations.push_back("RefSockFD on an unknown ref");
    return -1;
  }
  return sdRef->fds[0];
}

// Handles at most one event per call. The lock is held while the event is taken and released
// around the callback.
DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef sdRef) {
  std::unique_lock l(w().m);
  if (w().live.count(sdRef) == 0) {
    w().violations.push_back("ProcessResult on an unknown or freed ref");
    return kDNSServiceErr_BadReference;
  }
  char b;
  // MSG_DONTWAIT turns a read that would block into a recorded violation, so the test goes on
  // instead of hanging.
  if (::recv(sdRef->fds[0], &b, 1, MSG_DONTWAIT) != 1) {
    // The real call would block here until the responder spoke.
    w().violations.push_back("ProcessResult on a socket with nothing to read");
    return kDNSServiceErr_NoError;
  }
  // After a drop, each further byte read gives the same error and its event stays in the queue.
  if (sdRef->dropped) return zv::discovery::testing::kServiceNotRunning;
  if (sdRef->events.empty()) return kDNSServiceErr_NoError;
  const auto e = sdRef->events.front();
  sdRef->events.pop_front();
  if (e.drop) {
    sdRef->dropped = true;
    return zv::discovery::testing::kServiceNotRunning;
  }
  // Marks the ref as being read before the lock goes, so that RefDeallocate can notice a free
  // during the callback.
  ++sdRef->reading;
  // The callback may call back into this API, which takes the same mutex; keeping the lock here
  // would deadlock.
  l.unlock();
  if (e.record < 0) {
    if (sdRef->cb != nullptr) sdRef->cb(sdRef, kDNSServiceFlagsAdd, e.err, "", "", "", sdRef->ctx);
  } else if (e.record < static_cast<int>(sdRef->records.size())) {
    auto* rec = sdRef->records[e.record];
    if (rec->cb != nullptr) rec->cb(sdRef, rec, 0, e.err, rec->ctx);
  }
  l.lock();
  --sdRef->reading;
  return kDNSServiceErr_NoError;
}

void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef sdRef) {
  std::lock_guard l(w().m);
  // Checked by address only: after the first free the pointer is no longer in `live`, and a second
  // free is noted without touching the memory.
  if (w().live.count(sdRef) == 0) {
    w().violations.push_back("RefDeallocate of an unknown or freed ref");
    return;
  }
  if (sdRef->reading != 0) w().violations.push_back("RefDeallocate while another thread reads the ref");
  w().calls.push_back({.Op = "Deallocate", .Ref = sdRef->kind});
  w().live.erase(sdRef);
  ::close(sdRef->fds[0]);
  ::close(sdRef->fds[1]);
  // Record refs die with their connection, so a caller may not use a DNSRecordRef after this.
  for (auto* r : sdRef->records) delete r;
  delete sdRef;
  ++w().freed;
  // Wakes WaitDeallocated, which compares the new count with its own target.
  w().cv.notify_all();
}

}  // extern "C"
