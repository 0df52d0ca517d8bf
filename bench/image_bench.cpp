// The image pipeline's costs, measured side by side on the same inputs in
// one run, followed by the ratios its speed targets are stated in, all
// against libspng's decode of the same PNG (or a bare TurboJPEG encode):
//
//   our PNG decode                          <= 0.3  x libspng's decode
//   Decide with one changed tile            <= 0.35 x libspng's decode
//     (the 4K design PNG, an adaptive-filter RGBA 4K PNG, a 1080p PNG)
//   Decide of a raw 4K pixmap, one tile   <= 0.1  x libspng's decode of it as PNG
//   Decide of a JPEG with one changed 128-pixel block: one tile in the
//   delta ("tiles" counter), <= 1.2 x decoding that JPEG
//   EncodePixmap of a translucent phone-sized pixmap <= 3 x a bare
//   TurboJPEG encode of the same pixels, at <= 1.5 x libspng's PNG size
//
// and the peak heap that one Decide holds, against the decoded image size.
// The PNG inputs are written by libspng itself (as a plug-in's PNG library
// would), so they do not depend on our own writer.
// Run: bench/image_bench [--benchmark_min_time=...]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "artboards.h"
#include "sync/delta.h"
#include "sync/encoder.h"
#include "sync/pixelbuf.h"
#include "sync/pngwrite.h"

// Live and peak bytes of C++ heap allocations (the pipeline's own buffers:
// decoded images, tiles, frames), to check what Decide holds at once.
namespace {
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  std::size_t now = liveBytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (!p) return;
  liveBytes.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

using namespace zv;
using sync::ImagePtr;

ImagePtr imageFrom(const std::string& id, const char* format, int w, int h, std::vector<std::uint8_t> bytes) {
  auto res = sync::EncodePixmap(id, format, w, h, base::SharedBytes(std::move(bytes)));
  if (!res) {
    std::fprintf(stderr, "cannot make input: %s\n", res.error().Text().c_str());
    std::exit(1);
  }
  return *res;
}

ImagePtr pngOf(const std::string& id, const bench::RawImage& raw, bool rgb, bool no_filter) {
  return imageFrom(id, "png", raw.w, raw.h, bench::ReferencePNG(raw, rgb, no_filter));
}

ImagePtr jpegOf(const std::string& id, const bench::RawImage& raw) {
  auto bytes = sync::encodeJPEG(raw.rgba.data(), raw.w, raw.h, static_cast<std::size_t>(raw.w) * 4, 90);
  if (!bytes) {
    std::fprintf(stderr, "cannot encode input: %s\n", bytes.error().Text().c_str());
    std::exit(1);
  }
  return imageFrom(id, "jpeg", raw.w, raw.h, std::move(*bytes));
}

// An "rgba8" pixmap as a plug-in sends it.
ImagePtr rawOf(const std::string& id, const bench::RawImage& raw) {
  return imageFrom(id, "rgba8", raw.w, raw.h, raw.rgba);
}

// One input: an image and the same image with one tile changed.
struct Input {
  ImagePtr image;
  ImagePtr changed;
};

struct Inputs {
  bench::RawImage desktop = bench::DesktopArtboard();
  bench::RawImage hd = bench::HDArtboard();
  bench::RawImage phone = bench::PhoneArtboard();
  std::map<std::string, Input> sets;

