// Cost per image of the cloud relay against the LAN path, in one run, for a
// 4K artboard with one changed tile per image:
//   LAN   - State.UpdateImage until a phone on a loopback WebSocket holds
//           the delta frame;
//   relay - an image handed to a running relay until the service (a stand-in
//           on loopback: signaling WebSocket and object store) has the PUT
//           and the relay_frame_ready for it. The relay's 2 s pacing is set
//           to 0, so what is measured is the work per image: flatten, scale
//           to the phone's width, re-encode, Decide, upload, announce.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "artboards.h"
#include "benchphone.h"
#include "base/task.h"
#include "discovery/signaling.h"
#include "netio/wsconn.h"
#include "sync/delta.h"
#include "sync/encoder.h"
#include "transport/lanserver.h"

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Times two delivery paths for the same sequence of images and prints their medians. main encodes
// the sequence once, then runs lanPath and relayPath one after the other, each with its own
// runtime and State, so the two do not compete for threads. In both, the first image is sent
// untimed and each later one is timed until a mutex-guarded count on the receiving side grows. The
// relay side also runs signaling and object-store peers as coroutines, and the signaling one
// reports announcements through the shared service struct.
constexpr int kImages = 16;

// The ID is the A1 that both paths register with SetArtboards. The stride is four bytes per pixel
// without padding, so a row of 3840 pixels takes 15360 bytes.
zv::sync::ImagePtr pngImage(const zv::bench::RawImage& raw) {
  auto png = zv::sync::encodePNG(raw.rgba.data(), raw.w, raw.h, static_cast<std::size_t>(raw.w) * 4);
  auto img = std::make_shared<zv::sync::ImageData>();
  img->ArtboardID = "A1";
  img->Width = raw.w;
  img->Height = raw.h;
  img->Format = "png";
  img->Bytes = zv::base::SharedBytes(std::move(*png));
  return img;
}

// Images of one artboard, each with one more tile changed than the last.
std::vector<zv::sync::ImagePtr> sequence(int n) {
  std::vector<zv::sync::ImagePtr> out;
  // The encoding is done here, before either path starts its clock, so the cost of making the PNGs
  // is in neither figure.
  zv::bench::ForEachDesktopEdit(n, [&](const zv::bench::RawImage& raw) { out.push_back(pngImage(raw)); });
  return out;
}

// Sorts its own copy, so the caller's samples keep their order. A full run's 15 samples give index
// 7, the true middle; an even count gives the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- LAN path ----

std::vector<double> lanPath(const std::vector<zv::sync::ImagePtr>& images) {
  zv::base::IoRuntime rt(2);
  auto state = zv::sync::State::New();
  state->RegisterTool("figma");
  state->SetArtboards("figma", {{"A1", "Desktop", 3840, 2160}}, "A1");
  // Port 0 leaves the choice to the system, so the port has to be read back from the running
  // server before the phone can dial it.
  auto server = zv::transport::LANServer::New(state, 0, zv::logging::Logger());
  auto [ctx, cancel] = zv::base::Context::WithCancel(zv::base::Context::Background());
  auto started = asio::co_spawn(rt.Executor(), server->Start(ctx), asio::use_future);
  while (server->Port() == 0) std::this_thread::sleep_for(1ms);
  auto p = zv::bench::DialBenchPhone(rt.Context(), server->Port(),
                                     R"({"type":"session_ack","payload":{"deviceName":"bench","screenWidth":1600}})");
  while (server->SessionCount() < 1) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);

  std::vector<double> out;
  // The first image is awaited as a frame, not as a delta, and gives no sample: sixteen images
  // yield fifteen times.
  state->UpdateImage("figma", images[0]);
  {
    std::unique_lock lock(p->mu);
    p->cv.wait_for(lock, 10s, [&] { return p->frames >= 1; });
  }
  std::this_thread::sleep_for(50ms);
  for (std::size_t i = 1; i < images.size(); ++i) {
    int before;
    {
      // The count is read before the image goes out. Read afterwards, it could already include the
      // new delta, and the wait would run to its time-out.
      std::lock_guard lock(p->mu);
      before = p->deltas;
    }
    const auto t0 = Clock::now();
    state->UpdateImage("figma", images[i]);
    std::unique_lock lock(p->mu);
    p->cv.wait_for(lock, 10s, [&] { return p->deltas > before; });
    out.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    // Sleeping with the lock held would block whatever else needs the phone's mutex.
    lock.unlock();
    std::this_thread::sleep_for(20ms);  // let the acknowledgement land
  }
  cancel();
  started.wait();
  return out;
}

