// The cloud relay of one signaling connection: its session (the bank of
// upload grants, the newest image waiting to go, the phone's baseline) and
// the upload to a pre-signed storage URL.
//
// A session's fields are guarded by its own `mu`; the upload task is the
// only consumer of the bank and of `latest`, the read loop and the image
// hand-over are producers that wake it through the one-slot `kick`.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "sync/delta.h"
#include "sync/types.h"

namespace zv::discovery {

// Grants are asked for in batches of this size, and again when fewer than
// kGrantLowWater remain.
inline constexpr int kGrantBatch = 20;
inline constexpr std::size_t kGrantLowWater = 5;
// How much of a failed upload's answer is read for the log.
inline constexpr std::size_t kOSSErrorBodyMax = 512;

struct grantItem {
  std::int64_t Seq = 0;
  std::string Key;
  std::string PutURL;
  base::MonoTime expires{};
};

// The widest frame for a phone `appScreenWidth` points wide: twice the
// width held to 720..1600, or 2160 when the phone sent none.
std::int64_t relayMaxWidth(std::int64_t appScreenWidth);

// How long a grant may be used after it arrived: its lifetime (900 s when
// the service gave none) less a minute for clock skew and upload time.
std::chrono::nanoseconds grantUsableFor(std::int64_t expiresInSec);

struct relaySession {
  std::string id;
  std::string peerID;
  std::int64_t maxWidth = 0;
  std::unique_ptr<sync::DeltaEncoder> enc = sync::NewDeltaEncoder();
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  base::Signal kick;

  // Replaces `latest`, then wakes the upload task.
  void setLatest(sync::ImagePtr image);
  void setLatestIfEmpty(sync::ImagePtr image);
  sync::ImagePtr takeLatest();

  // Appends `grants` (oldest first), usable for `usableFor` from `now`.
  void addGrants(std::vector<grantItem> grants, std::chrono::nanoseconds usableFor, base::MonoTime now);
  // The oldest grant, whether there was one, and how many remain.
  std::tuple<grantItem, bool, std::size_t> takeGrant();
  // Drops every grant that is no longer usable at `now`; how many.
  std::size_t discardExpiredGrants(base::MonoTime now);
  std::size_t dropGrants();
  std::size_t grantCount();

  // Reads and clears `forceKeyframe`; when it was set, the baseline goes too.
  bool takeForceKeyframe();
  void forceKeyframeNext();
  // "keyframe", "delta", or "" when nothing changed.
  std::string frameKind(const sync::Decision& decision, const std::string& artboardID);
  void clearBaseline();
  void setBaseline(std::string artboardID);
  void wake() { kick.Notify(); }

  std::mutex mu;
  std::deque<grantItem> grants;
  sync::ImagePtr latest;
  bool forceKeyframe = false;
  std::string baselineArtboard;
};

// A failed upload. `Status` is the storage's answer when it gave one other
// than 200 (then `Err` reads "oss put status <code>: <body>"), 0 for a
// transport failure.
struct relayPutError {
  base::Error Err;
  int Status = 0;
};

// PUTs `bytes` to the pre-signed `url` (http or https, verified) through a
// process-wide keep-alive client; bounded by `ctx` alone. Only 200 is
// success; at most kOSSErrorBodyMax bytes of any other answer are read.
// With `requireTLS` (the signaling connection is wss) an http URL is refused:
// designs never leave in the clear over a service reached securely.
boost::asio::awaitable<std::expected<void, relayPutError>> relayPut(base::Context ctx, std::string url,
                                                                    base::SharedBytes bytes, bool requireTLS = false);

}  // namespace zv::discovery