  Inputs() {
    auto desktopChanged = bench::WithChangedTile(desktop, 17, 11);  // inside the photo
    auto hdChanged = bench::WithChangedTile(hd, 5, 4);
    auto phoneChanged = bench::WithChangedTile(phone, 4, 9);
    sets["4K PNG"] = {pngOf("desk", desktop, true, true), pngOf("desk", desktopChanged, true, true)};
    sets["4K RGBA PNG"] = {pngOf("desk", desktop, false, false), pngOf("desk", desktopChanged, false, false)};
    sets["1080p PNG"] = {pngOf("hd", hd, false, false), pngOf("hd", hdChanged, false, false)};
    sets["phone PNG"] = {pngOf("phone", phone, false, false), pngOf("phone", phoneChanged, false, false)};
    sets["4K raw"] = {rawOf("desk", desktop), rawOf("desk", desktopChanged)};
    sets["4K JPEG"] = {jpegOf("desk", desktop), jpegOf("desk", desktopChanged)};
    sets["phone JPEG"] = {jpegOf("phone", phone), jpegOf("phone", phoneChanged)};
  }
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

const std::vector<std::string> kPNGSets = {"4K PNG", "4K RGBA PNG", "1080p PNG", "phone PNG"};

void Decode(benchmark::State& state, std::string set) {
  const Input& in = inputs().sets.at(set);
  for (auto _ : state) benchmark::DoNotOptimize(sync::decodeImage(*in.image));
}

void DecodeLibspng(benchmark::State& state, std::string set) {
  const Input& in = inputs().sets.at(set);
  for (auto _ : state) benchmark::DoNotOptimize(sync::decodePNGWith(in.image->Bytes.span(), sync::RowSink{}, false));
}

void Hash(benchmark::State& state, std::string set) {
  auto pm = sync::decodeImage(*inputs().sets.at(set).image);
  for (auto _ : state) benchmark::DoNotOptimize(sync::hashTiles(*pm));
}

void DecideUnchanged(benchmark::State& state, std::string set) {
  const Input& in = inputs().sets.at(set);
  sync::DeltaEncoder enc;
  enc.Decide(in.image);
  for (auto _ : state) {
    auto d = enc.Decide(in.image);
    if (!d.Unchanged) state.SkipWithError("expected no change");
  }
}

// The number of tiles in a delta frame (its metadata's tileCount).
int tileCount(const base::SharedBytes& frame) {
  std::string_view meta = frame.view().substr(4, static_cast<std::size_t>(frame.data()[2] << 8 | frame.data()[3]));
  auto at = meta.find("\"tileCount\":");
  return at == std::string_view::npos ? -1 : std::atoi(std::string(meta.substr(at + 12)).c_str());
}

void DecideOneTile(benchmark::State& state, std::string set) {
  const Input& in = inputs().sets.at(set);
  sync::DeltaEncoder enc;
  enc.Decide(in.image);
  bool flip = false;
  std::size_t frame = 0;
  int tiles = 0;
  for (auto _ : state) {
    flip = !flip;
    auto d = enc.Decide(flip ? in.changed : in.image);
    if (d.Delta.empty()) {
      state.SkipWithError("expected a delta");
      break;
    }
    frame = d.Delta.size();
    tiles = tileCount(d.Delta);
  }
  state.counters["delta_bytes"] = static_cast<double>(frame);
  state.counters["tiles"] = tiles;
}

void EncodePixmapRaw(benchmark::State& state, std::string which) {
  const bench::RawImage& raw = which == "4K" ? inputs().desktop : inputs().phone;
  base::SharedBytes bytes(std::vector<std::uint8_t>(raw.rgba));
  for (auto _ : state) {
    auto img = sync::EncodePixmap("A1", "rgba8", raw.w, raw.h, bytes);
    if (!img) state.SkipWithError("encode failed");
  }
}

void TurboJPEGBare(benchmark::State& state, std::string which) {
  const bench::RawImage& raw = which == "4K" ? inputs().desktop : inputs().phone;
  tjhandle h = tjInitCompress();
  for (auto _ : state) {
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    if (tjCompress2(h, raw.rgba.data(), raw.w, raw.w * 4, raw.h, TJPF_RGBA, &buf, &len, TJSAMP_420, 85, 0) != 0) {
      state.SkipWithError("tjCompress2 failed");
    }
    tjFree(buf);
  }
  tjDestroy(h);
}

// Collects each benchmark's best repetition (ms) for the ratio table. The
// best of several repetitions, in thread CPU time, is the figure least
// disturbed by other work on a shared machine; wall time is shown beside it.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      keepMin(cpu, r.benchmark_name(), r.GetAdjustedCPUTime());
      keepMin(real, r.benchmark_name(), r.GetAdjustedRealTime());
    }
  }
  std::map<std::string, double> cpu, real;

 private:
  static void keepMin(std::map<std::string, double>& m, const std::string& k, double v) {
    auto [it, fresh] = m.emplace(k, v);
    if (!fresh && v < it->second) it->second = v;
  }
};

void printRatio(const RatioReporter& rep, const std::string& what, const std::string& num, const std::string& den,
                double target) {
  auto n = rep.cpu.find(num + "/real_time"), d = rep.cpu.find(den + "/real_time");
  if (n == rep.cpu.end() || d == rep.cpu.end() || d->second <= 0) return;
  double ratio = n->second / d->second;
  double wall = rep.real.at(num + "/real_time") / rep.real.at(den + "/real_time");
  std::printf("%-58s %8.2f / %8.2f ms cpu = %5.2f  (wall %5.2f)", what.c_str(), n->second, d->second, ratio, wall);
  if (target > 0) std::printf("   (goal <= %.2f: %s)", target, ratio <= target ? "met" : "MISSED");
  std::printf("\n");
}

double threadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The goals once more, measured in rounds that run every operation back to
// back, so that load from other work on the machine falls on numerator and
// denominator alike; the best round of each is kept. Decide hashes on the
// compute pool as well as on its own thread, so its figures are wall time
// (thread CPU time would leave the pool's share out); both are shown.
void printInterleaved(int rounds) {
  std::printf("\nInterleaved rounds (%d, best of each; wall time, thread CPU time in brackets):\n", rounds);
  struct Best {
    double wall = 1e18, cpu = 1e18;
  };
  auto line = [](const std::string& what, const Best& n, const Best& d, double target) {
    double r = n.wall / d.wall;
    std::printf("%-58s %8.2f / %8.2f ms = %5.2f  [cpu %5.2f]   (goal <= %.2f: %s)\n", what.c_str(), n.wall, d.wall, r,
                n.cpu / d.cpu, target, r <= target ? "met" : "MISSED");
  };
  auto timed = [](Best& slot, auto fn) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = threadCPUms();
    fn();
    slot.cpu = std::min(slot.cpu, threadCPUms() - c0);
    slot.wall = std::min(slot.wall, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  };
  for (const char* set : {"4K PNG", "4K RGBA PNG", "1080p PNG"}) {
    const Input& png = inputs().sets.at(set);
    sync::DeltaEncoder alternating;
    alternating.Decide(png.image);
    Best spng, ours, oneTile;
    for (int i = 0; i < rounds; ++i) {
      timed(spng, [&] { benchmark::DoNotOptimize(sync::decodePNGWith(png.image->Bytes.span(), sync::RowSink{}, false)); });
      timed(ours, [&] { benchmark::DoNotOptimize(sync::decodeImage(*png.image)); });
      timed(oneTile, [&] { benchmark::DoNotOptimize(alternating.Decide(i % 2 == 0 ? png.changed : png.image)); });
    }
    line(std::string(set) + ": our decode / libspng decode", ours, spng, 0.3);
    line(std::string(set) + ": Decide one tile / libspng decode", oneTile, spng, 0.35);
  }
  {
    const Input& raw = inputs().sets.at("4K raw");
    const Input& png = inputs().sets.at("4K RGBA PNG");
    sync::DeltaEncoder alternating;
    alternating.Decide(raw.image);
    Best spng, oneTile;
    for (int i = 0; i < rounds; ++i) {
      timed(spng, [&] { benchmark::DoNotOptimize(sync::decodePNGWith(png.image->Bytes.span(), sync::RowSink{}, false)); });
      timed(oneTile, [&] { benchmark::DoNotOptimize(alternating.Decide(i % 2 == 0 ? raw.changed : raw.image)); });
    }
    line("4K raw pixmap: Decide one tile / libspng decode of its PNG", oneTile, spng, 0.1);
  }
  for (const char* set : {"4K JPEG", "phone JPEG"}) {
    const Input& jpeg = inputs().sets.at(set);
    sync::DeltaEncoder alternating;
    alternating.Decide(jpeg.image);
    Best decode, oneTile;
    for (int i = 0; i < rounds; ++i) {
      timed(decode, [&] { benchmark::DoNotOptimize(sync::decodeImage(*jpeg.image)); });
      timed(oneTile, [&] { benchmark::DoNotOptimize(alternating.Decide(i % 2 == 0 ? jpeg.changed : jpeg.image)); });
    }
    line(std::string(set) + ": Decide one tile (one 128-px block) / decode", oneTile, decode, 1.2);
  }
  {
    const bench::RawImage& raw = inputs().phone;
    base::SharedBytes bytes(std::vector<std::uint8_t>(raw.rgba));
    tjhandle tj = tjInitCompress();
    Best pixmap, bare;
    for (int i = 0; i < rounds; ++i) {
      timed(pixmap, [&] { benchmark::DoNotOptimize(sync::EncodePixmap("A1", "rgba8", raw.w, raw.h, bytes)); });
      timed(bare, [&] {
        unsigned char* buf = nullptr;
        unsigned long len = 0;
        tjCompress2(tj, raw.rgba.data(), raw.w, raw.w * 4, raw.h, TJPF_RGBA, &buf, &len, TJSAMP_420, 85, 0);
        tjFree(buf);
      });
    }
    tjDestroy(tj);
    line("phone raw (translucent): EncodePixmap / bare TurboJPEG", pixmap, bare, 3);
  }
}

