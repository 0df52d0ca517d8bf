// LANServer: the phone-facing side of the helper.
//
// One HTTP server on every IPv4 interface at the mobile port: a WebSocket
// upgrade on any path becomes a phone session, any other request gets the
// browser preview page. Connections other components open (USB tunnels,
// manual-IP and reverse connects) come in through HandleConnWithOptions,
// peer-to-peer streams through ServeExtra; all of them run the same session.
//
// The server is the first State listener: it turns preview changes into
// messages and frames, deciding once per image for every phone that follows
// the active tool whether a keyframe, a tile delta or nothing is due, and it
// keeps at most one frame in flight per phone. Listener calls never block:
// messages go into per-session bounded queues without waiting, and images are
// only handed over to one delivery job on the compute pool, which decodes,
// compares and encodes them one after another. When images come faster than
// that job can take them, only the newest waiting one is delivered.
//
// Every public operation may be called from any thread. The On... callbacks
// are set before Start and never change afterwards; they run on the task of
// the session that triggered them and must be safe for concurrent calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "netio/anystream.h"
#include "netio/wsconn.h"
#include "sync/churn.h"
#include "sync/delta.h"
#include "sync/state.h"
#include "transport/timers.h"
#include "transport/truststore.h"

namespace zv::transport {

class mobileSession;

// One handshaken phone session, as the start-up code reports it to plug-ins.
struct MobileDevice {
  std::string ID;
  std::string Name;
  std::string Platform;
  std::string Resolution;
  std::string Transport;
  std::string Status;
  double PixelRatio = 0;

