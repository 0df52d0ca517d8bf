/*
 * Keeps the LAN server's private mode in step with the stored setting, whether a bus settings
 * change or the status page's action alters it. The first path goes through a wrapper around the
 * settings access, the second through the action handler installed here. The callbacks hold the
 * bus and the LAN server weakly; strong pointers would let each keep the other alive. An action
 * answers with an empty string on success and a message otherwise.
 */
#include "privatewiring.h"

#include <boost/json/object.hpp>

#include "base/jsonfields.h"
#include "lanwiring.h"

namespace json = boost::json;

namespace zv::helper {

namespace {

class privateSettings : public pluginbus::SettingsAccess {
 public:
  privateSettings(std::shared_ptr<pluginbus::SettingsAccess> inner, std::weak_ptr<transport::LANServer> lan)
      : inner_(std::move(inner)), lan_(std::move(lan)) {}

  json::object SnapshotJSON() const override { return inner_->SnapshotJSON(); }

  base::Result<json::object> Apply(const pluginbus::SettingsChange& c) override {
    auto r = inner_->Apply(c);
    // Tests that the field is present, not its value: a change to false has to reach the server as
    // well.
    if (c.PrivatePreview) {
      if (auto lan = lan_.lock()) lan->SetPrivateMode(*c.PrivatePreview);
    }
    return r;
  }

 private:
  std::shared_ptr<pluginbus::SettingsAccess> inner_;
  std::weak_ptr<transport::LANServer> lan_;
};

std::string errorText(const base::Result<void>& r) { return r ? std::string() : r.error().Text(); }

}  // namespace

std::shared_ptr<pluginbus::SettingsAccess> followPrivateSetting(std::shared_ptr<pluginbus::SettingsAccess> inner,
                                                                std::shared_ptr<transport::LANServer> lan) {
  // A null access stays null, because the wrapper's methods dereference it unchecked.
  if (!inner) return inner;
  return std::make_shared<privateSettings>(std::move(inner), lan);
}

void wirePrivatePreview(pluginbus::Server& bus, std::shared_ptr<transport::LANServer> lan,
                        std::shared_ptr<settings::Store> settingsStore, const std::string& dataDir,
                        logging::Logger log) {
  if (auto trust = transport::TrustStore::Load(dataDir)) {
    lan->SetTrustStore(*trust);
  } else {
    // Approvals then last as long as their sessions.
    log.Warn("trusted phones not loaded", {{"err", trust.error()}});
  }
  // At start-up there is no change to follow, so the stored mode is applied once here.
  lan->SetPrivateMode(settingsStore->Snapshot().PrivatePreview);

  std::weak_ptr<pluginbus::Server> weakBus = bus.shared_from_this();
  lan->OnPendingDevicesChanged = [weakBus](std::vector<transport::MobileDevice> pending) {
    if (auto b = weakBus.lock()) b->SetPendingDevices(devicesFromLAN(pending));
  };

  std::weak_ptr<transport::LANServer> weakLAN = lan;
  bus.StatusAction = [weakLAN, weakBus, settingsStore, log](const std::string& action,
                                                           const json::object& args) -> std::string {
    // The lock keeps the server alive until this action returns.
    auto lan = weakLAN.lock();
    if (!lan) return "helper is stopping";
    const json::value v(args);
    if (action == "approve") return errorText(lan->Approve(base::FieldString(v, "session")));
    if (action == "refuse") return errorText(lan->Refuse(base::FieldString(v, "session")));
    if (action == "revoke") {
      // Two outcomes are unpacked: an error carries its own text, while a successful call yielding
      // false means no phone matched.
      auto r = lan->Revoke(base::FieldString(v, "device"));
      if (!r) return r.error().Text();
      return *r ? "" : "no such phone";
    }
    if (action == "rotate") {
      if (!lan->PrivateMode()) return "private preview is off";
      lan->RotatePairingKey();
      return "";
    }
    if (action == "private") {
      const json::value* on = args.if_contains("on");
      // A missing "on", or a non-boolean such as 1 or "true", is turned down before the store is
      // touched.
      if (!on || !on->is_bool()) return "bad request";
      auto [after, err] = settingsStore->Update([on = on->get_bool()](settings::Settings& s) { s.PrivatePreview = on; });
      if (err) log.Error("settings update failed", {{"err", *err}});
      // Applies what the store now holds, also after a failed save, which is logged while the
      // action still answers success.
      lan->SetPrivateMode(after.PrivatePreview);
      // This path bypasses the settings wrapper, so it sets the mode and notifies the plug-ins
      // itself.
      if (auto b = weakBus.lock()) b->BroadcastSettingsChanged();
      return "";
    }
    return "unknown action";
  };
}

}  // namespace zv::helper
