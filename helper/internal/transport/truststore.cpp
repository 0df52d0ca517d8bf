/*
 * Keeps the list of approved phones in memory and mirrors it to a JSON file. Load fills phones_
 * once; after that Put and Drop change memory under mu_, and Save writes a snapshot of it. Add and
 * Remove join the two steps. The pairing key helpers at the end share no state with the store.
 */
#include "transport/truststore.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/files.h"
#include "base/jsondoc.h"
#include "base/jsonfields.h"
#include "base/timefmt.h"

namespace json = boost::json;

namespace zv::transport {

namespace {

// All or nothing: one entry that fails to decode or has no deviceId rejects the whole list, and
// Load then sets the file aside.
std::optional<std::vector<TrustedPhone>> decodePhones(const std::string& text) {
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const json::value* list = doc.get_object().if_contains("phones");
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<TrustedPhone> out;
  for (const auto& v : list->get_array()) {
    TrustedPhone p;
    base::JSONFields f(v);
    f.str("deviceId", p.DeviceID);
    f.str("name", p.Name);
    f.str("via", p.Via);
    f.str("keyId", p.KeyID);
    f.str("approvedAt", p.ApprovedAt);
    if (!f.result() || p.DeviceID.empty()) return std::nullopt;
    out.push_back(std::move(p));
  }
  return out;
}

std::string encodePhones(const std::vector<TrustedPhone>& phones) {
  base::PrettyJSON w;
  w.BeginObject();
  w.Key("phones").BeginArray();
  for (const auto& p : phones) {
    w.BeginObject();
    w.Field("deviceId", p.DeviceID);
    w.Field("name", p.Name);
    w.Field("via", p.Via);
    w.Field("keyId", p.KeyID);
    w.Field("approvedAt", p.ApprovedAt);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Text();
}

}  // namespace

base::Result<std::shared_ptr<TrustStore>> TrustStore::Load(const std::string& dataDir) {
  std::shared_ptr<TrustStore> st(new TrustStore(dataDir + "/" + kFileName));
  auto content = base::ReadFile(st->path_);
  if (!content) {
    // Only a missing file counts as an empty store. Other read errors go to the caller and leave
    // the file where it is.
    if (content.error().Code() == std::errc::no_such_file_or_directory) return st;
    return base::Fail(base::Wrapf(content.error(), "read trusted phones"));
  }
  auto phones = decodePhones(*content);
  if (!phones) {
    // Kept for the user to look at, never read again; the phones simply ask
    // for approval once more.
    (void)std::rename(st->path_.c_str(), (st->path_ + ".bak").c_str());
    return st;
  }
  st->phones_ = std::move(*phones);
  return st;
}

bool TrustStore::IsTrusted(const std::string& deviceID) const {
  if (deviceID.empty()) return false;
  std::lock_guard lock(mu_);
  return std::any_of(phones_.begin(), phones_.end(), [&](const TrustedPhone& p) { return p.DeviceID == deviceID; });
}

void TrustStore::Put(TrustedPhone phone) {
  if (phone.DeviceID.empty()) return;
  // Filled in only when empty, so a caller can supply its own approval time.
  if (phone.ApprovedAt.empty()) phone.ApprovedAt = base::FormatRFC3339NanoUTC(std::chrono::system_clock::now());
  std::lock_guard lock(mu_);
  // Erase and append happen under one lock, so IsTrusted never sees a gap while an entry is
  // replaced. The replaced phone moves to the end of the list.
  std::erase_if(phones_, [&](const TrustedPhone& p) { return p.DeviceID == phone.DeviceID; });
  phones_.push_back(std::move(phone));
}

bool TrustStore::Drop(const std::string& deviceID) {
  std::lock_guard lock(mu_);
  return std::erase_if(phones_, [&](const TrustedPhone& p) { return p.DeviceID == deviceID; }) > 0;
}

base::Result<void> TrustStore::Save() {
  // Taken before the snapshot: a Save that waited here encodes the list afterwards, so it cannot
  // overwrite a newer file with an older list. mu_ is held only for the encoding, which keeps
  // IsTrusted from waiting on the disk.
  std::lock_guard save(saveMu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    text = encodePhones(phones_);
  }
  return base::WriteFileAtomic(path_, text, "trusted phones", 0600);
}

base::Result<void> TrustStore::Add(TrustedPhone phone) {
  Put(std::move(phone));
  return Save();
}

base::Result<bool> TrustStore::Remove(const std::string& deviceID) {
  // An unknown phone leaves the file untouched. An error below means the phone is gone from memory
  // but the file was not rewritten.
  if (!Drop(deviceID)) return false;
  if (auto r = Save(); !r) return base::Fail(r.error());
  return true;
}

std::vector<TrustedPhone> TrustStore::List() const {
  std::lock_guard lock(mu_);
  return phones_;
}

std::string NewPairingKey() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    // Old bits shift out at the top of acc, which does no harm: at most 12 low bits are still
    // needed.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // 16 bytes are 128 bits: 21 characters take 126, and the last 2 bits, shifted left by 4, make
  // the 22nd.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string pairingKeyID(const std::string& key) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
  std::string out;
  // Two digits per byte, so 0x0a gives "0a" and the ID is always 16 characters long.
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

bool pairingKeyMatches(const std::string& presented, const std::string& current) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree first.
  if (current.empty() || presented.size() != current.size()) return false;
  return CRYPTO_memcmp(presented.data(), current.data(), current.size()) == 0;
}

}  // namespace zv::transport
