// The launcher: brings the installed helper up when the design-tool panels
// cannot reach it, and says what happened in one dialog. No window, no
// options; it always exits with status 0, whatever happened.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "dialog.h"
#include "lifecycle/start.h"

namespace {

using namespace std::chrono_literals;

// The waits as shipped. Only the test build (launcher_testwaits) lets the
// environment shorten them; anything but a positive number of milliseconds
// keeps the program's own value.
std::chrono::milliseconds testWait([[maybe_unused]] const char* name, std::chrono::milliseconds fallback) {
#ifdef ZV_LAUNCHER_TEST_WAITS
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long long ms = std::strtoll(v, &end, 10);
  if (*end != '\0' || ms <= 0 || ms > 3'600'000) return fallback;
  return std::chrono::milliseconds(ms);
#else
  return fallback;
#endif
}

}  // namespace

int main() {
  // A closed standard output must not end the launcher before its dialog.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    zv::lifecycle::StartTiming timing;
    timing.Probe = testWait("ZV_LAUNCHER_TEST_PROBE_MS", timing.Probe);
    timing.Check = testWait("ZV_LAUNCHER_TEST_CHECK_MS", timing.Check);
    timing.Pause = testWait("ZV_LAUNCHER_TEST_PAUSE_MS", timing.Pause);
    const auto limit = testWait("ZV_LAUNCHER_TEST_LIMIT_MS", 12s);

    const auto report = zv::lifecycle::StartInstalledHelper(limit, timing);
    zv::launcher::alert(zv::launcher::dialogFor(report));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "launcher: %s\n", e.what());
  } catch (...) {
    std::fputs("launcher: unexpected failure\n", stderr);
  }
  return 0;
}
