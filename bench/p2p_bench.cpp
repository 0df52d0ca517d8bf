// The peer-to-peer QUIC stream against TCP: how long a phone waits, from
// asking until it holds every byte, for
//   keyframe - the 4K desktop artboard's PNG (the size of a 4K keyframe);
//   delta    - the tile delta of the same artboard with one tile changed.
// The helper's side writes through the same netio stream the LAN server
// uses; the phone's side is the tests' QUIC client and a plain TCP socket.
//
// First on loopback, where only CPU counts (reported as CPU time per MB,
// QUIC over TCP); then over the paths phones outside the LAN have, made by
// tools/linkemu between two network namespaces of the benchmark's own
// (skipped with the reason where namespaces cannot be made). Each request
// goes once over TCP and once over QUIC, alternating, so that both meet the
// same moments of a busy machine.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "artboards.h"
#include "base/task.h"
#include "linkemu.h"
#include "netio/anystream.h"
#include "netutil/testing/netns.h"
#include "p2p/p2p.h"
#include "p2p/testing/testphone.h"
#include "sync/delta.h"
#include "sync/encoder.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct payloads {
  std::string keyframe;
  std::string delta;
};

payloads makePayloads() {
  auto raw = zv::bench::DesktopArtboard();
  auto changed = zv::bench::WithChangedTile(raw, 7, 5);
  auto image = [](const zv::bench::RawImage& r) {
    auto png = zv::sync::encodePNG(r.rgba.data(), r.w, r.h, static_cast<std::size_t>(r.w) * 4);
    auto img = std::make_shared<zv::sync::ImageData>();
    img->ArtboardID = "A1";
    img->Width = r.w;
    img->Height = r.h;
    img->Format = "png";
    img->Bytes = zv::base::SharedBytes(std::move(*png));
    return img;
  };
  auto first = image(raw);
  zv::sync::DeltaEncoder enc;
  (void)enc.Decide(first);
  auto d = enc.Decide(image(changed));
  payloads p;
  p.keyframe.assign(reinterpret_cast<const char*>(first->Bytes.data()), first->Bytes.size());
  p.delta.assign(reinterpret_cast<const char*>(d.Delta.data()), d.Delta.size());
  return p;
}

// The helper's side: each request byte ('k' or 'd') is answered with that
// payload, written as the LAN server writes frames.
asio::awaitable<void> serve(zv::netio::AnyStream stream, const payloads* p) {
  char req = 0;
  for (;;) {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(&req, 1), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::string& out = req == 'k' ? p->keyframe : p->delta;
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Where the two ends live: both on loopback, or the helper in one namespace
// and the phone in another, each socket made inside its namespace.
struct place {
  std::string helperNs, phoneNs;  // empty: this namespace
  std::string helperIP = "127.0.0.1", phoneIP = "127.0.0.1";
};

template <typename F>
auto inNs(const std::string& ns, F f) {
  if (ns.empty()) return f();
  zv::netutil::testing::EnterNetns in(ns);
  if (!in.Ok()) {
    std::fprintf(stderr, "cannot enter namespace %s\n", ns.c_str());
    std::exit(1);
  }
  return f();
}

// One connected pair: ask(kind) sends the request and returns once every
// byte of the answer is in the phone's hands.
struct tcpPair {
  asio::io_context io;
  std::optional<tcp::socket> client;
  zv::netio::AnyStream stream;
  std::string buf;

  tcpPair(zv::base::IoRuntime& rt, const place& at, const payloads& p, const std::string& cc) {
    auto acc = inNs(at.helperNs, [&] {
      return tcp::acceptor(rt.Executor(), tcp::endpoint(asio::ip::make_address_v4(at.helperIP), 0));
    });
    auto accepted = acc.async_accept(asio::use_future);
    client.emplace(inNs(at.phoneNs, [&] {
      tcp::socket s(io);
      s.open(tcp::v4());
      return s;
    }));
    client->connect(acc.local_endpoint());
    client->set_option(tcp::no_delay(true));
    auto sock = accepted.get();
    sock.set_option(tcp::no_delay(true));  // as the LAN server sets it
    for (int fd : {sock.native_handle(), client->native_handle()}) {
      if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc.data(), static_cast<socklen_t>(cc.size())) != 0) {
        std::fprintf(stderr, "TCP congestion control %s: not available\n", cc.c_str());
        std::exit(1);
      }
    }
    stream = zv::netio::MakeTCPStream(std::move(sock));
    asio::co_spawn(stream.get_executor(), serve(stream, &p), asio::detached);
    buf.resize(p.keyframe.size());
  }
  ~tcpPair() { stream.Close(); }

  void ask(char kind, std::size_t size) {
    asio::write(*client, asio::buffer(&kind, 1));
    asio::read(*client, asio::buffer(buf.data(), size));
  }
};

