// Server: the plug-in bus, the loopback WebSocket endpoint that design-tool
// plug-ins connect to.
//
// It listens on 127.0.0.1 (with fallback ports for the default port) and on
// [::1] at the same port, checks each plug-in's tool and session token on the
// "/plugin" upgrade, runs one Session per connection, keeps at most one live
// session per tool (a newer one supersedes the older), and carries the
// helper's outgoing traffic to every plug-in. Requests whose Host header is
// not a loopback name are refused, so a web page reached through DNS
// rebinding cannot talk to the bus.
//
// Every public operation may be called from any thread once the server
// exists. The callback fields (On...) are set before Start and read-only
// afterwards; they run on a plug-in session's task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "lifecycle/token.h"
#include "logging/logger.h"
#include "pluginbus/protocol.h"
#include "sync/state.h"

namespace zv::pluginbus {

class Session;

// What the bus reads of the credential store. Called from session tasks.
class CredentialView {
 public:
  virtual ~CredentialView() = default;
  // The signed-in user as its JSON record, or nothing when signed out.
  virtual std::optional<boost::json::object> CurrentUserJSON() const = 0;
};

// What the bus reads and changes of the settings store. Called from session
// tasks; Update may write a file, and runs on the blocking pool.
class SettingsAccess {
 public:
  virtual ~SettingsAccess() = default;
  // The full settings record as JSON, keys in their file order.
  virtual boost::json::object SnapshotJSON() const = 0;
  // Applies the change and saves; returns the record after the change or the
  // save's error (the change stays in force in memory either way).
  virtual base::Result<boost::json::object> Apply(const SettingsChange& change) = 0;
};

struct UpdateInfo {
  bool Available = false;
  std::string Version;
  std::string URL;
  std::string DescriptionZh;
  std::string DescriptionEn;
};

// Sign-in operations. Blocking calls: the bus runs them on the blocking pool,
// never on an I/O thread, and gives each a deadline through `ctx`.
class AuthController {
 public:
  virtual ~AuthController() = default;
  virtual base::Result<void> Login(const base::Context& ctx, const std::string& email,
                                   const std::string& password) = 0;
  virtual base::Result<void> Logout(const base::Context& ctx) = 0;
};

// Update check and log upload; blocking, like AuthController.
class AccountController {
 public:
  virtual ~AccountController() = default;
  // Nothing when the service had no update record to give.
  virtual base::Result<std::optional<UpdateInfo>> CheckUpdate(const base::Context& ctx) = 0;
  virtual base::Result<std::string> UploadLogs(const base::Context& ctx, const std::string& meta) = 0;
};

using BrowserOpener = std::function<base::Result<void>(const std::string& url)>;

// Durations of the bus, shortened by tests.
struct Timing {
  std::chrono::nanoseconds HeaderTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds ShutdownGrace = std::chrono::seconds(5);
  std::chrono::nanoseconds HelloTimeout = std::chrono::seconds(45);
  std::chrono::nanoseconds HeartbeatTick = std::chrono::seconds(30);
  std::chrono::nanoseconds StallGap = std::chrono::seconds(60);
  std::chrono::nanoseconds ZombieIdle = std::chrono::seconds(75);
  std::chrono::nanoseconds LoginTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds LogoutTimeout = std::chrono::seconds(20);
  std::chrono::nanoseconds UpdateTimeout = std::chrono::seconds(25);
  std::chrono::nanoseconds UploadTimeout = std::chrono::seconds(30);
  // Wall clock of the heartbeat and of image capture times. The heartbeat
  // compares wall times so that a suspended machine shows up as a gap.
  const base::Clock* Clock = &base::SystemClock();
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // A server for 127.0.0.1:`port`; `fallbackPorts` are tried in order when
  // that port cannot be bound. `onBound` receives the bound IPv4 port once.
  // Any of the stores and controllers may be null: the features that need
  // them then answer that they are unavailable.
  static std::shared_ptr<Server> New(std::string helperVersion, std::string helperBuild, int port,
                                     std::vector<int> fallbackPorts, std::function<void(int)> onBound,
                                     lifecycle::Token token, std::shared_ptr<CredentialView> authStore,
                                     std::shared_ptr<SettingsAccess> settingsStore,
                                     std::shared_ptr<sync::State> syncState, logging::Logger log,
                                     std::shared_ptr<AuthController> authCtl, BrowserOpener openBrowser,
                                     std::shared_ptr<AccountController> acctCtl, Timing timing = {});
  ~Server();

