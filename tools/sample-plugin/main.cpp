// sample-plugin: a reference plug-in client for the helper's plug-in bus.
//
// It finds the bus through "helper.port" and "helper.token" in the data
// directory, identifies itself as a design tool, sends an artboard list and
// then streams images: the image files named on the command line (one
// artboard each, shown in turn), or a generated animated demo artboard. It
// answers ping, request_capture and select_artboard, and prints what it
// receives. With --frames and --quiet it doubles as a load generator.
//
//   sample-plugin [--tool sketch] [--size 800x600] [--fps 5] [--format png]
//                 [--artboards 3] [--frames 0] [--port N] [--token T]
//                 [--once] [--quiet] [--usb-enable] [--add-device-ip IP]
//                 [--motion full|tile|none] [--send TYPE=JSON ...]
//                 [file.png|file.jpg ...]
//
// --motion picks how the demo artboard changes from frame to frame: all of
// it (the default), one small block in its top-left corner (so a preview
// gets tile deltas), or not at all (every image the same).
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/files.h"
#include "lifecycle/paths.h"
#include "lifecycle/port.h"
#include "sync/encoder.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Settings from the command line with their defaults. Size, format, motion and the artboard count
// shape the demo boards only; files given by name are sent as they are.
struct Options {
  std::string tool = "sketch";
  int width = 800;
  int height = 600;
  double fps = 5;
  std::string format = "png";
  int artboards = 3;
  long frames = 0;  // 0: until stopped
  int port = 0;     // 0: from helper.port, else 9528
  std::string token;
  bool once = false;  // no reconnect after the connection ends
  bool quiet = false;
  std::string motion = "full";  // full, tile or none
  bool usbEnable = false;    // asks the helper to switch USB on
  std::string addDeviceIP;   // asks the helper to dial a phone
  // Extra messages sent after the handshake, in order: type and payload.
  std::vector<std::pair<std::string, json::object>> sends;
  std::vector<std::string> files;
};

void usage() {
  std::fputs(
      "usage: sample-plugin [--tool T] [--size WxH] [--fps F] [--format png|jpeg|rgba8|bgra8]\n"
      "                     [--artboards N] [--frames N] [--port P] [--token T] [--once] [--quiet]\n"
      "                     [--usb-enable] [--add-device-ip IP] [--motion full|tile|none]\n"
      "                     [--send TYPE=JSON ...] [files...]\n",
      stderr);
}

// None makes main print the usage and exit with 2, for --help as well as for bad input.
// Conversions that fail throw into the one catch below, and ranges are checked after the loop,
// once all flags are known.
std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i on to the flag's value, so the loop does not take it for a flag or file of its own.
    // After the last argument it gives none, and value() in the callers then throws, which the
    // catch reports as a bad value.
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    try {
      if (a == "--tool") {
        o.tool = next().value();
      } else if (a == "--size") {
        auto v = next().value();
        // Without an x, npos + 1 wraps to 0 and both numbers read the whole text, so 800 means
        // 800x800.
        auto x = v.find('x');
        o.width = std::stoi(v.substr(0, x));
        o.height = std::stoi(v.substr(x + 1));
      } else if (a == "--fps") {
        o.fps = std::stod(next().value());
      } else if (a == "--format") {
        o.format = next().value();
      } else if (a == "--artboards") {
        o.artboards = std::stoi(next().value());
      } else if (a == "--frames") {
        o.frames = std::stol(next().value());
      } else if (a == "--port") {
        o.port = std::stoi(next().value());
      } else if (a == "--token") {
        o.token = next().value();
      } else if (a == "--once") {
        o.once = true;
      } else if (a == "--motion") {
        o.motion = next().value();
        // Checked here because sendFrame compares only with full and tile; an unknown word would
        // quietly act as none.
        if (o.motion != "full" && o.motion != "tile" && o.motion != "none") return std::nullopt;
      } else if (a == "--usb-enable") {
        o.usbEnable = true;
      } else if (a == "--add-device-ip") {
        auto v = next();
        if (!v) return std::nullopt;
        o.addDeviceIP = *v;
      } else if (a == "--send") {
        auto v = next().value();
        // Only the first = splits, so the JSON may hold more of them. A bare TYPE gets an empty
        // object, and as_object throws for JSON that is not an object, which ends as a bad value.
        const auto eq = v.find('=');
        json::value payload = json::parse(eq == std::string::npos ? "{}" : v.substr(eq + 1));
        o.sends.emplace_back(v.substr(0, eq), payload.as_object());
      } else if (a == "--quiet") {
        o.quiet = true;
      } else if (a == "-h" || a == "--help") {
        return std::nullopt;
      } else if (!a.empty() && a[0] == '-') {
        std::fprintf(stderr, "unknown flag %s\n", a.c_str());
        return std::nullopt;
      } else {
        o.files.push_back(a);
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "bad value for %s\n", a.c_str());
      return std::nullopt;
    }
  }
  // Later code relies on these: streamer divides by fps, and sendFrame indexes the boards without
  // asking whether there are any.
  if (o.width <= 0 || o.height <= 0 || o.fps <= 0 || o.artboards <= 0) return std::nullopt;
  if (o.format != "png" && o.format != "jpeg" && o.format != "rgba8" && o.format != "bgra8") {
    std::fprintf(stderr, "unknown format %s\n", o.format.c_str());
    return std::nullopt;
  }
  return o;
}