struct quicPair {
  std::unique_ptr<zv::p2p::testing::LoopbackSTUN> stun;
  zv::p2p::Server srv;
  zv::base::CancelFunc cancel;
  std::shared_ptr<zv::p2p::testing::QUICPhone> phone;
  std::int64_t id = -1;
  std::size_t have = 0;

  quicPair(zv::base::IoRuntime& rt, const place& at, const payloads& p) {
    // The STUN answer comes from a tiny loopback server beside the helper:
    // the socket's own address, as without NAT.
    stun = inNs(at.helperNs, [&] { return std::make_unique<zv::p2p::testing::LoopbackSTUN>(rt.Context()); });
    srv.STUNHost = "127.0.0.1";
    srv.STUNPort = stun->Port();
    auto sock = std::make_shared<std::optional<udp::socket>>(inNs(at.helperNs, [&] {
      return udp::socket(rt.Executor(), udp::endpoint(asio::ip::make_address_v4(at.helperIP), 0));
    }));
    srv.ListenUDP = [sock](const asio::any_io_executor&) -> zv::base::Result<udp::socket> {
      return std::move(**sock);
    };
    std::promise<std::shared_ptr<zv::netio::StreamListener>> listenerP;
    srv.Serve = [&](std::shared_ptr<zv::netio::StreamListener> l) -> asio::awaitable<zv::base::Result<void>> {
      listenerP.set_value(l);
      co_return zv::base::Result<void>{};
    };
    auto [ctx, c] = zv::base::Context::WithCancel(zv::base::Context::Background());
    cancel = c;
    auto r = asio::co_spawn(rt.Executor(), srv.Accept(ctx, "bench", "bench", {at.phoneIP + ":9"}, "bench"),
                            asio::use_future)
                 .get();
    if (!r) {
      std::fprintf(stderr, "accept: %s\n", r.error().Text().c_str());
      std::exit(1);
    }
    const auto colon = r->Addrs[0].rfind(':');
    udp::endpoint to(asio::ip::make_address_v4(r->Addrs[0].substr(0, colon)),
                     static_cast<unsigned short>(std::stoi(r->Addrs[0].substr(colon + 1))));
    zv::p2p::testing::PhoneConfig cfg;
    cfg.serverName = "bench";
    cfg.pin = r->Fingerprint;
    cfg.maxStreamWindow = 16 << 20;
    cfg.keepData = false;
    cfg.fd = inNs(at.phoneNs, [] { return ::socket(AF_INET, SOCK_DGRAM, 0); });
    phone = zv::p2p::testing::QUICPhone::Dial(rt.Context(), to, cfg);
    if (!phone || !phone->WaitHandshake()) {
      std::fprintf(stderr, "no QUIC handshake\n");
      std::exit(1);
    }
    id = phone->OpenStream();
    phone->Send(id, "d");  // the stream reaches the helper with its first byte
    auto listener = listenerP.get_future().get();
    auto stream = asio::co_spawn(rt.Executor(), listener->Accept(), asio::use_future).get();
    if (!stream) {
      std::fprintf(stderr, "no stream\n");
      std::exit(1);
    }
    asio::co_spawn(stream->get_executor(), serve(*stream, &p), asio::detached);
    have = p.delta.size();
    (void)phone->WaitBytes(id, have, 60s);
  }
  ~quicPair() {
    phone->Close();
    cancel();
    while (srv.Active() > 0) std::this_thread::sleep_for(10ms);
  }