  // Listens and serves until `ctx` ends (then every session is closed with
  // 4003 and the HTTP side gets ShutdownGrace to finish) or serving fails.
  // Returns the bind or serve error, or the context's error after an orderly
  // shutdown. Call once.
  boost::asio::awaitable<base::Result<void>> Start(base::Context ctx);

  // "127.0.0.1:<port>" once bound; empty before.
  std::string Addr() const;

  void UpdateDevices(std::vector<Device> devices);
  void SetQRPayload(std::string payload);
  void BroadcastAuthChanged();
  void RequestCapture(const std::string& artboardId);
  void SelectArtboard(const std::string& artboardId);
  // Sends an uploaded image to the session of `tool`, or to any session when
  // that tool has none. True when the message was written.
  boost::asio::awaitable<bool> OpenImage(std::string tool, std::string uploadId, std::string fileName,
                                         std::string mimeType, std::string path, std::string base64Data);

  // One connected plug-in, for the status page.
  struct PluginStatus {
    std::string SessionID;
    std::string Tool;
    std::string PluginVersion;
    std::string PluginBuild;
  };
  std::vector<PluginStatus> PluginStatuses() const;

  // The status page's data as JSON, set by the start-up wiring; without it
  // "/status" and "/status.json" are not found.
  std::function<std::string()> StatusJSON;

  // What the status page's buttons do (statusactions.cpp): set by the
  // start-up wiring before Start. It receives the action's name and the
  // posted JSON object and returns "" on success or a short error for the
  // page. Runs on the blocking pool. Only a POST to "/status/action" from
  // the page's own origin carrying the page's form key reaches it.
  std::function<std::string(const std::string& action, const boost::json::object& args)> StatusAction;
  // Phones held by private preview, sent to every plug-in beside `devices`
  // as `pendingDevices` (only when the list changed).
  void SetPendingDevices(std::vector<Device> pending);
  // Sends `settings_changed` to every plug-in, after a change made elsewhere.
  void BroadcastSettingsChanged() { broadcastSettingsChanged(); }

  // Registered sessions, open HTTP connections and handler tasks still
  // running; for tests and diagnostics.
  std::size_t SessionCount() const;
  std::size_t ConnectionCount() const;
  int HandlerTaskCount() const;

  // Callbacks installed by the start-up wiring; see the class comment.
  // Blocking (it saves the settings file): runs on the blocking pool, and the
  // session reads no further message until it returns.
  std::function<void(bool enabled)> OnUSBEnable;
  // Dials the phone; a coroutine on the bus's runtime, bounded by its own
  // limit. At most kMaxDialsInFlight run at once.
  std::function<boost::asio::awaitable<base::Result<void>>(std::string ip)> OnAddDeviceIP;
  std::function<void(const std::string& uploadId, bool ok, const std::string& message)> OnImageUploadResult;
  // The maker's web site, for the two links of the sign-in page.
  std::string WebsiteURL;

  // What the sign-in page handler answers.
  struct LoginReply {
    int Status = 200;
    std::string ContentType;
    std::string Body;
  };
  // The "/login" handler: GET shows the sign-in form, POST signs in through
  // the AuthController (on the blocking pool, within 25 s of `ctx`).
  // `form` is the request body. Used by the bus's HTTP connections.
  boost::asio::awaitable<LoginReply> handleLogin(base::Context ctx, std::string method, std::string target,
                                                 std::string form);
  // The "/confirm" handler: GET shows what a plug-in without the session
  // token asks for, POST with the page's nonce gives the user's answer. A
  // POST from another site's page is refused.
  LoginReply handleConfirm(const std::string& method, const std::string& target, const std::string& form,
                           std::optional<std::string> origin, const std::string& host);