// Either a file or a demo board, told apart by bytes: when it is empty sendFrame paints a new
// image, otherwise it sends the bytes unchanged.
struct Artboard {
  std::string id;
  std::string name;
  int width = 0;
  int height = 0;
  std::string format;               // files: "png" or "jpeg"
  std::vector<std::uint8_t> bytes;  // files: the file itself
};

// One frame of the demo artboard: a drifting gradient, a bouncing disc and a
// band per frame, so consecutive frames differ in a few tiles only.
// A 16×16 block in the top-left corner whose shade steps with every frame;
// the rest of the image stays as it is.
void paintCornerBlock(std::vector<std::uint8_t>& px, int w, int h, long frame) {
  // Stays within 40 to 239: frame 1 gives 77, frame 5 gives 225, frame 6 gives 40 + 222 % 200 =
  // 62. As 37 and 200 share no factor, a shade returns only after 200 frames.
  const auto shade = static_cast<std::uint8_t>(40 + (frame * 37) % 200);
  // The min keeps the writes inside images narrower or lower than the block.
  for (int y = 0; y < std::min(h, 16); ++y) {
    for (int x = 0; x < std::min(w, 16); ++x) {
      std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = shade, p[1] = static_cast<std::uint8_t>(255 - shade), p[2] = 0, p[3] = 255;
    }
  }
}

// Paints RGBA, 4 bytes a pixel and no padding between rows, which is the stride encodeFrame passes
// on. The result depends on the arguments alone, so sendFrame holds the picture still by passing
// the same frame number.
std::vector<std::uint8_t> demoPixels(int w, int h, long frame, int artboard) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  const double t = frame / 10.0;
  // The centre swings between 15% and 85% of each side and the radius is 12% of the shorter one,
  // so the disc never touches an edge. At 800x600 the radius is 72 and the centre's x runs from
  // 120 to 680.
  const double cx = w * (0.5 + 0.35 * std::sin(t * 0.9)), cy = h * (0.5 + 0.35 * std::cos(t * 0.7));
  const double r = std::min(w, h) * 0.12;
  // Shifts the red gradient so that boards look different: board 1 gets 70, board 4 gets 280 % 256
  // = 24.
  const int hue = (artboard * 70) % 256;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = px.data() + static_cast<std::size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
      // The max avoids dividing by zero when the image is one pixel wide. The mask wraps the
      // shifted gradient: 255 + 70 = 325 becomes 69.
      p[0] = static_cast<std::uint8_t>((x * 255 / std::max(1, w - 1) + hue) & 0xff);
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, h - 1));
      // Swings between 100 and 220, so it fits a byte without clamping.
      p[2] = static_cast<std::uint8_t>(160 + 60 * std::sin(t + artboard));
      p[3] = 255;
      const double dx = x - cx, dy = y - cy;
      if (dx * dx + dy * dy < r * r) {
        p[0] = 250, p[1] = 250, p[2] = 250;
      }
    }
  }
  // A progress band along the top edge: one step per frame.
  const int band = std::max(1, h / 40), filled = static_cast<int>((frame % 100) * w / 100);
  for (int y = 0; y < band; ++y) {
    for (int x = 0; x < filled; ++x) {
      std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = 20, p[1] = 20, p[2] = 20;
    }
  }
  return px;
}