// ---- Relay path: a stand-in service on loopback ----

struct service {
  // Both ports are set before the accept loops are spawned, so later reads need no lock. The list
  // of kinds is shared with the measuring thread and is used only under the mutex.
  int wsPort = 0;
  int storePort = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> kinds;  // of each relay_frame_ready, in order
  std::atomic<int> grantSeq{0};
};

std::string grantMessage(service& svc, int count) {
  json::array grants;
  for (int i = 0; i < count; ++i) {
    // Numbers start at 1 and run on across requests: the first request for 20 gets 1 to 20, the
    // next 21 to 40. Number 21 gives key k21 and path /store/k21.
    const int seq = ++svc.grantSeq;
    grants.push_back(json::object{{"seq", seq},
                                  {"key", "k" + std::to_string(seq)},
                                  {"putUrl", "http://127.0.0.1:" + std::to_string(svc.storePort) + "/store/k" +
                                                 std::to_string(seq)}});
  }
  return json::serialize(json::object{
      {"type", "relay_grant"},
      {"payload", {{"relaySessionId", "bench"}, {"grants", grants}, {"expiresInSec", 600}}}});
}

asio::awaitable<void> signalingPeer(service& svc, tcp::socket s) {
  auto ws = co_await zv::netio::AcceptWebSocket(zv::netio::MakeTCPStream(std::move(s)), 5s);
  if (!ws) co_return;
  auto conn = *ws;
  // Kept per connection: a repeated register_plugin gets no second relay_start, but a new
  // connection gets its own.
  bool started = false;
  for (;;) {
    auto m = co_await conn->Read();
    if (!m) co_return;
    boost::system::error_code ec;
    auto v = json::parse(m->Data, ec);
    if (ec || !v.is_object()) continue;
    const auto* type = v.as_object().if_contains("type");
    if (!type || !type->is_string()) continue;
    std::string reply;
    if (*type == "register_plugin" && !started) {
      started = true;
      // Twice the phone's width of 1600: the relay sends 3200 px wide frames.
      reply = R"({"type":"relay_start","payload":{"relaySessionId":"bench","peerId":"p","appScreenWidth":1600}})";
    } else if (*type == "relay_grant_request") {
      reply = grantMessage(svc, 20);
    } else if (*type == "relay_frame_ready") {
      const auto& p = v.as_object().at("payload").as_object();
      {
        std::lock_guard lock(svc.mu);
        svc.kinds.emplace_back(p.at("kind").as_string());
      }
      // Notifying after the lock is released spares the woken waiter from blocking on it at once.
      svc.cv.notify_all();
    }
    if (!reply.empty()) (void)co_await conn->Write(false, asio::buffer(reply), 5s);
  }
}

// Keep-alive HTTP/1.1: every PUT is read whole and answered 200.
asio::awaitable<void> storePeer(tcp::socket s) {
  asio::streambuf buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The count n ends with the blank line, but the buffer may already hold part of the body. Only
    // n bytes are copied, and before consume discards them.
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    std::size_t length = 0;
    // Steps from line end to line end, so the name is compared only at the start of a line. 15 is
    // its length with the colon; stoul skips the space and stops at the carriage return. Without
    // the header the length stays 0.
    for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
      at += 2;
      if (head.compare(at, 15, "Content-Length:") == 0 || head.compare(at, 15, "content-length:") == 0) {
        length = std::stoul(head.substr(at + 15));
      }
    }
    // With a length of 1000 and 300 bytes already buffered, 700 more are read. Bytes past the body
    // stay in the buffer for the next request.
    if (buf.size() < length) {
      auto [rec, rn] = co_await asio::async_read(s, buf, asio::transfer_exactly(length - buf.size()),
                                                 asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
    }
    buf.consume(length);
    static const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(ok), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// Gives each connection its own coroutine, so a slow peer does not hold up the next accept.
// Closing the acceptor makes the pending accept fail, which ends the loop.
template <typename Serve>
asio::awaitable<void> acceptLoop(tcp::acceptor& a, Serve serve) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Taken before the socket is moved from, because the order in which a call's arguments are
    // evaluated is not fixed.
    auto ex = s.get_executor();
    asio::co_spawn(ex, serve(std::move(s)), asio::detached);
  }
}

