// The peer-to-peer QUIC stream against TCP on loopback, as ratios from one
// run: how long a phone waits, from asking until it holds every byte, for
//   keyframe - the 4K desktop artboard's PNG (the size of a 4K keyframe);
//   delta    - the tile delta of the same artboard with one tile changed.
// The helper's side writes through the same netio stream the LAN server
// uses; the phone's side is the tests' QUIC client and a plain TCP socket.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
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
#include "netio/anystream.h"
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Medians, and the fastest and slowest keyframe. Over QUIC both ends are
// user-space threads that must be scheduled for every round of
// acknowledgements, so on a shared machine a keyframe's time spreads far
// more than over TCP, where the kernel moves the bytes; a median alone
// hides that.
struct figures {
  double keyframe = 0, delta = 0;
  double keyMin = 0, keyMax = 0;
};

figures summarize(const std::vector<double>& k, const std::vector<double>& d) {
  return {median(k), median(d), *std::min_element(k.begin(), k.end()), *std::max_element(k.begin(), k.end())};
}

figures overTCP(zv::base::IoRuntime& rt, const payloads& p, int keyReps, int deltaReps) {
  tcp::acceptor acc(rt.Executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto accepted = acc.async_accept(asio::use_future);
  asio::io_context io;
  tcp::socket client(io);
  client.connect(acc.local_endpoint());
  client.set_option(tcp::no_delay(true));
  auto stream = zv::netio::MakeTCPStream(accepted.get());
  asio::co_spawn(stream.get_executor(), serve(stream, &p), asio::detached);
  std::string buf(p.keyframe.size(), '\0');
  auto once = [&](char kind, std::size_t size) {
    const auto t0 = Clock::now();
    asio::write(client, asio::buffer(&kind, 1));
    asio::read(client, asio::buffer(buf.data(), size));
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  figures f;
  std::vector<double> k, d;
  once('k', p.keyframe.size());  // warm-up
  for (int i = 0; i < keyReps; ++i) k.push_back(once('k', p.keyframe.size()));
  for (int i = 0; i < deltaReps; ++i) d.push_back(once('d', p.delta.size()));
  stream.Close();
  return summarize(k, d);
}

figures overQUIC(zv::base::IoRuntime& rt, const payloads& p, int keyReps, int deltaReps) {
  // The STUN answer comes from a tiny loopback server: the socket's own
  // address, as without NAT.
  zv::p2p::testing::LoopbackSTUN stun(rt.Context());
  zv::p2p::Server srv;
  srv.STUNHost = "127.0.0.1";
  srv.STUNPort = stun.Port();
  srv.ListenUDP = [](const asio::any_io_executor& ex) -> zv::base::Result<udp::socket> {
    return udp::socket(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  };
  std::promise<std::shared_ptr<zv::netio::StreamListener>> listenerP;
  srv.Serve = [&](std::shared_ptr<zv::netio::StreamListener> l) -> asio::awaitable<zv::base::Result<void>> {
    listenerP.set_value(l);
    co_return zv::base::Result<void>{};
  };
  auto [ctx, cancel] = zv::base::Context::WithCancel(zv::base::Context::Background());
  auto r = asio::co_spawn(rt.Executor(), srv.Accept(ctx, "bench", "bench", {"127.0.0.1:9"}, "bench"), asio::use_future)
               .get();
  if (!r) {
    std::fprintf(stderr, "accept: %s\n", r.error().Text().c_str());
    std::exit(1);
  }
  const auto colon = r->Addrs[0].rfind(':');
  udp::endpoint at(asio::ip::make_address_v4(r->Addrs[0].substr(0, colon)),
                   static_cast<unsigned short>(std::stoi(r->Addrs[0].substr(colon + 1))));
  zv::p2p::testing::PhoneConfig cfg;
  cfg.serverName = "bench";
  cfg.pin = r->Fingerprint;
  cfg.maxStreamWindow = 16 << 20;
  cfg.keepData = false;
  auto phone = zv::p2p::testing::QUICPhone::Dial(rt.Context(), at, cfg);
  if (!phone || !phone->WaitHandshake()) {
    std::fprintf(stderr, "no QUIC handshake\n");
    std::exit(1);
  }
  auto id = phone->OpenStream();
  phone->Send(id, "d");  // the stream reaches the helper with its first byte
  auto listener = listenerP.get_future().get();
  auto stream =
      asio::co_spawn(rt.Executor(), listener->Accept(), asio::use_future).get();
  if (!stream) {
    std::fprintf(stderr, "no stream\n");
    std::exit(1);
  }
  asio::co_spawn(stream->get_executor(), serve(*stream, &p), asio::detached);
  std::size_t have = p.delta.size();
  (void)phone->WaitBytes(id, have);
  auto once = [&](char kind, std::size_t size) {
    const auto t0 = Clock::now();
    have += size;
    phone->Send(id, std::string(1, kind));
    (void)phone->WaitBytes(id, have, 60s);
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  std::vector<double> k, d;
  once('k', p.keyframe.size());  // warm-up: the congestion window opens
  for (int i = 0; i < keyReps; ++i) k.push_back(once('k', p.keyframe.size()));
  for (int i = 0; i < deltaReps; ++i) d.push_back(once('d', p.delta.size()));
  phone->Close();
  cancel();
  while (srv.Active() > 0) std::this_thread::sleep_for(10ms);
  return summarize(k, d);
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("preparing the 4K keyframe and a one-tile delta...\n");
  const auto p = makePayloads();
  std::printf("keyframe %zu bytes, delta %zu bytes\n", p.keyframe.size(), p.delta.size());
  zv::base::IoRuntime rt(2);
  // Optional repetitions (keyframes, deltas), for profiling one side.
  const int kKeyReps = argc > 1 ? std::atoi(argv[1]) : 7, kDeltaReps = argc > 2 ? std::atoi(argv[2]) : 200;
  const auto t = overTCP(rt, p, kKeyReps, kDeltaReps);
  const auto q = overQUIC(rt, p, kKeyReps, kDeltaReps);
  std::printf("keyframe: TCP %.2f ms (%.2f-%.2f), QUIC %.2f ms (%.2f-%.2f), ratio %.2f (target <= 1.5)\n",
              t.keyframe * 1e3, t.keyMin * 1e3, t.keyMax * 1e3, q.keyframe * 1e3, q.keyMin * 1e3, q.keyMax * 1e3,
              q.keyframe / t.keyframe);
  std::printf("delta:    TCP %.3f ms, QUIC %.3f ms, ratio %.2f (target <= 1.2)\n", t.delta * 1e3, q.delta * 1e3,
              q.delta / t.delta);
  rt.Stop();
  return 0;
}
