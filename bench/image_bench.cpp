// The image pipeline's costs, measured side by side on the same inputs in
// one run, followed by the ratios its speed targets are stated in:
//
//   Decide with one changed tile  <= 1.3 x decoding the 4K PNG alone
//   Decide with no change         <= 1.2 x decoding the 4K PNG alone
//   EncodePixmap of raw 4K pixels <= 1.1 x the bare TurboJPEG encode
//
// and the peak heap that one Decide holds, against the decoded image size.
// Run: bench/image_bench [--benchmark_min_time=...]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "artboards.h"
#include "sync/delta.h"
#include "sync/encoder.h"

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

ImagePtr imageOf(const std::string& id, const bench::RawImage& raw, bool png) {
  auto bytes = png ? sync::encodePNG(raw.rgba.data(), raw.w, raw.h, static_cast<std::size_t>(raw.w) * 4)
                   : sync::encodeJPEG(raw.rgba.data(), raw.w, raw.h, static_cast<std::size_t>(raw.w) * 4, 90);
  if (!bytes) {
    std::fprintf(stderr, "cannot encode input: %s\n", bytes.error().Text().c_str());
    std::exit(1);
  }
  auto res = sync::EncodePixmap(id, png ? "png" : "jpeg", raw.w, raw.h, base::SharedBytes(std::move(*bytes)));
  return *res;
}

// One input: an image and the same image with one tile changed.
struct Input {
  ImagePtr image;
  ImagePtr changed;
};

struct Inputs {
  bench::RawImage desktop = bench::DesktopArtboard();
  bench::RawImage phone = bench::PhoneArtboard();
  std::map<std::string, Input> sets;

