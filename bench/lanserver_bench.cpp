// Frame delivery figures of the LAN server, as ratios from one run:
//   latency  - State.UpdateImage of a 4K PNG with one changed tile until the
//              phone (a real loopback WebSocket) holds its delta frame,
//              against the in-process Decide of the same image, and against
//              libspng's decode of that PNG;
//   fan-out  - the same with 8 phones against 1 phone;
//   whole    - a plug-in on the bus sends a one-tile edit (pixmap_meta and
//              the PNG) until the phone holds its delta: what a designer
//              waits for, against libspng's decode, for 4K and 1080p, and
//              for 4K as an RGBA PNG with transparent corners;
//   slow     - a phone that never acknowledges and one that stops reading,
//              while images arrive at 10 per second: how long the plug-in's
//              call takes at most, and how the process's memory moves.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "artboards.h"
#include "benchphone.h"
#include "base/task.h"
#include "netio/wsconn.h"
#include "sync/delta.h"
#include "sync/encoder.h"
#include "lifecycle/token.h"
#include "pluginbus/server.h"
#include "transport/lanserver.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using phone = zv::bench::BenchPhone;

std::shared_ptr<phone> dial(asio::io_context& io, int port, bool ack = true) {
  return zv::bench::DialBenchPhone(
      io, port, R"({"type":"session_ack","payload":{"deviceName":"bench","screenWidth":1170,"screenHeight":2532,"alpha":true}})",
      ack);
}

