// ArtboardChurn measures how often the selected artboard changes on one
// connection and reports bursts of rapid switching (typically a plug-in and
// a phone selecting different artboards in turn). It only measures; the
// owner logs the report. Safe to call from several threads.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace zv::sync {

struct ChurnReport {
  int Switches = 0;    // notes in the window
  int Distinct = 0;    // different IDs among them
  int PingPong = 0;    // A-B-A returns
  double Window = 0;   // seconds from the oldest note in the window to now
  double Rate = 0;     // switches per second
};

class ArtboardChurn {
 public:
  static constexpr std::chrono::seconds kWindow{10};
  static constexpr std::size_t kMinSwitches = 12;
  static constexpr std::chrono::seconds kReportInterval{60};

  // `clock` must outlive the meter; the system clock when none is given.
  explicit ArtboardChurn(const base::Clock* clock = nullptr) : clock_(clock) {}

  // Notes a selection of `id`; returns a report when this note completes a
  // burst (at least 12 notes within 10 seconds) and no report was made in
  // the last 60 seconds.
  std::optional<ChurnReport> Note(const std::string& id);

 private:
  const base::Clock* clock_;
  std::mutex mu;
  std::vector<std::string> ids;
  // Monotonic readings: a wall-clock step must neither drop a burst nor
  // silence reports.
  std::vector<base::MonoTime> at;
  std::optional<base::MonoTime> lastReport;
};

}  // namespace zv::sync