// Size against time of our PNG writer at a few libdeflate levels, beside
// libspng's default encode (zlib level 6, every filter tried on every row)
// of the same pixels.
void printPNGLevels() {
  std::printf("\nPNG writer, size against time (best of 3, thread CPU):\n");
  auto timed = [](auto fn) {
    double best = 1e18;
    std::size_t size = 0;
    for (int i = 0; i < 3; ++i) {
      double t = threadCPUms();
      size = fn();
      best = std::min(best, threadCPUms() - t);
    }
    return std::pair{best, size};
  };
  for (const char* which : {"phone (translucent)", "4K desktop"}) {
    const bench::RawImage& raw = which[0] == 'p' ? inputs().phone : inputs().desktop;
    auto [spngMs, spngSize] = timed([&] { return bench::ReferencePNG(raw, false, false).size(); });
    std::printf("  %-20s %-15s:   %8.1f ms %9zu bytes\n", which, "libspng default", spngMs, spngSize);
    for (int level : {sync::kPNGLevelISAL, 1, 2, 4, 6, 9}) {
      auto [ms, size] = timed([&] {
        auto png = sync::writePNG(raw.rgba.data(), raw.w, raw.h, static_cast<std::size_t>(raw.w) * 4, level);
        return png ? png->size() : 0;
      });
      std::string name = level == sync::kPNGLevelISAL ? "ISA-L level 1" : "libdeflate " + std::to_string(level);
      std::printf("  %-20s %-14s%s:   %8.1f ms %9zu bytes  (time %.2fx, size %.2fx libspng)\n", which, name.c_str(),
                  level == sync::kPNGLevel ? "*" : " ", ms, size, ms / spngMs,
                  static_cast<double>(size) / static_cast<double>(spngSize));
    }
  }
  std::printf("  (* the level encodePNG uses; goal: size <= 1.5x libspng)\n");
}

void printPeakDecide() {
  const Input& in = inputs().sets.at("4K RGBA PNG");
  sync::DeltaEncoder enc;
  enc.Decide(in.image);
  std::size_t decoded = static_cast<std::size_t>(in.image->Width) * static_cast<std::size_t>(in.image->Height) * 4;
  for (const ImagePtr& img : {in.changed, in.image}) {
    // A buffer kept from an earlier decode would serve this one and hide
    // the decoded image from the count.
    sync::TrimSparePixelBuffers({});
    std::size_t base = liveBytes.load();
    peakBytes.store(base);
    auto d = enc.Decide(img);
    std::printf("peak heap held by one Decide (4K, one changed tile): %.1f MB; decoded image %.1f MB\n",
                static_cast<double>(peakBytes.load() - base) / 1e6, static_cast<double>(decoded) / 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Three repetitions unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=3";
  bool has_reps = false;
  for (int i = 1; i < argc; ++i) has_reps |= std::string(argv[i]).starts_with("--benchmark_repetitions");
  if (!has_reps) args.push_back(reps.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  inputs();  // built before any timing
  auto reg = [](const std::string& name, auto fn, const std::string& arg) {
    benchmark::RegisterBenchmark(name.c_str(), fn, arg)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  for (std::string set : {"4K PNG", "4K RGBA PNG", "1080p PNG", "phone PNG", "4K JPEG", "phone JPEG"}) {
    reg(set + "/decode", Decode, set);
    if (set.ends_with("PNG")) reg(set + "/decode libspng", DecodeLibspng, set);
    reg(set + "/hash", Hash, set);
    reg(set + "/Decide unchanged", DecideUnchanged, set);
    reg(set + "/Decide one tile", DecideOneTile, set);
  }
  reg("4K raw/Decide one tile", DecideOneTile, "4K raw");
  reg("4K raw/Decide unchanged", DecideUnchanged, "4K raw");
  for (std::string which : {"4K", "phone"}) {
    reg(which + " raw/EncodePixmap rgba8", EncodePixmapRaw, which);
    reg(which + " raw/bare TurboJPEG", TurboJPEGBare, which);
  }
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);

  std::printf("\nRatios (same inputs, this run; best repetition):\n");
  for (const std::string& set : kPNGSets) {
    bool goal = set != "phone PNG";
    printRatio(rep, set + ": our decode / libspng decode", set + "/decode", set + "/decode libspng", goal ? 0.3 : 0);
    printRatio(rep, set + ": Decide one tile / libspng decode", set + "/Decide one tile", set + "/decode libspng",
               goal ? 0.35 : 0);
    printRatio(rep, set + ": Decide unchanged / libspng decode", set + "/Decide unchanged", set + "/decode libspng", 0);
    printRatio(rep, set + ": hash / libspng decode", set + "/hash", set + "/decode libspng", 0);
  }
  printRatio(rep, "4K raw pixmap: Decide one tile / libspng decode of its PNG", "4K raw/Decide one tile",
             "4K RGBA PNG/decode libspng", 0.1);
  for (std::string set : {"4K JPEG", "phone JPEG"}) {
    printRatio(rep, set + ": Decide one tile (one 128-px block) / decode", set + "/Decide one tile", set + "/decode",
               1.2);
  }
  printRatio(rep, "4K raw (opaque, JPEG): EncodePixmap / bare TurboJPEG", "4K raw/EncodePixmap rgba8",
             "4K raw/bare TurboJPEG", 0);
  printRatio(rep, "phone raw (translucent, PNG): EncodePixmap / bare TurboJPEG", "phone raw/EncodePixmap rgba8",
             "phone raw/bare TurboJPEG", 3);
  printInterleaved(8);
  printPNGLevels();
  printPeakDecide();
  benchmark::Shutdown();
  return 0;
}