// The 4K design PNG as a plug-in's PNG library writes it (libspng: RGB,
// filter 0), so the figures do not depend on our own writer.
zv::sync::ImagePtr pngImage(const zv::bench::RawImage& raw, bool rgb = true) {
  auto png = zv::bench::ReferencePNG(raw, rgb, true);
  auto img = std::make_shared<zv::sync::ImageData>();
  img->ArtboardID = "A1";
  img->Width = raw.w;
  img->Height = raw.h;
  img->Format = "png";
  img->Bytes = zv::base::SharedBytes(std::move(png));
  return img;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long rssKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Images of one artboard, each with one more tile changed than the last.
std::vector<zv::sync::ImagePtr> sequence(int n) {
  std::vector<zv::sync::ImagePtr> out;
  zv::bench::ForEachDesktopEdit(n, [&](const zv::bench::RawImage& raw) { out.push_back(pngImage(raw)); });
  return out;
}

// The 4K edits with see-through rounded corners and a translucent bar, sent
// as RGBA PNGs: the bus must look at the pixels to learn that they are
// transparent.
std::vector<zv::sync::ImagePtr> translucentSequence(int n) {
  std::vector<zv::sync::ImagePtr> out;
  zv::bench::ForEachDesktopEdit(n, [&](const zv::bench::RawImage& opaque) {
    zv::bench::RawImage raw = opaque;
    const int r = 48;
    for (int y = 0; y < raw.h; ++y) {
      for (int x = 0; x < raw.w; ++x) {
        std::uint8_t& a = raw.rgba[(static_cast<std::size_t>(y) * raw.w + x) * 4 + 3];
        const int dx = std::max({0, r - x, x - (raw.w - 1 - r)});
        const int dy = std::max({0, r - y, y - (raw.h - 1 - r)});
        if (dx * dx + dy * dy > r * r) a = 0;
        if (y >= raw.h - 96) a = static_cast<std::uint8_t>(a * 3 / 4);
      }
    }
    out.push_back(pngImage(raw, false));
  });
  return out;
}

// 1920 x 1080 edits of one artboard, one more tile changed each time.
std::vector<zv::sync::ImagePtr> hdSequence(int n) {
  std::vector<zv::sync::ImagePtr> out;
  zv::bench::RawImage raw = zv::bench::HDArtboard();
  for (int i = 0; i < n; ++i) {
    if (i > 0) raw = zv::bench::WithChangedTile(raw, (i * 7) % 15, (i * 3) % 9);
    out.push_back(pngImage(raw));
  }
  return out;
}

// A plug-in as the wire protocol describes one: after hello, hello_ack and
// ready it names its artboard, then sends pixmap_meta and the file for
// each image. Messages from the bus are read and dropped.
struct benchPlugin {
  std::shared_ptr<zv::netio::WSConn> conn;

  template <typename T>
  static T await(asio::io_context& io, asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }

  bool open(asio::io_context& io, const std::string& addr, const std::string& token, const zv::sync::ImagePtr& first) {
    const auto colon = addr.rfind(':');
    const int port = std::stoi(addr.substr(colon + 1));
    auto dialed = await(io, [](asio::io_context& io, int port, std::string token)
                               -> asio::awaitable<zv::base::Result<std::shared_ptr<zv::netio::WSConn>>> {
      tcp::socket s(asio::make_strand(io));
      co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
      s.set_option(tcp::no_delay(true));
      co_return co_await zv::netio::DialWebSocket(zv::netio::MakeTCPStream(std::move(s)),
                                                  "127.0.0.1:" + std::to_string(port),
                                                  "/plugin?tool=figma&version=1.0&token=" + token, 5s);
    }(io, port, token));
    if (!dialed) return false;
    conn = *dialed;
    conn->SetReadLimit(64 << 20);
    auto hs = await(io, [](std::shared_ptr<zv::netio::WSConn> c, zv::sync::ImagePtr img) -> asio::awaitable<bool> {
      auto hello = co_await c->Read();
      if (!hello) co_return false;
      const std::string ack =
          R"({"type":"hello_ack","payload":{"pluginVersion":"1.0","host":{"tool":"figma","os":"macOS"}}})";
      if (!co_await c->Write(false, asio::buffer(ack), 5s)) co_return false;
      auto ready = co_await c->Read();
      if (!ready) co_return false;
      const std::string list = fmt::format(
          R"({{"type":"artboard_list","payload":{{"documentId":"d","documentName":"D","artboards":[{{"id":"{}","name":"Desktop","width":{},"height":{}}}]}}}})",
          img->ArtboardID, img->Width, img->Height);
      if (!co_await c->Write(false, asio::buffer(list), 5s)) co_return false;
      const std::string current = fmt::format(R"({{"type":"current_artboard","payload":{{"artboardId":"{}"}}}})",
                                              img->ArtboardID);
      co_return static_cast<bool>(co_await c->Write(false, asio::buffer(current), 5s));
    }(conn, first));
    if (!hs) return false;
    asio::co_spawn(conn->Executor(), [](std::shared_ptr<zv::netio::WSConn> c) -> asio::awaitable<void> {
      while (co_await c->Read()) {
      }
    }(conn), asio::detached);
    return true;
  }

  // Queues the image's two messages; returns once both are written.
  void send(asio::io_context& io, const zv::sync::ImagePtr& img, int seq) {
    await(io, [](std::shared_ptr<zv::netio::WSConn> c, zv::sync::ImagePtr img, int seq) -> asio::awaitable<bool> {
      const std::string meta = fmt::format(
          R"({{"type":"pixmap_meta","payload":{{"seq":{},"artboardId":"{}","width":{},"height":{},"scale":1,"format":"png","byteLength":{}}}}})",
          seq, img->ArtboardID, img->Width, img->Height, img->Bytes.size());
      if (!co_await c->Write(false, asio::buffer(meta), 10s)) co_return false;
      co_return static_cast<bool>(co_await c->Write(true, asio::buffer(img->Bytes.data(), img->Bytes.size()), 10s));
    }(conn, img, seq));
  }
};

// Seconds per image from the plug-in's first byte of pixmap_meta until the
// phone holds the image's delta, through the real bus and LAN server.
std::vector<double> wholePath(const std::vector<zv::sync::ImagePtr>& images) {
  std::vector<double> out;
  zv::base::IoRuntime rt(2);
  auto state = zv::sync::State::New();
  const std::string token(64, 'a');
  std::promise<int> bound;
  auto bus = zv::pluginbus::Server::New("0.0.0", "", 0, {}, [&](int p) { bound.set_value(p); },
                                        zv::lifecycle::Token(token), nullptr, nullptr, state, zv::logging::Logger(),
                                        nullptr, nullptr, nullptr);
  auto lan = zv::transport::LANServer::New(state, 0, zv::logging::Logger());
  auto [ctx, cancel] = zv::base::Context::WithCancel(zv::base::Context::Background());
  auto busDone = asio::co_spawn(rt.Executor(), bus->Start(ctx), asio::use_future);
  auto lanDone = asio::co_spawn(rt.Executor(), lan->Start(ctx), asio::use_future);
  bound.get_future().wait();
  while (lan->Port() == 0) std::this_thread::sleep_for(1ms);
  asio::io_context& io = rt.Context();
  benchPlugin plugin;
  if (!plugin.open(io, bus->Addr(), token, images[0])) {
    std::printf("warning: the bench plug-in could not connect to the bus\n");
  } else {
    auto p = dial(io, lan->Port());
    while (lan->SessionCount() < 1 || state->Snapshot().ActiveArtboard != images[0]->ArtboardID) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(100ms);
    plugin.send(io, images[0], 0);
    {
      std::unique_lock lock(p->mu);
      p->cv.wait_for(lock, 10s, [&] { return p->frames >= 1; });
    }
    std::this_thread::sleep_for(50ms);
    for (std::size_t i = 1; i < images.size(); ++i) {
      int before;
      {
        std::lock_guard lock(p->mu);
        before = p->deltas;
      }
      const auto t0 = Clock::now();
      plugin.send(io, images[i], static_cast<int>(i));
      {
        std::unique_lock lock(p->mu);
        if (!p->cv.wait_for(lock, 10s, [&] { return p->deltas > before; })) {
          std::printf("warning: no delta for image %zu\n", i);
        }
      }
      out.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      std::this_thread::sleep_for(20ms);  // let the acknowledgement land
    }
  }
  cancel();
  busDone.wait();
  lanDone.wait();
  return out;
}

std::vector<double> spngDecode(const std::vector<zv::sync::ImagePtr>& images) {
  std::vector<double> out;
  for (std::size_t i = 1; i < images.size(); ++i) {
    const auto t0 = Clock::now();
    auto pm = zv::sync::decodePNGWith(images[i]->Bytes.span(), zv::sync::RowSink{}, false);
    out.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!pm) std::printf("warning: libspng cannot decode image %zu\n", i);
  }
  return out;
}