  bool operator==(const MobileDevice&) const = default;
};

// What the status page shows of one phone session.
struct PhoneStatus {
  std::string ID;
  std::string Name;
  std::string Platform;
  std::string Transport;
  std::string Remote;
  std::string Resolution;
  bool Handshaked = false;
  bool Paused = false;
  std::int64_t FramesSent = 0;
  std::int64_t FramesAcked = 0;
  // From the end of a frame's write to its frame_ack; none before the first.
  std::optional<std::chrono::nanoseconds> LastRoundTrip;
  // No keyframe of the current artboard has reached the phone, so the next
  // frame it gets is one.
  bool WaitingForKeyframe = true;
  // Private preview: handshaken, waiting for the designer's approval.
  bool Pending = false;
};

// An image a phone sent for the design tool to open, staged on disk.
struct ImageUpload {
  std::string UploadID;
  std::string FileName;
  std::string MimeType;
  std::string Path;
  std::string DataBase64;
};

// Durations and seams, shortened or replaced by tests.
struct Timing {
  std::chrono::nanoseconds HeaderTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds InitWriteTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds AckTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds UploadTimeout = std::chrono::seconds(45);
  std::chrono::nanoseconds SupersedeTimeout = std::chrono::seconds(2);
  std::chrono::nanoseconds CloseTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds ShutdownTimeout = std::chrono::seconds(3);
  // A phone that has not sent session_ack by then is dropped: an idle
  // connection costs a descriptor, and a flood of them must not run the
  // helper out of descriptors for its other listeners.
  std::chrono::nanoseconds HandshakeTimeout = std::chrono::seconds(8);
  // Connections on the LAN port at once, overall and from one address.
  std::size_t MaxConnections = 128;
  std::size_t MaxConnectionsPerAddress = 16;
  // Acknowledgement and upload timers; empty: Asio timers.
  TimerFactory Timers;
  // Frame statistics and the artboard churn meter.
  const base::Clock* Clock = &base::SystemClock();
  // Staging folder for uploads; empty: uploadDir().
  std::string UploadDir;
  // Writes an upload's bytes to a new private file named with `ext` and
  // returns its path; empty: stageUpload in the staging folder. Runs on the
  // blocking pool.
  std::function<base::Result<std::string>(const std::string& ext, const std::string& bytes)> StageUpload;
  // Runs the frame delivery job; empty: posts it to the compute pool. Tests
  // run it inline, or hold it back to see what a busy pool does.
  std::function<void(std::function<void()>)> Compute;
};

inline constexpr std::uint64_t kReadLimit = 32 * 1024 * 1024;
// What a phone may call itself: longer names and IDs are cut before they
// reach logs, the status page and the plug-ins' device lists.
inline constexpr std::size_t kMaxDeviceNameBytes = 128;
inline constexpr std::size_t kMaxDeviceIDBytes = 128;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseSuperseded = 4005;
inline constexpr std::uint16_t kCloseRefused = 4006;
inline constexpr std::uint16_t kCloseRevoked = 4007;

class LANServer : public sync::Listener,
                  public sync::ToolListener,
                  public sync::ToolImageListener,
                  public std::enable_shared_from_this<LANServer> {
 public:
  // A server for 0.0.0.0:`port` (0: the system picks), not yet listening,
  // already added to `state` as a listener.
  static std::shared_ptr<LANServer> New(std::shared_ptr<sync::State> state, int port, logging::Logger log,
                                        Timing timing = {});
  ~LANServer() override;

  // Binds, serves, and returns when `ctx` ends (every phone is closed with
  // 1001 first) or serving fails: the bind or accept error, or ctx's error
  // after an orderly stop. Call once.
  boost::asio::awaitable<base::Result<void>> Start(base::Context ctx);

  // The bound TCP port, 0 while nothing is bound.
  int Port() const;

  // Serves the same handler on another listener until it fails or closes.
  // Before Start has set the server up, closes `listener` and returns.
  boost::asio::awaitable<base::Result<void>> ServeExtra(std::shared_ptr<netio::StreamListener> listener);

  // Runs a phone session on a connection whose WebSocket handshake is done,
  // until it ends or `ctx` ends (the connection is then dropped).
  // `transport` names it in the device list ("usb", "wifi2", "wifi2r");
  // `nonce` is echoed to the phone in session_init.
  boost::asio::awaitable<void> HandleConnWithOptions(base::Context ctx, std::shared_ptr<netio::WSConn> conn,
                                                     std::string remote, std::string transport, std::string nonce);

  // The plug-in's answer to an upload (or the timeout). Only the first call
  // for an upload ID has an effect.
  void CompleteUpload(const std::string& uploadID, bool ok, const std::string& message);

  // Live sessions, handshaken or not; for tests and benchmarks.
  std::size_t SessionCount() const;

  // Every live session, in ID order; for the status page.
  std::vector<PhoneStatus> PhoneStatuses() const;

  // The address phones on the LAN open in a browser ("http://IP:PORT/"), as
  // the preview page shows it in a QR code; "" hides the code.
  void SetShareURL(const std::string& url);
  std::string ShareURL() const;
  // The share URL's QR code as SVG; "" when there is no URL.
  std::string ShareQRCode() const;

  // The full list after each handshake and each session's end. Calls never
  // overlap, and the last one carries the current list: a change made while
  // a call runs is reported by one more call from the thread of that call.
  std::function<void(std::vector<MobileDevice>)> OnDevicesChanged;
  std::function<void(const std::string& artboardID)> OnRequestCapture;
  std::function<void(const std::string& artboardID)> OnSelectArtboard;
  // True when a plug-in was asked to open the image. A coroutine, because
  // asking the plug-in is a network write.
  std::function<boost::asio::awaitable<bool>(ImageUpload)> OnImageUpload;

  // Private preview (private.cpp). With it on, a phone that reached the
  // server over the network and is not trusted gets its handshake but no
  // artboard names, frames or deltas until it is approved: by showing the
  // current pairing key in session_ack, on the status page, or by being in
  // the trust store. Connections that other components hand in (USB,
  // manual-IP and reverse connects, peer-to-peer streams) are never held.
  //
  // The store for approved phones; set before Start. Without one, approvals
  // last only as long as the session.
  void SetTrustStore(std::shared_ptr<TrustStore> store);
  // Switching on makes a new pairing key and holds every untrusted session
  // at once; switching off lets every held session through.
  void SetPrivateMode(bool on);
  bool PrivateMode() const;
  // A new pairing key; phones approved under the old one stay trusted.
  void RotatePairingKey();
  // The key the preview page's QR code carries; "" while the mode is off.
  std::string PairingKey() const;
  // Approves the held session (and remembers its device); refuses it (the
  // session ends with kCloseRefused). Errors: no such session held.
  base::Result<void> Approve(const std::string& sessionID);
  base::Result<void> Refuse(const std::string& sessionID);
  // Forgets an approved device and ends its held-capable sessions at once
  // with kCloseRevoked. False when the device was not trusted and had none.
  base::Result<bool> Revoke(const std::string& deviceID);
  std::vector<TrustedPhone> TrustedPhones() const;
  // Held phones, Status "pending", after each change of that list; calls
  // follow OnDevicesChanged's and never overlap with it.
  std::function<void(std::vector<MobileDevice>)> OnPendingDevicesChanged;

  // State listener operations.
  void OnActiveArtboardChanged(const std::string& artboardID) override;
  void OnArtboardListChanged(const std::vector<sync::Artboard>& artboards, const std::string& active) override;
  void OnImageChanged(const sync::ImagePtr& image) override;
  void OnActiveToolChanged(const std::string& tool) override;
  void OnToolImageChanged(const std::string& tool, const sync::ImagePtr& image) override;

  // The HTTP side while Start runs; internal to the package.
  struct serving;
  // The share address with the pairing key, for the designer's own machine
  // asking by an address (never by a name); internal to the package.
  std::optional<netio::HTTPReply> privateRoute(std::string_view path, const std::string& remote,
                                               std::string_view host) const;

 private:
  friend class mobileSession;
  struct pendingUpload {
    std::string sessionID;
    std::string path;
    std::shared_ptr<Timer> timer;
  };

  LANServer() = default;

  boost::asio::awaitable<void> runSession(std::shared_ptr<mobileSession> s, base::Context ctx);
  void registerSession(const std::shared_ptr<mobileSession>& s);
  void unregisterSession(const std::shared_ptr<mobileSession>& s);
  std::vector<std::shared_ptr<mobileSession>> snapshotSessions() const;
  std::shared_ptr<mobileSession> findSession(const std::string& id) const;
  std::vector<MobileDevice> currentDevices() const;
  void notifyDevices();
  void supersedeSameDevice(const std::shared_ptr<mobileSession>& newer);
  void closeAllSessions();
  void requestCapture(const std::string& artboardID);

  // Frame delivery.
  void handOver(const std::string& tool, const sync::ImagePtr& image);
  void deliverPending();
  void stopDelivery();
  bool deliveryRunning() const;
  void deliverBroadcast(const sync::ImagePtr& original);
  void deliverToolImage(const std::string& tool, const sync::ImagePtr& image);
  sync::ImagePtr mattedForBroadcast(const sync::ImagePtr& image);
  bool broadcastTakesAlpha() const;
  static sync::ImagePtr viewImage(mobileSession& s, const sync::ImagePtr& image);
  void broadcastSelectedJSON(const std::string& type, const boost::json::value& payload);
  // Queues a keyframe of the stored image for `s` on the compute pool.
  void resendActiveKeyframe(mobileSession& s);
  void sendActiveKeyframe(mobileSession& s);
  // Runs `work` through timing.Compute or on the compute pool; a fault
  // escaping it reaches the crash catcher.
  void runCompute(std::function<void()> work);

  // Private preview.
  void gateAccepted(mobileSession& s);
  bool admitOnAck(mobileSession& s, const boost::json::value& payload);
  void release(mobileSession& s);
  std::vector<MobileDevice> pendingDevices() const;

  // Uploads.
  boost::asio::awaitable<void> handleImageUpload(std::shared_ptr<mobileSession> s, const boost::json::value& payload);
  void sendUploadAck(mobileSession& s, const std::string& uploadID, const std::string& status,
                     const std::string& message);

  std::shared_ptr<sync::State> state;
  logging::Logger log;
  std::string addr;
  Timing timing;
  std::unique_ptr<sync::DeltaEncoder> delta;

  mutable std::shared_mutex mu;
  std::shared_ptr<serving> srv;  // the HTTP server; set by Start
  int boundPort = 0;
  std::map<std::string, std::shared_ptr<mobileSession>> sessions;
  bool alphaMatted = false;

  std::mutex uploadMu;
  std::map<std::string, pendingUpload> uploads;

  // The device list's publication (notifyDevices); never held while the
  // callback runs.
  std::mutex devicesMu;
  bool devicesPublishing = false;  // a caller is publishing
  bool devicesStale = false;       // a change came after the last computed list

  std::unique_ptr<sync::ArtboardChurn> selectChurn;

  // Images waiting for the delivery job: the newest broadcast image and the
  // newest image of each tool that has pinned viewers. One job at a time
  // drains them; after Start has ended nothing more is delivered.
  mutable std::mutex deliveryMu;
  sync::ImagePtr pendingBroadcast;
  std::map<std::string, sync::ImagePtr> pendingTool;
  bool deliveryQueued = false;   // a job is posted and has not drained yet
  bool deliveryActive = false;   // the job is delivering an image
  bool deliveryClosed = false;

  // Private preview; never held while a session's mu is.
  mutable std::mutex privateMu;
  bool privateMode = false;
  std::string pairingKey;
  std::shared_ptr<TrustStore> trust;

  // The share URL and its QR code, made once per change.
  mutable std::mutex shareMu;
  std::string shareURL;
  std::string shareSVG;
};

// The addresses phones can dial: the usable LAN IPv4 addresses, best first.
std::vector<std::string> LocalIPs();

// The staging folder of uploads: $TMPDIR, or /tmp when unset or empty, joined
// with "ZorvaneUploads-" and the user's ID, so that no other user shares it.
std::string uploadDir();

// What a phone may upload, told by the content's first bytes, never by the
// name or MIME type the phone gives.
struct ImageKind {
  std::string_view Mime;
  std::string_view Ext;
};
std::optional<ImageKind> sniffImage(std::string_view bytes);

// Width times height as the image's header declares it, for the formats whose
// header is read here (PNG, JPEG, GIF); nothing when it is not found.
std::optional<std::int64_t> declaredPixels(std::string_view bytes);

// Uploads declaring more pixels than this are refused: the design tool would
// decode them whole.
inline constexpr std::int64_t kMaxUploadPixels = 50'000'000;

// The name a plug-in is given for an upload: the phone's name without
// folders or control characters, at most 128 bytes, with the extension of
// what the content is.
std::string uploadFileName(std::string_view phoneName, const ImageKind& kind);

// Standard Base64 with padding; line breaks are skipped. Empty on malformed input.
std::optional<std::string> decodeBase64(std::string_view in);

// Makes `dir` (one level) if missing and checks it is a real folder owned by
// this user that nobody else can enter, tightening our own folder's mode.
base::Result<void> ensurePrivateDir(const std::string& dir);

// Writes `bytes` to a new file in `dir` (a private folder, see
// ensurePrivateDir), named "upload-" + a random part + `ext`, readable by the
// owner only. Blocking; returns the file's path.
base::Result<std::string> stageUpload(const std::string& dir, std::string_view ext, const std::string& bytes);

}  // namespace zv::transport