std::vector<double> relayPath(const std::vector<zv::sync::ImagePtr>& images) {
  zv::base::IoRuntime rt(2);
  service svc;
  tcp::acceptor wsAcceptor(rt.Context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor storeAcceptor(rt.Context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  svc.wsPort = wsAcceptor.local_endpoint().port();
  svc.storePort = storeAcceptor.local_endpoint().port();
  asio::co_spawn(rt.Executor(), acceptLoop(wsAcceptor, [&svc](tcp::socket s) { return signalingPeer(svc, std::move(s)); }),
                 asio::detached);
  asio::co_spawn(rt.Executor(), acceptLoop(storeAcceptor, [](tcp::socket s) { return storePeer(std::move(s)); }),
                 asio::detached);

  auto state = zv::sync::State::New();
  state->RegisterTool("figma");
  state->SetArtboards("figma", {{"A1", "Desktop", 3840, 2160}}, "A1");
  zv::discovery::SignalingConfig cfg;
  cfg.URL = "ws://127.0.0.1:" + std::to_string(svc.wsPort) + "/ws";
  cfg.AuthTokenFn = [] { return std::string("bench"); };
  cfg.Timing.RelayPacing = std::chrono::nanoseconds(0);
  auto client = zv::discovery::SignalingClient::NewSignalingClient(cfg, state, 9527, "figma", zv::logging::Logger(),
                                                                    rt.Executor());
  // A known NAT verdict: no STUN probe leaves the process.
  zv::discovery::signalingHooks hooks;
  hooks.CachedNAT = [] { return std::string("full_cone"); };
  hooks.SelectIPs = [] { return zv::netutil::IPv4Selection{}; };
  setSignalingHooks(*client, hooks);
  auto [ctx, cancel] = zv::base::Context::WithCancel(zv::base::Context::Background());
  // The client and context are parameters, not captures: a coroutine copies its parameters into
  // its own frame, while captures stay in the lambda object.
  auto run = [](std::shared_ptr<zv::discovery::SignalingClient> c, zv::base::Context ctx) -> asio::awaitable<void> {
    (void)co_await c->Run(ctx);
  };
  auto ran = asio::co_spawn(rt.Executor(), run(client, ctx), asio::use_future);
  while (!client->RelayWatcher()) std::this_thread::sleep_for(1ms);

  // The argument is a running total, not a number of new frames, so an announcement that lands
  // before the wait begins is still seen.
  auto waitFrames = [&](std::size_t n) {
    std::unique_lock lock(svc.mu);
    return svc.cv.wait_for(lock, 30s, [&] { return svc.kinds.size() >= n; });
  };
  std::vector<double> out;
  client->RelayImage(images[0]);
  waitFrames(1);
  // Image 0 made the first frame, so image 1 waits for a total of two.
  for (std::size_t i = 1; i < images.size(); ++i) {
    const auto t0 = Clock::now();
    client->RelayImage(images[i]);
    if (!waitFrames(i + 1)) {
      std::printf("warning: relay frame %zu never announced\n", i);
      break;
    }
    out.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  {
    std::lock_guard lock(svc.mu);
    int deltas = 0;
    for (const auto& k : svc.kinds) deltas += k == "delta";
    std::printf("relay frames: %zu (%d deltas)\n", svc.kinds.size(), deltas);
  }
  // The wait lets Run finish before the listeners it talks to are closed.
  cancel();
  ran.wait();
  wsAcceptor.close();
  storeAcceptor.close();
  return out;
}

}  // namespace

int main() {
  std::printf("preparing %d 4K images...\n", kImages);
  auto images = sequence(kImages);
  const auto lan = lanPath(images);
  const auto relay = relayPath(images);
  std::printf("per image with one changed tile: LAN %.1f ms, relay %.1f ms (median), relay/LAN %.2f\n",
              median(lan) * 1e3, median(relay) * 1e3, median(lan) > 0 ? median(relay) / median(lan) : 0.0);
  return 0;
}
