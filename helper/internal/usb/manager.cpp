/*
 * Connects to phones over a cable, through usbmuxd or adb, or over the network, performs a
 * WebSocket handshake and hands the connection to the sink. Each attempt first claims a key, such
 * as "android:SERIAL", in the active map. A failed attempt releases its key; a successful one
 * passes it to runSession, which releases it when the sink finishes. The mutex mu guards the maps,
 * the session count and the last device list, and is not held across a co_await.
 */
#include "usb/manager.h"

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/await.h"
#include "base/channel.h"
#include "base/task.h"
#include "netutil/ips.h"
#include "usb/adb.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace zv::usb {

namespace {

// An IPv6 address needs brackets to set its colons apart from the port: fe80::1 with port 9527
// becomes [fe80::1]:9527. The text serves as the handshake's host and in the session's remote
// name.
std::string candidateText(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// If the interfaces cannot be listed the set is empty, and filterDialable then removes no address
// for being local.
std::set<std::string> systemIPs() {
  std::set<std::string> out;
  auto ifs = netutil::listInterfaces();
  if (!ifs) return out;
  for (const auto& i : *ifs) {
    for (const auto& a : i.addrs) out.insert(a.to_string());
  }
  return out;
}

// A TCP connection to `ep`, given up when `ctx` ends or `timeout` passes.
asio::awaitable<base::Result<netio::AnyStream>> dialTCP(base::Context ctx, tcp::endpoint ep,
                                                        std::chrono::nanoseconds timeout) {
  // The socket takes the calling coroutine's executor. Both callers spawn this on a strand, so the
  // connect, the timer and the cancellation do not touch the socket from two threads at once.
  tcp::socket sock(co_await asio::this_coro::executor);
  asio::steady_timer timer(sock.get_executor(), timeout);
  // The first to finish cancels the other two, and the index tells which it was. A refused
  // connection arrives as an error code, not an exception, so it ends the wait at once instead of
  // running on to the timeout.
  auto r = co_await (sock.async_connect(ep, base::kAwait) || timer.async_wait(base::kAwait) || ctx.Done());
  if (r.index() == 1) co_return base::Fail(base::Error("i/o timeout"));
  if (r.index() == 2) co_return base::Fail(ctx.Err().value_or(base::Canceled()));
  if (auto [ec] = std::get<0>(r); ec) co_return base::Fail(base::Error::FromCode(static_cast<std::error_code>(ec)));
  co_return netio::MakeTCPStream(std::move(sock));
}

}  // namespace

// Keeps the last eight bytes behind an ellipsis, so 0123456789ABCDEF shows as …89ABCDEF. This is
// for display; connecting needs the full id.
std::string shortID(std::string_view serial) {
  if (serial.size() <= 8) return std::string(serial);
  return "\u2026" + std::string(serial.substr(serial.size() - 8));
}

// The codes come from classifyNoDevices and ConnectFirst. A code without a branch here gets the
// general advice at the end, so a new code should be added in both places.
std::string_view UserAdvice(std::string_view code) {
  if (code == "no_devices") {
    return "电脑没有检测到已连接的手机。请换一根支持传输数据的线（充电线不行），换一个 USB 口，并在手机解锁后点「信任此电脑」。";
  }
  if (code == "connect_failed") return "已找到手机，但建立连接失败。请保持手机解锁并让本页面停留在前台，然后重试。";
  if (code == "usbmuxd_unexpected") {
    return "电脑上的 Apple 移动设备服务回应异常，可能被其他程序占用。重启电脑后重试。";
  }
  if (code == "usbmuxd_unreachable") {
    return "电脑上的 Apple 移动设备服务没有运行。请重新安装 Zorvane，或安装 iTunes /「Apple 设备」后重试。";
  }
  return "USB 连接失败，请检查数据线与电脑端后台服务后重试。";
}

// The order matters: the Mux reply is filled in only when usbmuxd answered, so its error is tested
// first. The adb state is added to the detail text but does not affect the code; a failed adb with
// an empty iPhone list still gives no_devices.
ConnectError classifyNoDevices(const enumReport& report, const BackendState& backend) {
  const std::string adbPart = report.AdbErr ? "adb unavailable: " + report.AdbErr->Text() : std::string("adb ok");
  if (report.MuxErr) {
    return {"usbmuxd_unreachable", "usbmuxd unreachable (iOS-over-USB needs Apple Mobile Device Service): " +
                                       report.MuxErr->Text() + "; " + adbPart};
  }
  if (report.Mux.HasList) {
    return {"no_devices", "no USB devices detected (" + backend.Summary() + "; " + adbPart +
                              ") \u2014 is the cable plugged in and data-capable, and the phone unlocked and trusted?"};
  }
  return {"usbmuxd_unexpected", "usbmuxd answered but not with a device list (" + report.Mux.String() +
                                    "); something other than Apple Mobile Device Service may hold the usbmux endpoint; " +
                                    adbPart};
}

// A Manager must be owned by a shared_ptr, because runSession calls shared_from_this and that
// throws for an object without one.
std::shared_ptr<Manager> Manager::NewManager(logging::Logger log, ConnSink sink, asio::any_io_executor ex,
                                             ManagerOptions opts) {
  return std::shared_ptr<Manager>(new Manager(std::move(log), std::move(sink), std::move(ex), std::move(opts)));
}

// mux_ is built from the members ex_ and opts_, since the parameters have been moved from by then.
// Those members must therefore be declared before mux_ in the class.
Manager::Manager(logging::Logger log, ConnSink sink, asio::any_io_executor ex, ManagerOptions opts)
    : log(log.WithComponent("usb")),
      sink(std::move(sink)),
      ex_(std::move(ex)),
      opts_(std::move(opts)),
      mux_(ex_, opts_.MuxSocket, opts_.MuxTimeout) {}

// A clock in the options replaces the system one. Monotonic time keeps attempt and list times
// comparable when the wall clock is changed.
base::MonoTime Manager::now() const { return (opts_.Clock ? *opts_.Clock : base::SystemClock()).Monotonic(); }

// Tests and sets the key under one lock, so of two simultaneous attempts on a device just one gets
// true. A refused attempt leaves the time of the earlier one untouched. Whoever gets true must see
// that the key is released.
bool Manager::claimAttempt(const std::string& key) {
  const auto t = now();
  std::lock_guard lock(mu);
  if (active[key]) return false;
  active[key] = true;
  lastAttempt[key] = t;
  return true;
}

// Releasing erases the entry instead of storing false, so the map does not grow with each device
// seen.
void Manager::setActive(const std::string& key, bool value) {
  std::lock_guard lock(mu);
  if (value) {
    active[key] = true;
  } else {
    active.erase(key);
  }
}

bool Manager::isActive(const std::string& key) const {
  std::lock_guard lock(mu);
  auto it = active.find(key);
  return it != active.end() && it->second;
}

int Manager::RunningSessions() const {
  std::lock_guard lock(mu);
  return sessions_;
}

// Takes over a key its caller has already claimed; after this call the caller must not release it.
// The session is counted before the spawn, so RunningSessions includes it as soon as this returns.
void Manager::runSession(std::shared_ptr<netio::WSConn> conn, std::string remote, std::string key, std::string nonce) {
  {
    std::lock_guard lock(mu);
    ++sessions_;
  }
  // Held by the completion handler and the coroutine, this keeps the Manager alive until the
  // session has ended.
  auto self = shared_from_this();
  asio::co_spawn(
      ex_,
      [](std::shared_ptr<Manager> self, std::shared_ptr<netio::WSConn> conn, std::string remote,
         std::string nonce) -> asio::awaitable<void> {
        // The coroutine works on its parameters, not on captures: the lambda object is a temporary
        // and is gone while the session still runs.
        co_await self->sink(std::move(conn), std::move(remote), std::move(nonce));
      }(self, std::move(conn), std::move(remote), std::move(nonce)),
      [self, key](std::exception_ptr e) {
        // Runs whether the sink returned or threw. The key and the count are released before a
        // fault is handled, so a failed session does not block a new connection to the device.
        self->setActive(key, false);
        {
          std::lock_guard lock(self->mu);
          --self->sessions_;
        }
        if (e) base::HandleFault(e);
      });
}

// Asks usbmuxd first and adb second, so iPhones come before Android phones in the list. A backend
// that fails is noted in the report and does not stop the other.
asio::awaitable<std::pair<std::vector<DeviceInfo>, enumReport>> Manager::enumerate() {
  std::vector<DeviceInfo> devices;
  enumReport report;
  auto listed = co_await mux_.ListDevicesDiag();
  if (!listed) {
    log.Debug("usbmuxd unavailable", {{"err", listed.error()}});
    report.MuxErr = listed.error();
  } else {
    report.Mux = listed->Diag;
    for (const auto& d : listed->Devices) {
      // usbmuxd also lists iPhones it reaches over Wi-Fi; only the cable counts here.
      if (!d.ConnType.empty() && d.ConnType != "USB") continue;
      // The id is usbmuxd's device number as decimal text, which connectClaimed parses back. For
      // Android the id is the full serial, because adb selects a device by it.
      devices.push_back({std::to_string(d.DeviceID), shortID(d.SerialNumber), "ios", "usb"});
      ++report.IOS;
    }
  }
  // Named: g++ 12 destroys a temporary of a co_await expression twice.
  auto listAndroid = [path = adbPath(opts_.DataDir), limit = opts_.AdbLimit] { return ListAndroidDevices(path, limit); };
  // The adb call blocks until the program ends, so it runs on the blocking pool and leaves the I/O
  // threads free.
  auto adb = co_await base::RunOn(base::BlockingPool(), std::move(listAndroid));
  if (!adb) {
    log.Debug("adb unavailable", {{"err", adb.error()}});
    report.AdbErr = adb.error();
  } else {
    for (const auto& d : *adb) {
      devices.push_back({d.Serial, shortID(d.Serial), "android", "usb"});
      ++report.Android;
    }
  }
  {
    std::lock_guard lock(mu);
    // Stores a copy of the devices; the original is moved into the result below, so this has to
    // come first.
    lastList_ = ListStatus{now(), devices, report.MuxErr ? report.MuxErr->Text() : std::string(),
                           report.AdbErr ? report.AdbErr->Text() : std::string()};
  }
  co_return std::pair{std::move(devices), std::move(report)};
}

std::optional<Manager::ListStatus> Manager::LastList() const {
  std::lock_guard lock(mu);
  return lastList_;
}

asio::awaitable<std::vector<DeviceInfo>> Manager::Enumerate() {
  auto [devices, report] = co_await enumerate();
  co_return devices;
}

// Claims the key before any work and releases it in one place, so connectClaimed can return an
// error from any step without cleaning up. On success the key stays claimed, because runSession
// has taken it over.
asio::awaitable<base::Result<void>> Manager::Connect(base::Context ctx, std::string id, std::string name,
                                                     std::string platform, std::string transport) {
  const std::string key = platform + ":" + id;
  if (!claimAttempt(key)) co_return base::Fail(base::Error(fmt::format("device {} already connected", id)));
  auto r = co_await connectClaimed(ctx, id, platform, key);
  if (!r) setActive(key, false);
  co_return r;
}

asio::awaitable<base::Result<void>> Manager::connectClaimed(base::Context ctx, const std::string& id,
                                                            const std::string& platform, const std::string& key) {
  if (platform == "ios") {
    std::int64_t deviceID = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), deviceID);
    // The whole id must be a number: for "12x" parsing stops at the x and the id is refused
    // instead of connecting to device 12.
    if (ec != std::errc() || end != id.data() + id.size() || id.empty()) {
      co_return base::Fail(base::Error(fmt::format("bad ios device id \"{}\"", id)));
    }
    auto stream = co_await mux_.Connect(deviceID, kIOSAppPort);
    if (!stream) co_return base::Fail(base::Wrapf(stream.error(), "usb tunnel"));
    std::string remote = "usb:ios:" + id;
    co_return co_await bridge(std::move(*stream), kIOSAppPort, std::move(remote), key);
  }
  if (platform == "android") {
    auto forward = [path = adbPath(opts_.DataDir), serial = id, local = opts_.AdbLocalPort, limit = opts_.AdbLimit] {
      return AndroidForward(path, serial, local, kAndroidAppPort, limit);
    };
    // The forward has to be in place before the dial below, since adb is what listens on the local
    // port.
    auto fwd = co_await base::RunOn(base::BlockingPool(), std::move(forward));
    if (!fwd) co_return base::Fail(base::Wrapf(fwd.error(), "adb forward"));
    // Every Android device shares the one local port: a newer forward
    // replaces the previous one.
    auto strand = asio::make_strand(ex_);
    const tcp::endpoint local(asio::ip::address_v4::loopback(), static_cast<unsigned short>(opts_.AdbLocalPort));
    // The dial runs on a strand of its own, and the resulting stream stays bound to it; bridge
    // picks that executor up again for the handshake.
    auto stream = co_await asio::co_spawn(strand, dialTCP(ctx, local, opts_.AdbDialTimeout), asio::use_awaitable);
    if (!stream) co_return base::Fail(base::Wrapf(stream.error(), "dial adb-forwarded port"));
    std::string remote = "usb:android:" + id;
    co_return co_await bridge(std::move(*stream), opts_.AdbLocalPort, std::move(remote), key);
  }
  co_return base::Fail(base::Error(fmt::format("unknown platform \"{}\"", platform)));
}

