// TrustStore: the phones the designer approved for private preview, kept in
// "trusted-phones.json" in the data directory (0600, written whole).
//
// A phone is known by the deviceId it sends in session_ack. With each one the
// store keeps how it was approved ("key": it showed the pairing key of the
// preview page's QR code; "designer": approved on the status page) and the
// fingerprint of the pairing key in force at that moment, never the key
// itself: a key only admits while it is current, and the file must not hand
// a working one to whoever reads it.
//
// A file that cannot be read is set aside as ".bak" and the store starts
// empty: the worst outcome is that phones ask for approval again.
//
// Every operation may be called from any thread; Add and Remove write the
// file and belong on the blocking pool.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace zv::transport {

struct TrustedPhone {
  std::string DeviceID;
  std::string Name;
  std::string Via;         // "key" or "designer"
  std::string KeyID;       // pairingKeyID of the key in force at approval
  std::string ApprovedAt;  // RFC 3339, UTC

  bool operator==(const TrustedPhone&) const = default;
};

class TrustStore {
 public:
  static constexpr const char* kFileName = "trusted-phones.json";

  // Opens the file in `dataDir`; a missing file is an empty store.
  static base::Result<std::shared_ptr<TrustStore>> Load(const std::string& dataDir);

  bool IsTrusted(const std::string& deviceID) const;
  // Adds or replaces the phone's entry in memory; Save writes it. A phone
  // without a device ID cannot be recognised again and is not kept.
  void Put(TrustedPhone phone);
  // Removes the phone in memory; false when it was not trusted.
  bool Drop(const std::string& deviceID);
  // Writes the current list. Saves run one at a time, each writing the list
  // as it is when it starts, so the file ends up with the latest one. On a
  // failure the memory keeps the change for this run.
  base::Result<void> Save();
  // Put and Save; Drop and Save.
  base::Result<void> Add(TrustedPhone phone);
  base::Result<bool> Remove(const std::string& deviceID);
  std::vector<TrustedPhone> List() const;

  const std::string& Path() const { return path_; }

 private:
  explicit TrustStore(std::string path) : path_(std::move(path)) {}
  const std::string path_;
  std::mutex saveMu_;
  mutable std::mutex mu_;
  std::vector<TrustedPhone> phones_;
};

// A fresh pairing key: 128 random bits, base64url without padding.
std::string NewPairingKey();
// What the trust file keeps of a key: the first 16 hex digits of its SHA-256.
std::string pairingKeyID(const std::string& key);
// Compares a presented key with the current one in constant time; an empty
// key never matches.
bool pairingKeyMatches(const std::string& presented, const std::string& current);

}  // namespace zv::transport