// Owns its copy of the pixels, so the channel swap below leaves the caller's image alone. None
// means that an encoder failed; the raw formats have no failing path.
std::optional<std::vector<std::uint8_t>> encodeFrame(const Options& o, std::vector<std::uint8_t> px) {
  const std::size_t stride = static_cast<std::size_t>(o.width) * 4;
  if (o.format == "png") {
    auto r = zv::sync::encodePNG(px.data(), o.width, o.height, stride);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  if (o.format == "jpeg") {
    auto r = zv::sync::encodeJPEG(px.data(), o.width, o.height, stride, 85);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  if (o.format == "bgra8") {
    // Exchanges red and blue in place; green and alpha sit at the same offsets in both layouts.
    for (std::size_t i = 0; i + 3 < px.size(); i += 4) std::swap(px[i], px[i + 2]);
  }
  return px;
}

// Reads the PNG or JPEG header for the size the metadata reports; a file we
// cannot read reports 0x0 and the helper takes the size from the data.
void sniffSize(Artboard& a) {
  // Two branches are enough, since main marks each file as either jpeg or png.
  if (a.format == "png") {
    if (auto p = zv::sync::decodePNG(a.bytes)) a.width = p->Width, a.height = p->Height;
  } else {
    if (auto p = zv::sync::decodeJPEG(a.bytes)) a.width = p->Width, a.height = p->Height;
  }
}

// The client's side of the bus, as three coroutines per connection: Run reads and answers,
// streamer queues frames on a timer, and writer sends what is queued. They share the queue and
// flags without a lock because main runs the io_context on one thread, so state changes hands only
// at a co_await. Anything tested before a co_await may be different after it.
class Plugin {
 public:
  Plugin(asio::io_context& io, Options o, std::vector<Artboard> boards)
      : io_(io), o_(std::move(o)), boards_(std::move(boards)), outSignal_(io) {}

  // One connection: handshake, then streaming until it ends. True when the
  // helper told us we were superseded (no point reconnecting).
  asio::awaitable<bool> Run(int port, std::string token) {
    // A fresh stream per connection; tasks of an earlier one see the new
    // generation and end.
    ++gen_;
    ws_ = std::make_unique<websocket::stream<tcp::socket>>(io_);
    // Messages left from an earlier connection must not go out ahead of the new handshake. frames_
    // and bytes_ are not reset, so a --frames limit counts across reconnects.
    outq_.clear();
    closed_ = false;
    draining_ = false;
    superseded_ = false;
    // as_tuple hands the error back as a value instead of throwing, so a refused connection is an
    // ordinary false and main can try again.
    auto [cec] = co_await ws_->next_layer().async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
        asio::as_tuple(asio::use_awaitable));
    if (cec) {
      say(fmt::format("connect 127.0.0.1:{}: {}", port, cec.message()));
      co_return false;
    }
    ws_->next_layer().set_option(tcp::no_delay(true));
    ws_->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, "zorvane-plugin.v1");
    }));
    // 64 << 20 is 64 MiB; a longer incoming message makes the read fail, which ends the
    // connection.
    ws_->read_message_max(64 << 20);
    std::string target = fmt::format("/plugin?tool={}&version=1.0", o_.tool);
    if (!token.empty()) target += "&token=" + token;
    websocket::response_type res;
    auto [hec] = co_await ws_->async_handshake(res, fmt::format("127.0.0.1:{}", port), target,
                                              asio::as_tuple(asio::use_awaitable));
    if (hec) {
      say(fmt::format("upgrade refused: HTTP {} {}", res.result_int(), res.body()));
      co_return false;
    }
    say(fmt::format("connected to 127.0.0.1:{} as {}", port, o_.tool));
    // Takes the generation by value, which ties this writer to this connection even after gen_ has
    // moved on.
    asio::co_spawn(io_, writer(gen_), asio::detached);

    // The helper speaks first. Until its hello has arrived nothing is queued, and any other first
    // message ends the connection.
    auto hello = co_await readJSON();
    if (!hello || (*hello)["type"] != "hello") co_return finish();
    json::object host{{"tool", o_.tool}, {"toolVersion", "sample"}, {"os", "linux"}, {"osVersion", ""}};
    send("hello_ack", json::object{{"pluginVersion", "1.0.0"},
                                   {"build", "sample-plugin"},
                                   {"pid", static_cast<std::int64_t>(getpid())},
                                   {"startedAt", ""},
                                   {"host", host}});
    // Queued before streamer starts, so the list and the current board leave ahead of the first
    // streamed frame.
    sendArtboards();
    if (o_.usbEnable) send("set_usb_enabled", json::object{{"enabled", true}});
    if (!o_.addDeviceIP.empty()) send("add_device_ip", json::object{{"ip", o_.addDeviceIP}}, "add-ip-1");
    for (std::size_t i = 0; i < o_.sends.size(); ++i) {
      // Numbered from 1 in command-line order, so the replies that carry an id can be matched in
      // the printed output.
      send(o_.sends[i].first, o_.sends[i].second, fmt::format("send-{}", i + 1));
    }
    asio::co_spawn(io_, streamer(gen_), asio::detached);
    // Beast handles pings and close frames inside async_read, so a read has to stay pending for as
    // long as the connection lives. The loop also notices the end, whichever side caused it.
    for (;;) {
      auto m = co_await readJSON();
      if (!m) break;
      handle(*m);
    }
    co_return finish();
  }

  long framesSent() const { return frames_; }
  std::uint64_t bytesSent() const { return bytes_; }

 private:
  struct out {
    bool binary;
    std::string data;
  };

  void say(const std::string& line) const {
    if (!o_.quiet) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  // Ends the connection for the other coroutines too: closed_ is set first, then the cancel wakes
  // a waiting writer, which tests the flag and leaves. Streamer finds out at its next tick. The
  // result is true after a drained --frames run as well as after superseded, and main then stops
  // reconnecting.
  bool finish() {
    closed_ = true;
    outSignal_.cancel();
    beast::error_code ec;
    ws_->next_layer().close(ec);
    return superseded_ || draining_;
  }

  // Returns the next message that is a JSON object, or none once the connection is over. Binary
  // messages, broken JSON and other JSON values are passed over without ending anything.
  asio::awaitable<std::optional<json::object>> readJSON() {
    for (;;) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws_->async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == websocket::error::closed) {
          say(fmt::format("closed by the helper: {} {}", ws_->reason().code, std::string(ws_->reason().reason.data(), ws_->reason().reason.size())));
        } else {
          say(fmt::format("connection ended: {}", ec.message()));
        }
        co_return std::nullopt;
      }
      if (!ws_->got_text()) continue;
      boost::system::error_code jec;
      auto v = json::parse(beast::buffers_to_string(buf.data()), jec);
      if (jec || !v.is_object()) continue;
      auto& obj = v.as_object();
      // On an object that is not const, operator[] adds a null for a missing key instead of
      // failing. A message without a type therefore gets through, and handle has to test
      // is_string.
      if (obj["type"] != "ping" && obj["type"] != "pong") {
        std::string text = json::serialize(obj["payload"]);
        if (text.size() > 1000) text = text.substr(0, 1000) + "...";
        say(fmt::format("<- {} {}", std::string(obj["type"].is_string() ? obj["type"].as_string() : ""), text));
      }
      co_return std::move(obj);
    }
  }

  // Answers one message by queueing replies, so it never suspends. Unknown types are ignored, and
  // a payload that is not an object counts as empty.
  void handle(json::object& m) {
    const auto type = m["type"].is_string() ? std::string(m["type"].as_string()) : "";
    const std::string id = m.contains("id") && m["id"].is_string() ? std::string(m["id"].as_string()) : "";
    json::object payload = m["payload"].is_object() ? m["payload"].as_object() : json::object{};
    if (type == "ping") {
      // Carries the ping's id back; with an empty id, send leaves the field out.
      send("pong", json::object{}, id);
    } else if (type == "request_capture") {
      // Without an artboardId the capture shows whichever board is active.
      if (auto* a = payload.if_contains("artboardId"); a && a->is_string()) select(std::string(a->as_string()));
      sendFrame();
    } else if (type == "select_artboard") {
      if (auto* a = payload.if_contains("artboardId"); a && a->is_string()) {
        select(std::string(a->as_string()));
        send("current_artboard", json::object{{"artboardId", boards_[active_].id}});
        sendFrame();
      }
    } else if (type == "superseded") {
      superseded_ = true;
    }
  }

  // An unknown id leaves active_ as it was, so active_ remains a valid index into boards_.
  void select(const std::string& id) {
    for (std::size_t i = 0; i < boards_.size(); ++i) {
      if (boards_[i].id == id) active_ = i;
    }
  }

  void sendArtboards() {
    json::array list;
    for (const auto& a : boards_) {
      list.push_back(json::object{{"id", a.id}, {"name", a.name}, {"width", a.width}, {"height", a.height}});
    }
    send("artboard_list", json::object{{"documentId", "sample-doc"}, {"documentName", "Sample"}, {"artboards", list}});
    send("current_artboard", json::object{{"artboardId", boards_[active_].id}});
  }

  // Queues one image of the active board and counts it. If encoding fails nothing is queued and
  // frames_ stays, so the number is used again by the next attempt.
  void sendFrame() {
    const Artboard& a = boards_[active_];
    std::vector<std::uint8_t> data;
    std::string format = a.format;
    if (a.bytes.empty()) {
      // Any motion but full paints frame 0 each time. With tile, only the corner block then
      // follows frames_; with none, nothing does.
      auto px = demoPixels(o_.width, o_.height, o_.motion == "full" ? frames_ : 0, static_cast<int>(active_));
      if (o_.motion == "tile") paintCornerBlock(px, o_.width, o_.height, frames_);
      auto enc = encodeFrame(o_, px);
      if (!enc) {
        say("encode failed");
        return;
      }
      data = std::move(*enc);
      format = o_.format;
    } else {
      data = a.bytes;
    }
    // The description and its pixels are two messages and must stay neighbours in the queue. They
    // do, because nothing between the two pushes suspends; a co_await here could let another
    // message in between.
    send("pixmap_meta", json::object{{"seq", frames_},
                                     {"artboardId", a.id},
                                     {"width", a.width},
                                     {"height", a.height},
                                     {"scale", 1},
                                     {"format", format},
                                     {"byteLength", static_cast<std::int64_t>(data.size())}});
    bytes_ += data.size();
    outq_.push_back({true, std::string(data.begin(), data.end())});
    outSignal_.cancel_one();
    ++frames_;
  }

  // Only queues the message, wrapped with its type, optional id and time in milliseconds since the
  // epoch, then wakes writer. It can be called from any of the coroutines without waiting for the
  // network.
  void send(const std::string& type, const json::value& payload, const std::string& id = "") {
    json::object env{{"type", type}};
    if (!id.empty()) env["id"] = id;
    env["ts"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    env["payload"] = payload;
    outq_.push_back({false, json::serialize(env)});
    outSignal_.cancel_one();
  }

  // The one writer of the stream: Beast takes one write at a time.
  asio::awaitable<void> writer(std::uint64_t gen) {
    // Tested again after every wait and write, since either may last until the connection has
    // ended or a newer one has begun.
    while (gen == gen_ && !closed_) {
      // Draining alone is not enough: the queue has to be empty too, or the last frames would be
      // cut off. The close makes the pending read in Run fail, and that leads to finish.
      if (outq_.empty() && draining_) {
        // Everything asked for is out: end the connection properly.
        co_await ws_->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      if (outq_.empty()) {
        // The timer serves as a condition variable: it never expires by itself, and cancel_one
        // ends the wait early. No wake-up is lost, because nothing else runs between the empty
        // test and the wait.
        outSignal_.expires_at(asio::steady_timer::time_point::max());
        co_await outSignal_.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      // Moved into the coroutine's own frame, since asio::buffer only points at the bytes and they
      // must outlive the write while others push to outq_.
      out item = std::move(outq_.front());
      outq_.pop_front();
      ws_->binary(item.binary);
      auto [ec, n] = co_await ws_->async_write(asio::buffer(item.data), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  // Queues a frame per tick until the connection ends or the --frames limit is reached. It never
  // touches the stream itself, so a slow connection shows up here only as a long queue.
  asio::awaitable<void> streamer(std::uint64_t gen) {
    asio::steady_timer tick(io_);
    // 5 frames per second gives 200 ms.
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / o_.fps));
    auto next = std::chrono::steady_clock::now();
    while (gen == gen_ && !closed_) {
      // Reaching the limit does not close anything here: draining_ lets writer empty the queue
      // first, and the cancel wakes it in case it is already idle.
      if (o_.frames > 0 && frames_ >= o_.frames) {
        say(fmt::format("sent {} frames ({} bytes)", frames_, bytes_));
        draining_ = true;
        outSignal_.cancel_one();
        co_return;
      }
      // Skipped until a frame has been queued, so the starting board gets its turn. With three
      // files the order is 0, 1, 2, 0.
      if (!o_.files.empty() && frames_ > 0) {
        // A slideshow: every tick shows the next file.
        active_ = (active_ + 1) % boards_.size();
        send("current_artboard", json::object{{"artboardId", boards_[active_].id}});
      }
      // Keep the writer at most a few frames behind.
      if (outq_.size() < 8) sendFrame();
      // Adds to the planned time, not to the present one, so the work done in a tick does not slow
      // the rate. After a stall the overdue ticks follow at once until the plan is caught up.
      next += period;
      tick.expires_at(next);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::io_context& io_;
  Options o_;
  std::vector<Artboard> boards_;
  std::size_t active_ = 0;
  std::unique_ptr<websocket::stream<tcp::socket>> ws_;
  std::uint64_t gen_ = 0;
  // Wakes writer when outq_ or a flag has changed; it measures no time.
  asio::steady_timer outSignal_;
  std::deque<out> outq_;
  bool closed_ = false;
  // Set when the last wanted frame is queued: writer closes once the queue is empty, and finish
  // reports that no reconnect is needed.
  bool draining_ = false;
  bool superseded_ = false;
  // Frames queued over all connections. It is also the seq of the next image and the clock of the
  // demo animation, so a reconnect carries on where the last one stopped.
  long frames_ = 0;
  // Image data only; the JSON messages are not counted.
  std::uint64_t bytes_ = 0;
};

}  // namespace

// Loads every board before connecting, so an unreadable file ends the program with 1 and no
// connection made. After that one coroutine connects again and again until a reason to stop
// appears.
int main(int argc, char** argv) {
  auto opts = parseArgs(argc, argv);
  if (!opts) {
    usage();
    return 2;
  }
  Options o = *opts;

  std::vector<Artboard> boards;
  if (o.files.empty()) {
    for (int i = 0; i < o.artboards; ++i) {
      // Empty format and bytes mark a demo board; sendFrame then takes the format from the
      // options.
      boards.push_back({fmt::format("demo-{}", i + 1), fmt::format("Demo {}", i + 1), o.width, o.height, "", {}});
    }
  } else {
    for (std::size_t i = 0; i < o.files.size(); ++i) {
      auto content = zv::base::ReadFile(o.files[i]);
      if (!content) {
        std::fprintf(stderr, "read %s: %s\n", o.files[i].c_str(), content.error().Text().c_str());
        return 1;
      }
      std::string ext = std::filesystem::path(o.files[i]).extension().string();
      Artboard a{fmt::format("file-{}", i + 1), std::filesystem::path(o.files[i]).filename().string(), 0, 0,
                 (ext == ".jpg" || ext == ".jpeg" || ext == ".JPG") ? "jpeg" : "png",
                 std::vector<std::uint8_t>(content->begin(), content->end())};
      sniffSize(a);
      boards.push_back(std::move(a));
    }
  }

  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stops the loop at once: io.run returns and main exits with 0, without a closing handshake.
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

  Plugin plugin(io, o, boards);
  // The lambda captures main's locals by reference, which holds because main stays in io.run for
  // as long as the coroutine can run.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer wait(io);
        for (;;) {
          // Found afresh on every attempt: a restarted helper has a new
          // token and possibly a fallback port.
          int port = o.port;
          std::string token = o.token;
          if (auto dir = zv::lifecycle::DataDir()) {
            // Values from the command line win; the files fill in only what was left out. A token
            // that cannot be read stays empty, and Run then leaves it out of the request.
            if (port == 0) port = zv::lifecycle::ReadPortFile(*dir);
            if (token.empty()) {
              if (auto t = zv::base::ReadFile(zv::lifecycle::Join(*dir, "helper.token"))) token = *t;
            }
          }
          if (port == 0) port = 9528;
          bool superseded = co_await plugin.Run(port, token);
          // The frame count is tested as well as the result, because the connection may drop after
          // the last frame was queued but before streamer marked it as draining.
          if (o.once || superseded || (o.frames > 0 && plugin.framesSent() >= o.frames)) break;
          // Without this pause a helper that is not running would be tried in a tight loop.
          wait.expires_after(1s);
          co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        // The signal wait is still pending and would keep io.run from returning, so the loop has
        // to be stopped by hand.
        io.stop();
      },
      asio::detached);
  io.run();
  return 0;
}