  Inputs() {
    auto desktopChanged = bench::WithChangedTile(desktop, 17, 11);  // inside the photo
    auto phoneChanged = bench::WithChangedTile(phone, 4, 9);
    sets["4K PNG"] = {imageOf("desk", desktop, true), imageOf("desk", desktopChanged, true)};
    sets["4K JPEG"] = {imageOf("desk", desktop, false), imageOf("desk", desktopChanged, false)};
    sets["phone PNG"] = {imageOf("phone", phone, true), imageOf("phone", phoneChanged, true)};
    sets["phone JPEG"] = {imageOf("phone", phone, false), imageOf("phone", phoneChanged, false)};
  }
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

void Decode(benchmark::State& state, std::string set) {
  const Input& in = inputs().sets.at(set);
  for (auto _ : state) benchmark::DoNotOptimize(sync::decodeImage(*in.image));
}

// The row-by-row decode that Decide uses for PNGs, with nothing done per row.
void DecodeRows(benchmark::State& state, std::string set) {
  const Input& in = inputs().sets.at(set);
  for (auto _ : state) {
    benchmark::DoNotOptimize(sync::decodePNG(in.image->Bytes.span(), [](const sync::Pixmap&, int) {}));
  }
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

void DecideOneTile(benchmark::State& state, std::string set) {
  const Input& in = inputs().sets.at(set);
  sync::DeltaEncoder enc;
  enc.Decide(in.image);
  bool flip = false;
  std::size_t frame = 0;
  for (auto _ : state) {
    flip = !flip;
    auto d = enc.Decide(flip ? in.changed : in.image);
    if (d.Delta.empty()) state.SkipWithError("expected a delta");
    frame = d.Delta.size();
  }
  state.counters["delta_bytes"] = static_cast<double>(frame);
}

void Keyframe(benchmark::State& state, std::string set) {
  const Input& in = inputs().sets.at(set);
  for (auto _ : state) benchmark::DoNotOptimize(sync::EncodeKeyframe(in.image));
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
  auto n = rep.cpu.find(num), d = rep.cpu.find(den);
  if (n == rep.cpu.end() || d == rep.cpu.end() || d->second <= 0) return;
  double ratio = n->second / d->second;
  double wall = rep.real.at(num) / rep.real.at(den);
  std::printf("%-52s %8.2f / %8.2f ms cpu = %5.2f  (wall %5.2f)", what.c_str(), n->second, d->second, ratio, wall);
  if (target > 0) std::printf("   (target <= %.1f: %s)", target, ratio <= target ? "met" : "MISSED");
  std::printf("\n");
}

double threadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The target ratios once more, measured in rounds that run every operation
// back to back, so that load from other work on the machine falls on
// numerator and denominator alike; the best round of each is kept.
void printInterleaved(int rounds) {
  const Input& png = inputs().sets.at("4K PNG");
  const bench::RawImage& raw = inputs().desktop;
  base::SharedBytes rawBytes(std::vector<std::uint8_t>(raw.rgba));
  sync::DeltaEncoder same, alternating;
  same.Decide(png.image);
  alternating.Decide(png.image);
  tjhandle tj = tjInitCompress();
  double decode = 1e18, unchanged = 1e18, oneTile = 1e18, pixmap = 1e18, bare = 1e18;
  auto best = [](double& slot, double start) { slot = std::min(slot, threadCPUms() - start); };
  for (int i = 0; i < rounds; ++i) {
    double t = threadCPUms();
    benchmark::DoNotOptimize(sync::decodeImage(*png.image));
    best(decode, t);
    t = threadCPUms();
    benchmark::DoNotOptimize(same.Decide(png.image));
    best(unchanged, t);
    t = threadCPUms();
    benchmark::DoNotOptimize(alternating.Decide(i % 2 == 0 ? png.changed : png.image));
    best(oneTile, t);
    t = threadCPUms();
    benchmark::DoNotOptimize(sync::EncodePixmap("A1", "rgba8", raw.w, raw.h, rawBytes));
    best(pixmap, t);
    t = threadCPUms();
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    tjCompress2(tj, raw.rgba.data(), raw.w, raw.w * 4, raw.h, TJPF_RGBA, &buf, &len, TJSAMP_420, 85, 0);
    tjFree(buf);
    best(bare, t);
  }
  tjDestroy(tj);
  auto line = [](const char* what, double n, double d, double target) {
    std::printf("%-52s %8.2f / %8.2f ms cpu = %5.2f   (target <= %.1f: %s)\n", what, n, d, n / d, target,
                n / d <= target ? "met" : "MISSED");
  };
  std::printf("\nInterleaved rounds (%d, best of each, thread CPU time):\n", rounds);
  line("4K PNG: Decide one tile / decode", oneTile, decode, 1.3);
  line("4K PNG: Decide unchanged / decode", unchanged, decode, 1.2);
  line("4K raw: EncodePixmap / bare TurboJPEG", pixmap, bare, 1.1);
}

void printPeakDecide() {
  const Input& in = inputs().sets.at("4K PNG");
  sync::DeltaEncoder enc;
  enc.Decide(in.image);
  std::size_t decoded = static_cast<std::size_t>(in.image->Width) * static_cast<std::size_t>(in.image->Height) * 4;
  for (const ImagePtr& img : {in.changed, in.image}) {
    std::size_t base = liveBytes.load();
    peakBytes.store(base);
    auto d = enc.Decide(img);
    std::printf("peak heap held by one Decide (one changed tile): %.1f MB; decoded image %.1f MB\n",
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
  for (std::string set : {"4K PNG", "4K JPEG", "phone PNG", "phone JPEG"}) {
    benchmark::RegisterBenchmark((set + "/decode").c_str(), Decode, set)->Unit(benchmark::kMillisecond)->UseRealTime();
    if (set.ends_with("PNG")) {
      benchmark::RegisterBenchmark((set + "/decode rows").c_str(), DecodeRows, set)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark((set + "/hash").c_str(), Hash, set)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((set + "/Decide unchanged").c_str(), DecideUnchanged, set)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((set + "/Decide one tile").c_str(), DecideOneTile, set)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((set + "/EncodeKeyframe").c_str(), Keyframe, set)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (std::string which : {"4K", "phone"}) {
    benchmark::RegisterBenchmark((which + " raw/EncodePixmap rgba8").c_str(), EncodePixmapRaw, which)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((which + " raw/bare TurboJPEG").c_str(), TurboJPEGBare, which)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);

  std::printf("\nRatios (same inputs, this run; best repetition):\n");
  printRatio(rep, "4K PNG: Decide one tile / decode", "4K PNG/Decide one tile/real_time", "4K PNG/decode/real_time", 1.3);
  printRatio(rep, "4K PNG: Decide unchanged / decode", "4K PNG/Decide unchanged/real_time", "4K PNG/decode/real_time", 1.2);
  printRatio(rep, "4K PNG: hash / decode", "4K PNG/hash/real_time", "4K PNG/decode/real_time", 0);
  printRatio(rep, "4K PNG: row-by-row decode / decode", "4K PNG/decode rows/real_time", "4K PNG/decode/real_time", 0);
  printRatio(rep, "4K PNG: Decide one tile / row-by-row decode", "4K PNG/Decide one tile/real_time",
             "4K PNG/decode rows/real_time", 0);
  printRatio(rep, "4K PNG: Decide unchanged / row-by-row decode", "4K PNG/Decide unchanged/real_time",
             "4K PNG/decode rows/real_time", 0);
  printRatio(rep, "4K raw: EncodePixmap / bare TurboJPEG", "4K raw/EncodePixmap rgba8/real_time",
             "4K raw/bare TurboJPEG/real_time", 1.1);
  for (std::string set : {"4K JPEG", "phone PNG", "phone JPEG"}) {
    printRatio(rep, set + ": Decide one tile / decode", set + "/Decide one tile/real_time", set + "/decode/real_time", 0);
    printRatio(rep, set + ": Decide unchanged / decode", set + "/Decide unchanged/real_time", set + "/decode/real_time", 0);
  }
  printRatio(rep, "phone raw (transparent, PNG): EncodePixmap / bare TurboJPEG", "phone raw/EncodePixmap rgba8/real_time",
             "phone raw/bare TurboJPEG/real_time", 0);
  printInterleaved(8);
  printPeakDecide();
  benchmark::Shutdown();
  return 0;
}
