/*
 * Builds the helper's status as JSON from two kinds of data: current values pulled from source
 * functions at each request, and short histories the board keeps itself. The histories have two
 * feeds: OnToolImageChanged records image arrivals, and Sample, called periodically by Run, turns
 * the phones' frame counters into rates. Snapshot merges it all. mu_ guards the histories and the
 * mDNS and signaling sources, which can be set after construction; source functions are called
 * without holding it. wireStatusBoard creates the board and ties it to the state and the bus, and
 * the two add functions supply the later sources.
 */
#include "status.h"

#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "build_config.h"
#include "discovery/natcache.h"
#include "netutil/ips.h"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace zv::helper {

namespace {

// Images per second are counted over this window: long enough to be steady,
// short enough to fall to 0 soon after a plug-in stops sending.
constexpr std::chrono::seconds kRateWindow{5};

// Keeps the fraction: 1500 ms gives 1.5, where a cast to whole seconds would give 1.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// One decimal is all a person reads on the page.
double round1(double v) { return std::round(v * 10) / 10; }

json::array strings(const std::vector<std::string>& list) {
  json::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

}  // namespace

// The clock is chosen from src_ and the start time is read from clock_, so the class must declare
// the three members in this order. The monotonic reading keeps uptime and ages unaffected by
// changes to the wall clock.
StatusBoard::StatusBoard(StatusSources sources)
    : src_(std::move(sources)),
      clock_(src_.Clock ? src_.Clock : &base::SystemClock()),
      started_(clock_->Monotonic()) {}

base::MonoTime StatusBoard::now() const { return clock_->Monotonic(); }

// A null image is ignored and does not count as an arrival. Old stamps are dropped here only when
// a new image comes, so a tool that falls silent keeps its last ones; toolsJSON therefore checks
// their age again.
void StatusBoard::OnToolImageChanged(const std::string& tool, const sync::ImagePtr& image) {
  if (!image) return;
  const auto t = now();
  std::lock_guard lock(mu_);
  auto& ti = tools_[tool];
  ti.recent.push_back(t);
  while (!ti.recent.empty() && t - ti.recent.front() > kRateWindow) ti.recent.pop_front();
  ti.width = image->Width;
  ti.height = image->Height;
  ti.bytes = image->Bytes.size();
  ti.format = image->Format;
  ti.lastAt = t;
}

// The first sample comes after one full interval, not at the start. The timer is re-armed after
// each sample, so the real period is `every` plus the time Sample takes.
asio::awaitable<void> StatusBoard::Run(base::Context ctx, std::chrono::nanoseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    // Whichever wait finishes first cancels the other. as_tuple makes the timer's cancellation a
    // returned error code instead of an exception.
    auto woke = co_await (ctx.Done() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 0 means the context ended. The second test catches a context that ended just as the
    // timer fired, so no sample is taken during shutdown.
    if (woke.index() == 0 || ctx.IsDone()) co_return;
    Sample();
  }
}

// Builds a new map from the phones present now, moving over the history of those already known.
// The phones are fetched before mu_ is taken, so the source never runs under the lock.
void StatusBoard::Sample() {
  if (!src_.Phones) return;
  const auto phones = src_.Phones();
  const auto t = now();
  std::lock_guard lock(mu_);
  std::map<std::string, phoneHistory> next;
  for (const auto& p : phones) {
    auto it = phones_.find(p.ID);
    phoneHistory h = it != phones_.end() ? std::move(it->second) : phoneHistory{};
    double fps = 0;
    // A phone seen for the first time, or a sample with no time elapsed, gets a rate of 0; this
    // also avoids dividing by zero. For example, a counter going from 120 to 180 in 2 s gives 30.
    if (h.lastSampleAt && t > *h.lastSampleAt) {
      fps = static_cast<double>(p.FramesSent - h.lastSent) / seconds(t - *h.lastSampleAt);
    }
    h.lastSent = p.FramesSent;
    h.lastSampleAt = t;
    h.fps.push_back(round1(fps));
    // A missing round trip is stored as an empty entry rather than skipped, so both histories grow
    // together and the same index means the same sample. A value of 0.01234 s becomes 12.3 ms.
    h.rttMs.push_back(p.LastRoundTrip ? std::optional<double>(round1(seconds(*p.LastRoundTrip) * 1000))
                                      : std::nullopt);
    while (h.fps.size() > kHistory) h.fps.pop_front();
    while (h.rttMs.size() > kHistory) h.rttMs.pop_front();
    // If two statuses share an ID, the first one's entry stays.
    next.emplace(p.ID, std::move(h));
  }
  // Sessions that ended take their history with them.
  phones_ = std::move(next);
}

// The caller passes in the time so that every age and rate in one report is measured from the same
// moment. Without a state source the result is an empty array.
json::value StatusBoard::toolsJSON(base::MonoTime t) const {
  json::array out;
  if (!src_.State) return out;
  std::map<std::string, pluginbus::Server::PluginStatus> plugins;
  if (src_.Plugins) {
    // Indexed by tool for the lookups below; if two plug-ins report the same tool, the first one
    // is kept.
    for (auto& p : src_.Plugins()) plugins.emplace(p.Tool, std::move(p));
  }
  const std::string active = src_.State->ActiveTool();
  for (const auto& tool : src_.State->ConnectedTools()) {
    const auto snap = src_.State->SnapshotForTool(tool);
    json::object o;
    o["tool"] = tool;
    o["active"] = tool == active;
    // A connected tool without a plug-in status simply lacks these two keys.
    if (auto it = plugins.find(tool); it != plugins.end()) {
      o["pluginVersion"] = it->second.PluginVersion;
      o["pluginBuild"] = it->second.PluginBuild;
    }
    std::string document;
    json::value artboard = nullptr;
    for (const auto& a : snap.Artboards) {
      // If no artboard has the active ID, the document stays an empty string and the artboard
      // null.
      if (a.ID != snap.ActiveArtboard) continue;
      document = a.DocName;
      artboard = json::object{{"id", a.ID}, {"name", a.Name}, {"width", a.Width}, {"height", a.Height}};
    }
    o["document"] = document;
    o["activeArtboard"] = artboard;
    o["artboards"] = snap.Artboards.size();
    // Locked anew for each tool, after the calls into the state. That keeps mu_ free during those
    // calls, which matters because OnToolImageChanged, the listener side, takes mu_ as well.
    std::lock_guard lock(mu_);
    double rate = 0;
    json::value last = nullptr;
    if (auto it = tools_.find(tool); it != tools_.end()) {
      const auto& ti = it->second;
      std::size_t recent = 0;
      // Stamps past the window are skipped, not removed, as this method is const. Twelve images
      // within the 5 s window give a rate of 2.4.
      for (auto at : ti.recent) recent += t - at <= kRateWindow ? 1 : 0;
      rate = round1(static_cast<double>(recent) / static_cast<double>(kRateWindow.count()));
      if (ti.lastAt) {
        last = json::object{{"width", ti.width},
                            {"height", ti.height},
                            {"bytes", ti.bytes},
                            {"format", ti.format},
                            {"ageSec", round1(seconds(t - *ti.lastAt))}};
      }
    }
    o["imagesPerSec"] = rate;
    o["lastImage"] = std::move(last);
    out.push_back(std::move(o));
  }
  return out;
}

// Counters are read fresh, while the rates come from the last Sample. A phone that connected since
// then therefore shows 0 fps and an empty history.
json::value StatusBoard::phonesJSON() const {
  json::array out;
  if (!src_.Phones) return out;
  for (const auto& p : src_.Phones()) {
    json::object o;
    o["id"] = p.ID;
    o["name"] = p.Name;
    o["platform"] = p.Platform;
    o["transport"] = p.Transport;
    o["remote"] = p.Remote;
    o["resolution"] = p.Resolution;
    o["handshaked"] = p.Handshaked;
    o["paused"] = p.Paused;
    o["framesSent"] = p.FramesSent;
    o["framesAcked"] = p.FramesAcked;
    o["lastRoundTripMs"] = p.LastRoundTrip ? json::value(round1(seconds(*p.LastRoundTrip) * 1000)) : nullptr;
    o["waitingForKeyframe"] = p.WaitingForKeyframe;
    // The key is present only when true; readers must take its absence as false.
    if (p.Pending) o["pending"] = true;
    json::array fps, rtt;
    {
      // The history is copied into JSON arrays under the lock, so Sample can replace the map right
      // afterwards.
      std::lock_guard lock(mu_);
      if (auto it = phones_.find(p.ID); it != phones_.end()) {
        for (double v : it->second.fps) fps.emplace_back(v);
        for (const auto& v : it->second.rttMs) rtt.push_back(v ? json::value(*v) : nullptr);
      }
    }
    // Must come before the next statement, which moves the array away.
    o["fps"] = fps.empty() ? json::value(0.0) : fps.back();
    o["history"] = json::object{{"fps", std::move(fps)}, {"rttMs", std::move(rtt)}};
    out.push_back(std::move(o));
  }
  return out;
}

// Sources that are not set yield placeholders such as 0, an empty string or null, so the keys of
// the report stay in place; privatePreview is the exception and is left out.
json::value StatusBoard::Snapshot() const {
  const auto t = now();
  json::object root;
  root["helper"] = json::object{{"version", src_.Version},
                                {"build", src_.Build},
                                {"dataDir", src_.DataDir},
                                {"uptimeSec", std::floor(seconds(t - started_))}};
  root["tools"] = toolsJSON(t);
  root["phones"] = phonesJSON();
  json::object net;
  net["lanPort"] = src_.LANPort ? src_.LANPort() : 0;
  const auto addrs = src_.Addresses ? src_.Addresses() : std::vector<std::string>{};
  // The first address listed is taken as the primary one.
  net["primary"] = addrs.empty() ? "" : addrs.front();
  net["addresses"] = strings(addrs);
  net["shareUrl"] = src_.ShareURL ? src_.ShareURL() : "";
  net["interfaces"] = strings(src_.InterfaceReport ? src_.InterfaceReport() : std::vector<std::string>{});
  root["network"] = std::move(net);
  std::function<json::value()> mdns;
  {
    // Copied under the lock and called after its release: SetMDNS may replace the function
    // meanwhile, and a slow source must not block image or phone updates.
    std::lock_guard lock(mu_);
    mdns = src_.MDNS;
  }
  root["mdns"] = mdns ? mdns() : json::object{{"enabled", false}};
  root["nat"] = src_.NAT ? src_.NAT() : nullptr;
  std::function<json::value()> signaling;
  {
    std::lock_guard lock(mu_);
    signaling = src_.Signaling;
  }
  root["signaling"] = signaling ? signaling() : json::object{{"configured", false}};
  root["usb"] = src_.USB ? src_.USB() : nullptr;
  if (src_.PrivatePreview) root["privatePreview"] = src_.PrivatePreview();
  return root;
}

std::string StatusBoard::JSON() const { return json::serialize(Snapshot()); }

// May be called while the board is already answering requests, hence the lock. An empty function
// brings back the disabled placeholder.
void StatusBoard::SetMDNS(std::function<json::value()> fn) {
  std::lock_guard lock(mu_);
  src_.MDNS = std::move(fn);
}

// Follows the same locking as SetMDNS; an empty function reports signaling as not configured.
void StatusBoard::SetSignaling(std::function<json::value()> fn) {
  std::lock_guard lock(mu_);
  src_.Signaling = std::move(fn);
}

void addSignalingStatus(StatusBoard& board, std::shared_ptr<discovery::SignalingManager> mgr,
                        const std::string& signalingURL) {
  std::string host;
  // Parsed once, when the source is installed. Just host and port are kept, so a path, query or
  // user part of the URL does not reach the report; a URL that fails to parse leaves the host
  // empty.
  if (auto u = boost::urls::parse_uri(signalingURL)) host = u->encoded_host_and_port();
  board.SetSignaling([mgr, host]() -> json::value {
    json::array conns;
    for (const auto& c : mgr->Connections()) {
      json::object o{{"tool", c.Tool}, {"state", c.Connected ? "connected" : "connecting"}};
      // The watcher's record also holds its connect nonce: only its name and
      // platform go out.
      if (c.Relay) o["relay"] = json::object{{"phone", c.Relay->Name}, {"platform", c.Relay->Platform}};
      conns.push_back(std::move(o));
    }
    return json::object{{"configured", true}, {"host", host}, {"connections", std::move(conns)}};
  });
}

// The values are asked for at each report, so a later change in registration shows up. The closure
// shares ownership of the publisher.
void addMDNSStatus(StatusBoard& board, std::shared_ptr<discovery::MDNSPublisher> mdns) {
  board.SetMDNS([mdns]() -> json::value {
    return json::object{
        {"enabled", true}, {"registered", mdns->Registered()}, {"instance", mdns->Instance()}, {"host", mdns->Host()}};
  });
}

// The bus must already be owned by a shared_ptr, or shared_from_this throws. The sources hold the
// LAN server, state, USB manager and settings strongly, so the board keeps these alive.
std::shared_ptr<StatusBoard> wireStatusBoard(pluginbus::Server& bus, std::shared_ptr<transport::LANServer> lan,
                                             std::shared_ptr<sync::State> state,
                                             std::shared_ptr<usb::Manager> usbMgr,
                                             std::shared_ptr<settings::Store> settingsStore, std::string dataDir) {
  // The bus holds the board through StatusJSON; the board reaches the bus
  // only weakly, so neither keeps the other alive.
  std::weak_ptr<pluginbus::Server> weakBus = bus.shared_from_this();
  StatusSources src{
      .Version = build::kHelperVersion,
      .Build = build::kHelperBuild,
      .DataDir = std::move(dataDir),
      .State = state,
      .Plugins = [weakBus] {
        auto b = weakBus.lock();
        return b ? b->PluginStatuses() : std::vector<pluginbus::Server::PluginStatus>{};
      },
      .Phones = [lan] { return lan->PhoneStatuses(); },
      .LANPort = [lan] { return lan->Port(); },
      .ShareURL = [lan] { return lan->ShareURL(); },
      .Addresses = transport::LocalIPs,
      .InterfaceReport = netutil::InterfaceReport,
      .NAT = []() -> json::value {
        auto v = discovery::processNATCache().CachedWithAge();
        // Null means the cache holds no verdict.
        if (!v) return nullptr;
        return json::object{{"verdict", v->Value}, {"ageSec", std::floor(seconds(v->Age))}};
      },
      .USB = [usbMgr, settingsStore]() -> json::value {
        json::object o;
        o["enabled"] = settingsStore->Snapshot().UsbEnabled;
        // A missing USB manager and a manager without a list both end as listed: false.
        auto list = usbMgr ? usbMgr->LastList() : std::nullopt;
        if (!list) {
          o["listed"] = false;
          return o;
        }
        o["listed"] = true;
        // An empty error text means success and is replaced by a readable word; otherwise the
        // error itself is shown.
        o["usbmuxd"] = list->MuxError.empty() ? "reachable" : list->MuxError;
        o["adb"] = list->AdbError.empty() ? "found" : list->AdbError;
        json::array devices;
        for (const auto& d : list->Devices) {
          devices.push_back(json::object{{"id", d.ID}, {"name", d.Name}, {"platform", d.Platform}});
        }
        o["devices"] = std::move(devices);
        return o;
      },
  };
  src.PrivatePreview = [lan]() -> json::value {
    json::array trusted;
    for (const auto& t : lan->TrustedPhones()) {
      trusted.push_back(json::object{{"deviceId", t.DeviceID}, {"name", t.Name}, {"via", t.Via},
                                     {"approvedAt", t.ApprovedAt}});
    }
    return json::object{{"enabled", lan->PrivateMode()}, {"trusted", std::move(trusted)}};
  };
  auto board = std::make_shared<StatusBoard>(std::move(src));
  state->AddListener(board);
  std::weak_ptr<StatusBoard> weakBoard = board;
  // The bus gets a weak pointer, so this callback does not keep the board alive. Once the board is
  // gone the answer is an empty object, which still parses as JSON.
  bus.StatusJSON = [weakBoard] {
    auto b = weakBoard.lock();
    return b ? b->JSON() : std::string("{}");
  };
  return board;
}

}  // namespace zv::helper
