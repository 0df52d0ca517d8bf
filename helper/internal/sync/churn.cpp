/*
 * Keeps recent selections and their times in two parallel lists, and sums them up in a report once
 * enough fall inside the window.
 */
#include "sync/churn.h"

#include <set>

namespace zv::sync {

std::optional<ChurnReport> ArtboardChurn::Note(const std::string& id) {
  std::lock_guard lock(mu);
  const base::MonoTime now = (clock_ ? clock_ : &base::SystemClock())->Monotonic();
  std::size_t stale = 0;
  while (stale < at.size() && at[stale] < now - kWindow) ++stale;
  // Both lists lose the same number of entries, so an index still pairs an ID with its time.
  ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(stale));
  at.erase(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(stale));
  ids.push_back(id);
  at.push_back(now);

  if (ids.size() < kMinSwitches) return std::nullopt;
  if (lastReport && now - *lastReport < kReportInterval) return std::nullopt;
  lastReport = now;

  ChurnReport r;
  r.Switches = static_cast<int>(ids.size());
  r.Distinct = static_cast<int>(std::set<std::string>(ids.begin(), ids.end()).size());
  // A, B, A, B counts two returns; A, A, A counts none.
  for (std::size_t j = 2; j < ids.size(); ++j) {
    if (ids[j] == ids[j - 2] && ids[j] != ids[j - 1]) ++r.PingPong;
  }
  r.Window = std::chrono::duration<double>(now - at.front()).count();
  r.Rate = r.Window > 0 ? r.Switches / r.Window : 0;
  return r;
}

}  // namespace zv::sync