  // Whether a plug-in without the token may connect from this Origin (the
  // user's trustedPluginOrigins setting). Used by the bus's HTTP connections.
  bool originTrusted(std::string_view origin) const;
  // The "/status/action" handler: the status code and a JSON body.
  boost::asio::awaitable<LoginReply> handleStatusAction(std::string method, std::string origin, std::string host,
                                                        std::string body);
  // The status page with this run's form key in it.
  std::string statusPageHTML() const;

  struct Impl;

  // Manual connects dialling at once; more are answered with an error.
  static constexpr int kMaxDialsInFlight = 4;

 private:
  friend class Session;
  Server() = default;

  // What a handler task answers: the message type and its payload, sent with
  // the request's id.
  struct handlerReply {
    std::string type;
    boost::json::object payload;
  };

  // Used by sessions.
  // Runs a handler's slow call (sign-in, update check, log upload, manual
  // connect) as a task of the bus: on the blocking pool, counted, with a
  // context that ends after `timeout` (zero: no deadline of its own) or when
  // the bus stops, and waited for within ShutdownGrace before Start returns.
  // The reply goes to `session` unless it has ended or Start has returned.
  void runHandlerTask(std::weak_ptr<Session> session, std::string id, std::chrono::nanoseconds timeout,
                      std::function<handlerReply(const base::Context& ctx)> call);
  // A task of a session's own (a dial, a wait for the user), counted like the
  // handler tasks so that a stop waits for it; its context ends with the bus.
  base::Context beginSessionTask();
  void endSessionTask();
  void registerSession(const std::shared_ptr<Session>& s);
  void unregisterSession(const Session* s);
  std::vector<std::shared_ptr<Session>> snapshotSessions() const;
  void broadcastSettingsChanged();
  void beginLogin();
  bool validNonce(const std::string& n) const;
  // Holds the open nonce `n` for one sign-in attempt: false when it is not
  // valid or another attempt holds it, so two posts cannot both sign in.
  bool claimNonce(const std::string& n);
  // After the attempt: a success clears `n`, a failure frees it for the next
  // try; either only while `n` is still the open nonce, so a begin_login made
  // during the attempt keeps its new one.
  void consumeNonce(const std::string& n);
  void releaseNonce(const std::string& n);
  // The auth object of `ready` and `auth_changed`. A session without the
  // session token learns who is signed in by name, not by e-mail or phone.
  boost::json::object authPayload(bool withToken) const;
  // Opens a confirmation page for `request` in the user's browser; the queue
  // receives the user's answer. Nothing when no browser can be opened.
  std::shared_ptr<base::Queue<bool>> askConfirmation(const std::string& request, std::chrono::nanoseconds life);
  void broadcast(const std::string& type, const boost::json::value& payload, const char* failMsg);
  static std::string newStatusFormKey();
  // Adds `pendingDevices` to a status payload when any phone is held.
  void addPendingDevices(boost::json::object& p) const;

  std::string helperVersion;
  std::string helperBuild;
  int port = 0;
  std::vector<int> fallbackPorts;
  std::function<void(int)> onBound;
  lifecycle::Token token;
  std::shared_ptr<CredentialView> authStore;
  std::shared_ptr<SettingsAccess> settingsStore;
  std::shared_ptr<sync::State> syncState;
  logging::Logger log;
  std::shared_ptr<AuthController> authCtl;
  BrowserOpener openBrowser;
  std::shared_ptr<AccountController> acctCtl;
  Timing timing;

  mutable std::shared_mutex mu;
  std::string addr;  // empty until bound
  std::map<std::string, std::shared_ptr<Session>> sessions;
  std::map<std::string, std::shared_ptr<Session>> byTool;
  std::vector<Device> currentDevices;
  std::vector<Device> pendingDevices;
  std::string qrPayload;
  // Proves a status page action came from the page this run served.
  std::string statusFormKey;
  // The one open sign-in page nonce; empty when none.
  std::string loginNonce;
  base::TimePoint loginNonceExp;
  bool loginNonceBusy = false;  // a sign-in with it is running
  // Open confirmation pages by nonce; each is answered at most once.
  struct confirmation {
    std::string request;
    std::shared_ptr<base::Queue<bool>> answer;
    base::TimePoint exp;
  };
  std::map<std::string, confirmation> confirmations;
  std::atomic<int> dialsInFlight{0};

  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::pluginbus