  void ask(char kind, std::size_t size) {
    have += size;
    phone->Send(id, std::string(1, kind));
    if (!phone->WaitBytes(id, have, 120s)) {
      std::fprintf(stderr, "QUIC: the answer never arrived\n");
      std::exit(1);
    }
  }
};

struct series {
  std::vector<double> tcp, quic;  // seconds
  double tcpCPU = 0, quicCPU = 0;  // process CPU seconds
};

template <typename Pair>
double timed(Pair& pair, char kind, std::size_t size, double* cpu) {
  const double c0 = cpuSeconds();
  const auto t0 = Clock::now();
  pair.ask(kind, size);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  *cpu += cpuSeconds() - c0;
  return secs;
}

// `reps` requests of one kind, alternating TCP and QUIC, after one warm-up
// request each (the congestion windows open).
series measure(tcpPair& t, quicPair& q, char kind, std::size_t size, int reps) {
  series s;
  double ignored = 0;
  timed(t, kind, size, &ignored);
  timed(q, kind, size, &ignored);
  for (int i = 0; i < reps; ++i) {
    s.tcp.push_back(timed(t, kind, size, &s.tcpCPU));
    s.quic.push_back(timed(q, kind, size, &s.quicCPU));
  }
  return s;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct pathCase {
  const char* name;
  const char* text;
  double rttMs;
  double mbit;
  double loss;
  bool jitterBurst;
};

zv::linkemu::PathParams paramsOf(const pathCase& c) {
  zv::linkemu::PathParams p;
  p.delay = std::chrono::microseconds(static_cast<std::int64_t>(c.rttMs * 500));
  p.rateBitsPerSec = c.mbit * 1e6;
  // 50 ms of the rate: a home router's buffer, large enough for TCP and
  // QUIC to fill the pipe, small enough that a full one drops.
  p.queueBytes = static_cast<std::size_t>(c.mbit * 1e6 / 8 * 0.05);
  p.loss = c.loss;
  if (c.jitterBurst) {
    // 200 ms of every second, up to 50 ms more per packet.
    p.burstPeriod = 1s;
    p.burstLength = 200ms;
    p.burstJitter = 50ms;
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("preparing the 4K keyframe and a one-tile delta...\n");
  const auto p = makePayloads();
  std::printf("keyframe %zu bytes, delta %zu bytes\n", p.keyframe.size(), p.delta.size());
  zv::base::IoRuntime rt(2);
  // Optional: repetitions of keyframes and deltas per path, then which
  // paths ("abcd", the default; "loopback" for none but loopback), then the
  // senders' TCP congestion control ("cubic", the default, as macOS sends
  // with; "bbr" is this kernel's default).
  const int keyReps = argc > 1 ? std::atoi(argv[1]) : 15, deltaReps = argc > 2 ? std::atoi(argv[2]) : 60;
  const std::string paths = argc > 3 ? argv[3] : "abcd";
  const std::string tcpCC = argc > 4 ? argv[4] : "cubic";
  const bool loopbackOnly = paths == "loopback";

  {
    place lo;
    tcpPair t(rt, lo, p, tcpCC);
    quicPair q(rt, lo, p);
    auto k = measure(t, q, 'k', p.keyframe.size(), keyReps);
    auto d = measure(t, q, 'd', p.delta.size(), deltaReps);
    const double mb = static_cast<double>(p.keyframe.size()) * keyReps / 1e6;
    std::printf("\nloopback (CPU only): keyframe TCP %.2f ms, QUIC %.2f ms; delta TCP %.3f ms, QUIC %.3f ms\n",
                quantile(k.tcp, 0.5) * 1e3, quantile(k.quic, 0.5) * 1e3, quantile(d.tcp, 0.5) * 1e3,
                quantile(d.quic, 0.5) * 1e3);
    std::printf("CPU per MB of keyframe (both ends, one process): TCP %.2f ms, QUIC %.2f ms, QUIC/TCP %.2f\n",
                k.tcpCPU / mb * 1e3, k.quicCPU / mb * 1e3, k.quicCPU / k.tcpCPU);
  }
  if (loopbackOnly) {
    rt.Stop();
    return 0;
  }
  if (auto why = zv::netutil::testing::NetnsUnavailable(); !why.empty()) {
    std::printf("\nemulated paths skipped: %s\n", why.c_str());
    rt.Stop();
    return 0;
  }
  if (auto why = zv::linkemu::Link::Unavailable(); !why.empty()) {
    std::printf("\nemulated paths skipped: %s\n", why.c_str());
    rt.Stop();
    return 0;
  }
  const pathCase cases[] = {
      {"a", "20 ms, 100 Mbit/s", 20, 100, 0, false},
      {"b", "60 ms, 20 Mbit/s, 0.5% loss", 60, 20, 0.005, false},
      {"c", "120 ms, 8 Mbit/s, 2% loss", 120, 8, 0.02, false},
      {"d", "(a) with 50 ms jitter bursts", 20, 100, 0, true},
  };
  std::printf("\nTCP congestion control: %s\n", tcpCC.c_str());
  std::printf("%-32s %-8s %10s %10s %10s %10s %7s %7s\n", "path", "what", "TCP p50", "TCP p95", "QUIC p50",
              "QUIC p95", "p50 x", "p95 x");
  for (const auto& c : cases) {
    if (paths.find(c.name) == std::string::npos) continue;
    zv::netutil::testing::NetLab lab;
    lab.Add("helper");
    lab.Add("phone");
    if (!lab.Failure().empty()) {
      std::printf("%s: %s\n", c.name, lab.Failure().c_str());
      continue;
    }
    place at{lab.Name("helper"), lab.Name("phone"), "10.77.0.1", "10.77.0.2"};
    std::string err;
    auto link = zv::linkemu::Link::Open({at.helperNs, at.helperIP}, {at.phoneNs, at.phoneIP}, paramsOf(c),
                                        paramsOf(c), &err, 1);
    if (!link) {
      std::printf("%s: %s\n", c.name, err.c_str());
      continue;
    }
    tcpPair t(rt, at, p, tcpCC);
    quicPair q(rt, at, p);
    auto k = measure(t, q, 'k', p.keyframe.size(), keyReps);
    auto d = measure(t, q, 'd', p.delta.size(), deltaReps);
    for (const auto& [what, s] : {std::pair<const char*, series&>{"keyframe", k}, {"delta", d}}) {
      const double tp50 = quantile(s.tcp, 0.5), tp95 = quantile(s.tcp, 0.95);
      const double qp50 = quantile(s.quic, 0.5), qp95 = quantile(s.quic, 0.95);
      std::printf("(%s) %-28s %-8s %8.1fms %8.1fms %8.1fms %8.1fms %7.2f %7.2f\n", c.name, c.text, what, tp50 * 1e3,
                  tp95 * 1e3, qp50 * 1e3, qp95 * 1e3, qp50 / tp50, qp95 / tp95);
    }
    if (std::string(c.name) == "b") {
      std::printf("(b) delta p95 over QUIC: %.2f RTT (target <= 1.5)\n", quantile(d.quic, 0.95) * 1e3 / c.rttMs);
    }
    const auto ab = link->AtoB(), ba = link->BtoA();
    std::printf("    link: helper->phone %llu packets, %llu lost, %llu overflowed; phone->helper %llu, %llu lost\n",
                static_cast<unsigned long long>(ab.packets), static_cast<unsigned long long>(ab.lost),
                static_cast<unsigned long long>(ab.overflowed), static_cast<unsigned long long>(ba.packets),
                static_cast<unsigned long long>(ba.lost));
  }
  std::printf("\ngoals: QUIC/TCP <= 1.1 on (a), <= 1.0 on (b) and (c), for keyframe and delta medians\n");
  rt.Stop();
  return 0;
}
