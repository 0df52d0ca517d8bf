/*
 * Keeps one settings record in memory and mirrors it to a JSON file. Load reads the file through
 * Decode or starts from Defaults and saves them at once; Update changes the record, bumps its
 * version and has save write it through Encode. The lock mu covers the record and is not held
 * during the write, while saveMu is held across it and taken before mu. The field table, Encode
 * and ToJSON each spell out the keys, so a new setting goes into all three.
 */
#include "settings/store.h"

#include <cerrno>
#include <cstdio>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/files.h"
#include "base/jsondoc.h"
#include "lifecycle/paths.h"

namespace zv::settings {

namespace {

using base::JSONNode;

// One entry per field, in file order: its key and how a member is read into it.
struct field {
  std::string_view key;
  base::Result<void> (*decode)(const JSONNode&, Settings&);
};

constexpr field kFields[] = {
    {"schemaVersion", [](const JSONNode& n, Settings& s) { return base::DecodeInt64(n, s.SchemaVersion); }},
    {"quality", [](const JSONNode& n, Settings& s) { return base::DecodeString(n, s.Quality); }},
    {"captureFps", [](const JSONNode& n, Settings& s) { return base::DecodeInt64(n, s.CaptureFps); }},
    {"autoStart", [](const JSONNode& n, Settings& s) { return base::DecodeBool(n, s.AutoStart); }},
    {"autoUpdate", [](const JSONNode& n, Settings& s) { return base::DecodeBool(n, s.AutoUpdate); }},
    {"preferredDiscovery",
     [](const JSONNode& n, Settings& s) { return base::DecodeStringList(n, s.PreferredDiscovery); }},
    {"usbEnabled", [](const JSONNode& n, Settings& s) { return base::DecodeBool(n, s.UsbEnabled); }},
    {"language", [](const JSONNode& n, Settings& s) { return base::DecodeString(n, s.Language); }},
    {"historyRetentionDays",
     [](const JSONNode& n, Settings& s) { return base::DecodeInt64(n, s.HistoryRetentionDays); }},
    {"lastActiveTool", [](const JSONNode& n, Settings& s) { return base::DecodeString(n, s.LastActiveTool); }},
    {"exportScale", [](const JSONNode& n, Settings& s) { return base::DecodeInt64(n, s.ExportScale); }},
    {"trustedPluginOrigins",
     [](const JSONNode& n, Settings& s) {
       // The decoder fills an optional list but the field is a plain vector, so no list and an
       // empty list both end up empty, and Encode then leaves the key out.
       std::optional<std::vector<std::string>> list;
       auto r = base::DecodeStringList(n, list);
       s.TrustedPluginOrigins = list.value_or(std::vector<std::string>{});
       return r;
     }},
    {"privatePreview", [](const JSONNode& n, Settings& s) { return base::DecodeBool(n, s.PrivatePreview); }},
};

}  // namespace

// Fields not set here keep the struct's own values: no last tool, export scale 0, no trusted
// origins and private preview off.
Settings Defaults() {
  Settings s;
  s.SchemaVersion = 1;
  s.Quality = "high";
  s.CaptureFps = 10;
  s.AutoStart = true;
  s.AutoUpdate = true;
  s.PreferredDiscovery = std::vector<std::string>{"lan", "cloud", "qr", "usb"};
  s.UsbEnabled = true;
  s.Language = "zh-Hans";
  s.HistoryRetentionDays = 30;
  return s;
}

bool ExportScaleValid(std::int64_t scale) { return scale >= 0 && scale <= 4; }

std::string Encode(const Settings& s) {
  base::PrettyJSON w;
  w.BeginObject();
  w.Field("schemaVersion", s.SchemaVersion);
  w.Field("quality", s.Quality);
  w.Field("captureFps", s.CaptureFps);
  w.Field("autoStart", s.AutoStart);
  w.Field("autoUpdate", s.AutoUpdate);
  w.Key("preferredDiscovery");
  if (s.PreferredDiscovery) {
    w.BeginArray();
    for (const auto& d : *s.PreferredDiscovery) w.String(d);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Field("usbEnabled", s.UsbEnabled);
  w.Field("language", s.Language);
  w.Field("historyRetentionDays", s.HistoryRetentionDays);
  w.Field("lastActiveTool", s.LastActiveTool);
  w.Field("exportScale", s.ExportScale);
  if (!s.TrustedPluginOrigins.empty()) {
    w.Key("trustedPluginOrigins");
    w.BeginArray();
    for (const auto& o : s.TrustedPluginOrigins) w.String(o);
    w.EndArray();
  }
  if (s.PrivatePreview) w.Field("privatePreview", true);
  w.EndObject();
  return w.Text();
}

base::Result<Settings> Decode(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  // Starts from zeros and not from Defaults, so a file holding only {"quality":"low"} loads with
  // CaptureFps 0 and AutoStart false.
  Settings s;
  if (doc->IsNull()) return s;
  if (doc->kind != JSONNode::Kind::Object) {
    return base::Fail(base::Errorf("settings: cannot read {} as an object", base::KindName(doc->kind)));
  }
  // Members are taken in file order and each match overwrites the field: "captureFps" 10 followed
  // by 30 gives 30.
  for (const auto& [key, value] : doc->members) {
    for (const field& f : kFields) {
      if (!base::KeyEquals(key, f.key)) continue;
      // One bad value rejects the whole record, and Load then falls back to the defaults for every
      // field.
      if (auto r = f.decode(value, s); !r) return base::Fail(base::Wrapf(r.error(), "settings field {}", f.key));
      break;
    }
  }
  return s;
}

boost::json::value ToJSON(const Settings& s) {
  boost::json::object o;
  o["schemaVersion"] = s.SchemaVersion;
  o["quality"] = s.Quality;
  o["captureFps"] = s.CaptureFps;
  o["autoStart"] = s.AutoStart;
  o["autoUpdate"] = s.AutoUpdate;
  if (s.PreferredDiscovery) {
    boost::json::array a;
    for (const auto& d : *s.PreferredDiscovery) a.emplace_back(d);
    o["preferredDiscovery"] = std::move(a);
  } else {
    o["preferredDiscovery"] = nullptr;
  }
  o["usbEnabled"] = s.UsbEnabled;
  o["language"] = s.Language;
  o["historyRetentionDays"] = s.HistoryRetentionDays;
  o["lastActiveTool"] = s.LastActiveTool;
  o["exportScale"] = s.ExportScale;
  if (!s.TrustedPluginOrigins.empty()) {
    boost::json::array origins;
    for (const auto& v : s.TrustedPluginOrigins) origins.emplace_back(v);
    o["trustedPluginOrigins"] = std::move(origins);
  }
  if (s.PrivatePreview) o["privatePreview"] = true;
  return o;
}

base::Result<std::shared_ptr<Store>> Store::Load(const std::string& dataDir) {
  const std::string path = lifecycle::Join(dataDir, "settings.json");
  auto content = base::ReadFile(path);
  if (!content) {
    // Only a missing file counts as a first start. Other read errors, such as denied permission,
    // are returned so that the defaults do not replace settings that exist but cannot be read now.
    if (content.error().Code() != std::errc::no_such_file_or_directory) {
      return base::Fail(base::Wrapf(content.error(), "read settings"));
    }
    // savedVersion is still empty here, so save writes the file although version is 0.
    std::shared_ptr<Store> st(new Store(path, Defaults()));
    if (auto r = st->save(); !r) return base::Fail(r.error());
    return st;
  }
  auto parsed = Decode(*content);
  if (!parsed) {
    // Set aside for the user to inspect; it is never read again. A failed
    // rename is harmless: the defaults are written over the file next.
    (void)std::rename(path.c_str(), (path + ".bak").c_str());
    std::shared_ptr<Store> st(new Store(path, Defaults()));
    if (auto r = st->save(); !r) return base::Fail(r.error());
    return st;
  }
  std::shared_ptr<Store> st(new Store(path, std::move(*parsed)));
  st->savedVersion = 0;  // the file holds exactly the loaded record
  return st;
}

Settings Store::Snapshot() const {
  std::shared_lock l(mu);
  return current;
}

std::pair<Settings, std::optional<base::Error>> Store::Update(const std::function<void(Settings&)>& change) {
  Settings copy;
  {
    std::unique_lock l(mu);
    // The callback runs under the exclusive lock, so it must not call Snapshot or Update on this
    // store; the mutex is not recursive.
    change(current);
    ++version;
    copy = current;
  }
  // Runs after mu is released, because save takes mu again and readers should not wait for the
  // disk.
  auto r = save();
  if (!r) return {std::move(copy), r.error()};
  return {std::move(copy), std::nullopt};
}

base::Result<void> Store::save() {
  // Saves are serialised and each writes the newest record, so two updates
  // racing each other can neither interleave in the ".tmp" file nor leave
  // the older record on disk last.
  std::lock_guard sl(saveMu);
  Settings s;
  std::uint64_t v;
  {
    std::shared_lock l(mu);
    s = current;
    v = version;
  }
  // If two updates raise version to 2 before either saves, the first save writes version 2 and the
  // other returns success here without writing.
  if (savedVersion == v) return {};
  auto r = saveLocked(s);
  // Recorded only on success, so after a failed write an update still waiting on saveMu writes the
  // record itself.
  if (r) savedVersion = v;
  return r;
}

// Call with saveMu held.
base::Result<void> Store::saveLocked(const Settings& s) {
  return base::WriteFileAtomic(path, Encode(s), "settings", 0600);
}

}  // namespace zv::settings