// Takes the connected stream and, once the handshake succeeds, starts the session with the given
// key. On failure it closes the stream and leaves the key to Connect.
asio::awaitable<base::Result<void>> Manager::bridge(netio::AnyStream stream, int port, std::string remote,
                                                    std::string key) {
  // The stream is already connected to the app; only the request line names
  // where it goes.
  std::string host = fmt::format("127.0.0.1:{}", port);
  std::string target = "/ws";
  auto ex = stream.get_executor();
  // Runs on the stream's own executor, not the caller's, so that for Android the handshake stays
  // on the strand used for the dial.
  auto conn = co_await asio::co_spawn(ex, netio::DialWebSocket(stream, host, target, opts_.HandshakeTimeout),
                                      asio::use_awaitable);
  if (!conn) {
    stream.Close();
    co_return base::Fail(base::Wrapf(conn.error(), "ws handshake over usb"));
  }
  log.Info("usb session established", {{"remote", remote}});
  // Sessions over the cable carry an empty nonce, unlike those from ConnectReverse.
  runSession(std::move(*conn), std::move(remote), std::move(key), "");
  co_return base::Result<void>{};
}

// An empty result means success. Otherwise the code selects the text in UserAdvice and the detail
// explains the cause.
asio::awaitable<std::optional<ConnectError>> Manager::ConnectFirst(base::Context ctx) {
  log.Info("usb connect requested");
  auto [devices, report] = co_await enumerate();
  std::vector<std::string> names;
  for (const auto& d : devices) names.push_back(d.Platform + ":" + d.Name);
  log.Info("usb devices enumerated", {{"count", static_cast<std::int64_t>(devices.size())},
                                      {"devices", names.empty() ? std::string("none") : fmt::format("{}", fmt::join(names, ","))},
                                      {"muxReply", report.Mux.String()}});
  if (!devices.empty()) {
    // Only the first device is tried; if it fails, the error is returned without moving on to the
    // next. With both kinds attached, that is the iPhone.
    const auto& d = devices.front();
    auto r = co_await Connect(ctx, d.ID, d.Name, d.Platform, d.Transport);
    if (!r) co_return ConnectError{"connect_failed", r.error().Text()};
    co_return std::nullopt;
  }
  // The backends are probed only when no device was found, to give the error its detail.
  const BackendState backend = co_await mux_.ProbeBackend();
  ConnectError ce = classifyNoDevices(report, backend);
  log.Warn("usb connect: nothing to connect to", {{"code", ce.Code}, {"backends", backend.Summary()}});
  co_return ce;
}

