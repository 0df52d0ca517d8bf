// The user's preferences for the helper, in memory and in "settings.json".
//
// The store never validates values: whatever the file holds is kept and
// passed on to the plug-ins unchanged, and each consumer decides what a value
// means. The file is written whole (".tmp" and rename) at first start, after
// an unreadable file was set aside as ".bak", and after every Update.
//
// Every operation may be called from any thread. Readers get copies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/error.h"

namespace zv::settings {

struct Settings {
  std::int64_t SchemaVersion = 0;
  std::string Quality;
  std::int64_t CaptureFps = 0;
  bool AutoStart = false;
  bool AutoUpdate = false;
  // Absent (written as null) differs from empty (written as []).
  std::optional<std::vector<std::string>> PreferredDiscovery;
  bool UsbEnabled = false;
  std::string Language;
  std::int64_t HistoryRetentionDays = 0;
  std::string LastActiveTool;
  std::int64_t ExportScale = 0;
  // Origins of web pages that may connect to the plug-in bus without the
  // session token, as sandboxed plug-ins do (exact text, e.g.
  // "https://plugins.example.com"). Only the user edits it.
  std::vector<std::string> TrustedPluginOrigins;
  // Only the designer's approved phones see the artboards. Written to the
  // file and the messages only when on, so that with it off both stay
  // exactly as before it existed.
  bool PrivatePreview = false;

  bool operator==(const Settings&) const = default;
};

// The record a fresh installation starts with.
Settings Defaults();

// True for 0 to 4, the export scales the plug-ins offer.
bool ExportScaleValid(std::int64_t scale);

// The file format: every key, in field order, two-space indent, no trailing
// newline.
std::string Encode(const Settings& s);

// Reads a settings file's content. Keys match fields regardless of ASCII
// letter case, the last of repeated keys counts, unknown keys are ignored,
// missing keys leave their field zero, and a top-level null is the all-zero
// record. Malformed JSON or a value of the wrong type is an error.
base::Result<Settings> Decode(std::string_view text);

// The record as a JSON object with the file's keys in the file's order, for
// messages that carry it.
boost::json::value ToJSON(const Settings& s);

class Store {
 public:
  // Opens "settings.json" in `dataDir`. A missing file is created with the
  // defaults; an unreadable one is renamed to "settings.json.bak" and
  // replaced by the defaults. Fails when the file cannot be read for another
  // reason or the defaults cannot be written.
  static base::Result<std::shared_ptr<Store>> Load(const std::string& dataDir);

  Settings Snapshot() const;

  // Applies `change` to the record in force and saves the result. The change
  // is in force in memory even when the save fails; the returned error says
  // the file still holds older values. Concurrent updates are saved one at a
  // time and the file ends up holding the latest record whole.
  std::pair<Settings, std::optional<base::Error>> Update(const std::function<void(Settings&)>& change);

  const std::string& Path() const { return path; }

 private:
  explicit Store(std::string p, Settings s) : current(std::move(s)), path(std::move(p)) {}

  // Writes the record in force unless a newer save already did.
  base::Result<void> save();
  base::Result<void> saveLocked(const Settings& s);

  mutable std::shared_mutex mu;
  Settings current;
  std::uint64_t version = 0;  // bumped by every change, under mu
  const std::string path;

  std::mutex saveMu;  // one writer of the file (and of its ".tmp") at a time
  std::optional<std::uint64_t> savedVersion;
};

}  // namespace zv::settings