// Seconds per image from UpdateImage until every phone holds its delta.
std::vector<double> deliver(zv::sync::State& state, const std::vector<std::shared_ptr<phone>>& phones,
                            const std::vector<zv::sync::ImagePtr>& images) {
  std::vector<double> out;
  state.UpdateImage("figma", images[0]);
  for (auto& p : phones) {
    std::unique_lock lock(p->mu);
    p->cv.wait_for(lock, 10s, [&] { return p->frames >= 1; });
  }
  std::this_thread::sleep_for(50ms);
  for (std::size_t i = 1; i < images.size(); ++i) {
    std::vector<int> before;
    for (auto& p : phones) {
      std::lock_guard lock(p->mu);
      before.push_back(p->deltas);
    }
    const auto t0 = Clock::now();
    state.UpdateImage("figma", images[i]);
    for (std::size_t k = 0; k < phones.size(); ++k) {
      std::unique_lock lock(phones[k]->mu);
      phones[k]->cv.wait_for(lock, 10s, [&] { return phones[k]->deltas > before[k]; });
    }
    out.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    std::this_thread::sleep_for(20ms);  // let the acknowledgements land
  }
  return out;
}

}  // namespace

int main() {
  constexpr int kImages = 16;
  std::printf("preparing %d 4K images...\n", kImages);
  auto images = sequence(kImages);

  // In-process Decide of the same sequence.
  std::vector<double> decide;
  {
    zv::sync::DeltaEncoder enc;
    (void)enc.Decide(images[0]);
    for (int i = 1; i < kImages; ++i) {
      const auto t0 = Clock::now();
      auto d = enc.Decide(images[i]);
      decide.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      if (d.Delta.empty()) std::printf("warning: image %d gave no delta\n", i);
    }
  }

  auto run = [&](int nPhones) {
    zv::base::IoRuntime rt(2);
    auto state = zv::sync::State::New();
    state->RegisterTool("figma");
    state->SetArtboards("figma", {{"A1", "Desktop", 3840, 2160}}, "A1");
    auto server = zv::transport::LANServer::New(state, 0, zv::logging::Logger());
    auto [ctx, cancel] = zv::base::Context::WithCancel(zv::base::Context::Background());
    auto started = asio::co_spawn(rt.Executor(), server->Start(ctx), asio::use_future);
    while (server->Port() == 0) std::this_thread::sleep_for(1ms);
    std::vector<std::shared_ptr<phone>> phones;
    for (int i = 0; i < nPhones; ++i) phones.push_back(dial(rt.Context(), server->Port()));
    while (server->SessionCount() < static_cast<std::size_t>(nPhones)) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    auto t = deliver(*state, phones, images);
    cancel();
    started.wait();
    return t;
  };

  // libspng's decode of the same images, the yardstick of the image path.
  const std::vector<double> spng = spngDecode(images);

  const auto one = run(1);
  const auto eight = run(8);
  std::printf("latency: median Decide %.1f ms, median UpdateImage->phone delta %.1f ms, ratio %.2f (target <= 1.3)\n",
              median(decide) * 1e3, median(one) * 1e3, median(one) / median(decide));
  std::printf("image path: median UpdateImage->phone delta %.1f ms, median libspng decode %.1f ms, ratio %.2f "
              "(goal <= 0.4; starts at UpdateImage, not at the plug-in's send)\n",
              median(one) * 1e3, median(spng) * 1e3, median(one) / median(spng));
  std::printf("fan-out: median per image with 1 phone %.1f ms, with 8 phones %.1f ms, ratio %.2f (target <= 1.2)\n",
              median(one) * 1e3, median(eight) * 1e3, median(eight) / median(one));

  // The whole path, from the plug-in's send on the bus.
  {
    const auto whole = wholePath(images);
    std::printf("whole path 4K: median plug-in send->phone delta %.1f ms, median libspng decode %.1f ms, ratio %.2f "
                "(goal <= 0.28)\n",
                median(whole) * 1e3, median(spng) * 1e3, median(whole) / median(spng));
    {
      auto see = translucentSequence(kImages);
      const auto seeWhole = wholePath(see);
      const auto seeSpng = spngDecode(see);
      std::printf("whole path 4K translucent (RGBA PNG): median plug-in send->phone delta %.1f ms, median libspng "
                  "decode %.1f ms, ratio %.2f\n",
                  median(seeWhole) * 1e3, median(seeSpng) * 1e3, median(seeWhole) / median(seeSpng));
    }
    const auto hd = hdSequence(kImages);
    const auto hdWhole = wholePath(hd);
    const auto hdSpng = spngDecode(hd);
    // The in-process Decide of the same edits: what of the path is image work.
    std::vector<double> hdDecide;
    zv::sync::DeltaEncoder enc;
    (void)enc.Decide(hd[0]);
    for (std::size_t i = 1; i < hd.size(); ++i) {
      const auto t0 = Clock::now();
      (void)enc.Decide(hd[i]);
      hdDecide.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::printf("whole path 1080p: median plug-in send->phone delta %.1f ms (goal < 10), median Decide %.1f ms, "
                "median libspng decode %.1f ms, ratio %.2f\n",
                median(hdWhole) * 1e3, median(hdDecide) * 1e3, median(hdSpng) * 1e3, median(hdWhole) / median(hdSpng));
  }

  // Slow phones: one that never acknowledges, one that stops reading.
  {
    zv::base::IoRuntime rt(2);
    auto state = zv::sync::State::New();
    state->RegisterTool("figma");
    state->SetArtboards("figma", {{"A1", "Desktop", 3840, 2160}}, "A1");
    auto server = zv::transport::LANServer::New(state, 0, zv::logging::Logger());
    auto [ctx, cancel] = zv::base::Context::WithCancel(zv::base::Context::Background());
    auto started = asio::co_spawn(rt.Executor(), server->Start(ctx), asio::use_future);
    while (server->Port() == 0) std::this_thread::sleep_for(1ms);
    auto good = dial(rt.Context(), server->Port());
    auto noAck = dial(rt.Context(), server->Port(), false);
    asio::io_context io;
    tcp::socket stuck(io);
    stuck.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
    int small = 4096;
    setsockopt(stuck.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    asio::write(stuck, asio::buffer(std::string(
                           "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));
    while (server->SessionCount() < 3) std::this_thread::sleep_for(1ms);
    const int seconds = 20;
    const long rss0 = rssKB();
    double worst = 0;
    long rssMid = 0;
    for (int i = 0; i < seconds * 10; ++i) {
      const auto t0 = Clock::now();
      state->UpdateImage("figma", images[i % kImages]);
      const double took = std::chrono::duration<double>(Clock::now() - t0).count();
      worst = std::max(worst, took);
      if (i == seconds * 5) rssMid = rssKB();
      std::this_thread::sleep_for(std::max(0.0, 0.1 - took) * 1s);
    }
    const long rss1 = rssKB();
    int goodFrames;
    {
      std::lock_guard lock(good->mu);
      goodFrames = good->frames;
    }
    int noAckFrames;
    {
      std::lock_guard lock(noAck->mu);
      noAckFrames = noAck->frames;
    }
    std::printf("slow phones: %d images in %d s; slowest UpdateImage %.1f ms; frames: acknowledging phone %d, "
                "never-acknowledging phone %d; RSS %ld -> %ld -> %ld KB\n",
                seconds * 10, seconds, worst * 1e3, goodFrames, noAckFrames, rss0, rssMid, rss1);
    cancel();
    started.wait();
  }
  return 0;
}