// Drops text that is not an IP address, loopback and unspecified addresses, and this computer's
// own, which would connect it to itself. The order of the rest is kept.
std::vector<std::string> Manager::filterDialable(const std::vector<std::string>& addresses) const {
  const std::set<std::string> local = opts_.LocalIPs ? opts_.LocalIPs() : systemIPs();
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(a, ec);
    if (ec || ip.is_loopback() || ip.is_unspecified()) continue;
    // Compares the parsed address in its normal form, so another spelling of a local IPv6 address
    // is caught too. The entry kept is the original text.
    if (local.contains(ip.to_string())) continue;
    out.push_back(a);
    // The cap counts accepted addresses, not rejected ones. It bounds how many connections
    // dialFirst opens at once.
    if (out.size() == kMaxReverseAddresses) break;
  }
  return out;
}

// Tries every host with every port at the same time, so two hosts and two ports make four
// candidates. Each reports its outcome to a queue, chooseFirst picks the first success, and one
// context ends the remaining dials on a win or at the limit.
asio::awaitable<base::Result<Manager::dialResult>> Manager::dialFirst(base::Context ctx, std::vector<std::string> hosts,
                                                                      std::vector<int> ports,
                                                                      std::chrono::nanoseconds limit) {
  auto [dctx, cancel] = base::Context::WithTimeout(
      ctx, ex_, std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  struct candidate {
    std::string host;
    int port;
    std::string text;
  };
  std::vector<candidate> candidates;
  for (const auto& h : hosts) {
    for (int p : ports) candidates.push_back({h, p, candidateText(h, p)});
  }
  // Sized to the number of candidates. Each sends one outcome, so TrySend finds room even if
  // chooseFirst has not read any yet.
  auto results = std::make_shared<base::Queue<dialOutcome>>(candidates.size());
  for (const auto& c : candidates) {
    // A strand per candidate keeps its dial, handshake and later connection work in sequence while
    // the candidates run in parallel.
    auto strand = asio::make_strand(ex_);
    asio::co_spawn(
        strand,
        [](base::Context dctx, candidate c, std::chrono::nanoseconds handshake,
           std::shared_ptr<base::Queue<dialOutcome>> results) -> asio::awaitable<void> {
          boost::system::error_code ec;
          const auto ip = asio::ip::make_address(c.host, ec);
          if (ec) {
            // Even an address that cannot be parsed must report, because chooseFirst waits for one
            // outcome per candidate.
            results->TrySend({nullptr, c.text, base::Error(fmt::format("bad address \"{}\"", c.host))});
            co_return;
          }
          auto stream = co_await dialTCP(dctx, tcp::endpoint(ip, static_cast<unsigned short>(c.port)), handshake);
          if (!stream) {
            results->TrySend({nullptr, c.text, stream.error()});
            co_return;
          }
          // Giving up on the handshake is closing its stream.
          const auto id = dctx.OnDone([s = *stream]() mutable { s.Close(); });
          std::string target = "/ws";
          auto conn = co_await netio::DialWebSocket(*stream, c.text, target, handshake);
          // Must happen before the connection is handed over. dialFirst ends the context after
          // choosing, and a callback still registered would then close the winner's stream.
          dctx.RemoveCallback(id);
          if (!conn) {
            results->TrySend({nullptr, c.text, conn.error()});
            co_return;
          }
          results->TrySend({std::move(*conn), c.text, std::nullopt});
        }(dctx, c, opts_.HandshakeTimeout, results),
        [](std::exception_ptr e) {
          if (e) base::HandleFault(e);
        });
  }

  auto chosen = co_await chooseFirst(results, candidates.size(), cancel);
  // Already called when a candidate won; when all failed, this is what ends the context before its
  // time limit.
  cancel();
  co_return chosen;
}

// Returns the first successful connection but still reads all n outcomes, since other candidates
// may finish their handshake before the cancellation reaches them. With four candidates and the
// second one winning, the last two are still read and closed if connected.
asio::awaitable<base::Result<Manager::dialResult>> Manager::chooseFirst(
    std::shared_ptr<base::Queue<dialOutcome>> results, std::size_t n, base::CancelFunc cancel) {
  std::optional<dialResult> chosen;
  std::optional<base::Error> lastErr;
  for (std::size_t i = 0; i < n; ++i) {
    auto r = co_await results->Receive();
    if (!r) break;
    if (r->err) {
      log.Debug("reverse dial candidate failed", {{"addr", r->remote}, {"err", *r->err}});
      // Failures after a win are mostly the effect of the cancellation, so they are not kept.
      // Without a winner, the last error received is the one reported.
      if (!chosen) lastErr = *r->err;
      continue;
    }
    if (!chosen) {
      chosen = dialResult{r->conn, r->remote};
      // Stops the remaining dials right away, which also keeps the wait for their outcomes short.
      cancel();
      continue;
    }
    auto dup = r->conn;
    // The close runs in the background with a two-second limit, so a slow peer does not delay the
    // winner. The completion handler holds dup to keep the connection alive until then.
    asio::co_spawn(dup->Executor(), dup->Close(1000, "duplicate candidate", std::chrono::seconds(2)),
                   [dup](std::exception_ptr e, base::Result<void>) {
                     if (e) base::HandleFault(e);
                   });
  }
  if (chosen) co_return std::move(*chosen);
  if (lastErr) co_return base::Fail(*lastErr);
  // Reached when n is zero, that is with no hosts or no ports, or when the queue closed before an
  // outcome came.
  co_return base::Fail(base::Error("no candidates"));
}

// The key is built from the address as given, so a second attempt with the same text is refused
// while the first is dialling or its session runs.
asio::awaitable<base::Result<void>> Manager::ConnectIP(base::Context ctx, std::string address) {
  const std::string key = "ip:" + address;
  if (!claimAttempt(key)) co_return base::Fail(base::Error(fmt::format("already connected to {}", address)));
  // Named, not a braced list: g++ 12 cannot keep an initializer list alive
  // across a co_await.
  std::vector<std::string> hosts{address};
  auto r = co_await dialFirst(ctx, hosts, opts_.ManualPorts, opts_.DialLimit);
  if (!r) {
    setActive(key, false);
    co_return base::Fail(base::Wrapf(r.error(), "device not reachable at {} (tried :{} and :{})", address,
                                     opts_.ManualPorts.front(), opts_.ManualPorts.back()));
  }
  // Looked up once the phone has been reached. Without a NonceForIP function, or when it returns
  // nothing, the session goes on with an empty nonce and is logged as not authenticated.
  const std::string nonce = NonceForIP ? NonceForIP(address) : std::string();
  log.Info("manual-ip session established", {{"remote", r->remote}, {"authenticated", !nonce.empty()}});
  runSession(std::move(r->conn), "wifi2:" + r->remote, key, nonce);
  co_return base::Result<void>{};
}

// Dials back to a phone that advertised its addresses. All checks on the input come before the
// claim, so their early returns have no key to release; only a failed dial does.
asio::awaitable<base::Result<void>> Manager::ConnectReverse(base::Context ctx, std::string peerID,
                                                            std::vector<std::string> addresses, int port,
                                                            std::string nonce, std::string tool,
                                                            std::string deviceName, std::string platform) {
  // A port outside 1..65535 would be dialled modulo 65536, somewhere the phone never said.
  if (port < 1 || port > 65535 || addresses.empty()) {
    co_return base::Fail(base::Error("reverse connect: no endpoint advertised"));
  }
  // Here the nonce is required, while ConnectIP accepts a session without one.
  if (nonce.empty()) co_return base::Fail(base::Error("reverse connect: no connect nonce"));
  auto dialable = filterDialable(addresses);
  if (dialable.empty()) {
    co_return base::Fail(base::Error(fmt::format(
        "reverse connect: no dialable address in [{}] (all local to this host?)", fmt::join(addresses, " "))));
  }
  // Keyed by peer and not by address, so a phone that advertises again with other addresses is
  // still recognised as connected.
  const std::string key = "rev:" + peerID;
  if (!claimAttempt(key)) {
    co_return base::Fail(base::Error(fmt::format("reverse connect to {} already in progress", peerID)));
  }
  std::vector<int> ports{port};
  auto r = co_await dialFirst(ctx, dialable, ports, opts_.DialLimit);
  if (!r) {
    setActive(key, false);
    co_return base::Fail(
        base::Wrapf(r.error(), "reverse connect to {} ([{}]:{}) failed", deviceName, fmt::join(dialable, " "), port));
  }
  log.Info("reverse session established", {{"remote", r->remote},
                                           {"device", deviceName},
                                           {"platform", platform},
                                           {"tool", tool},
                                           {"peer", peerID}});
  // From here the session owns the key, and the nonce reaches the sink together with the
  // connection.
  runSession(std::move(r->conn), "wifi2r:" + r->remote, key, std::move(nonce));
  co_return base::Result<void>{};
}

}  // namespace zv::usb
