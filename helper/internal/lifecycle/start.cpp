/*
 * Brings the installed helper up and reports how that went. A loopback TCP connect is the sole
 * test of success: it is tried once up front, then repeatedly after the login service was
 * repaired, and again after a direct spawn if the service did not help. Each of the two waits gets
 * the full limit, so a failing start can take about twice that long. The port is looked up anew
 * for every connect, because a starting helper may record a different one.
 */
#include "lifecycle/start.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "lifecycle/autostart.h"
#include "lifecycle/port.h"
#include "lifecycle/start_platform.h"

namespace zv::lifecycle {

void StartReport::step(std::string_view label, const std::optional<base::Error>& err) {
  Steps.push_back(err ? fmt::format("{}: {}", label, err->Text()) : fmt::format("{}: ok", label));
}

std::string StartReport::Trace() const {
  std::string out;
  for (const auto& s : Steps) {
    if (!out.empty()) out += '\n';
    out += s;
  }
  return out;
}

std::string FormatDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  std::string sign;
  if (ms < 0) {
    sign = "-";
    ms = -ms;
  }
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  const long long h = ms / 3'600'000, m = ms / 60'000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string out = sign;
  if (h) out += fmt::format("{}h", h);
  if (h || m) out += fmt::format("{}m", m);
  out += std::to_string(s);
  if (frac) {
    // Padding to three digits keeps the place value before the trailing zeros go: 1050 ms gives
    // "050", then "05", so "1.05s", while 1500 ms gives "1.5s".
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

bool helperReachable(std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(pluginBusPortNow()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Worked out again on each round, so that a poll interrupted by a signal waits only for the
      // remaining time.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // A refused connect makes the socket writable too; only SO_ERROR tells it from an
        // established one.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      break;
    }
  }
  ::close(fd);
  return ok;
}

bool helperUpWithin(std::chrono::milliseconds limit, const StartTiming& timing) {
  const auto deadline = timing.Clock->Monotonic() + limit;
  for (;;) {
    if (helperReachable(timing.Check)) return true;
    // The clock is read after the check, so even a limit of zero gets one connect, and a helper
    // that answers during the last pause is still found.
    if (timing.Clock->Monotonic() > deadline) return false;
    if (timing.Sleep) {
      timing.Sleep(timing.Pause);
    } else {
      std::this_thread::sleep_for(timing.Pause);
    }
  }
}

StartReport StartInstalledHelper(std::chrono::milliseconds limit, const StartTiming& timing) {
  StartReport r;
  if (helperReachable(timing.Probe)) {
    r.Outcome = OutcomeAlreadyRunning;
    return r;
  }

  auto install = InstallPath();
  if (!install) {
    r.Err = install.error();
    return r;
  }
  // A directory in the program's place is as good as no program: it cannot
  // be run, and saying "missing" sends the user to reinstall.
  struct stat st {};
  int missing = 0;
  if (::stat(install->c_str(), &st) != 0) {
    missing = errno;
  } else if (S_ISDIR(st.st_mode)) {
    missing = EISDIR;
  }
  if (missing != 0) {
    r.Outcome = OutcomeHelperMissing;
    r.Err = base::Wrapf(base::Error::FromErrno(missing), "{}", *install);
    return r;
  }

  // A failed repair does not end the start; its steps are in the report and the direct spawn still
  // follows.
  const ServiceStart service = repairLoginService(r, *install);
  if (helperUpWithin(limit, timing)) {
    r.Outcome = OutcomeStarted;
    r.Mechanism = service.Mechanism;
    return r;
  }

  if (auto spawned = spawnDetached(*install); !spawned) {
    r.step("direct spawn", spawned.error());
    r.Err = spawned.error();
    return r;
  }
  r.step("direct spawn", std::nullopt);

  if (helperUpWithin(limit, timing)) {
    r.Mechanism = "direct";
    // A directly started helper counts as supervised only if the service manager accepted the
    // start and has the service registered for the next login. After a refusal the registration is
    // not even asked for.
    r.Outcome = !service.Accepted || !loginServiceRegistered() ? OutcomeStartedUnsupervised : OutcomeStarted;
    return r;
  }
  r.Err = base::Errorf("helper did not answer on 127.0.0.1:{} within {}", pluginBusPortNow(), FormatDuration(limit));
  return r;
}

}  // namespace zv::lifecycle
