/*
 * Keeps dated copies of exported images on disk, one folder a day under `root`, and removes
 * folders past their retention. Save first decides in memory, under the mutex, whether the bytes
 * repeat the last ones for that tool and artboard or come too soon; only then does it touch the
 * disk, outside the lock. Cleanup relies on the YYYY-MM-DD names that dayFolderName gives and
 * leaves everything else in place. The helpers at the top decode UTF-8 and dates without throwing
 * on bad input.
 */
#include "history/store.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <xxhash.h>

#include "base/files.h"
#include "lifecycle/paths.h"

namespace zv::history {

namespace {

namespace fs = std::filesystem;
using std::chrono::days;

// Longer than any calendar the date arithmetic must cover; the settings
// value is never validated, so it is clamped before it becomes a duration.
constexpr std::int64_t kMaxRetentionDays = 10'000'000;

// Decodes the UTF-8 sequence at the start of `s`: its code point and length,
// or U+FFFD and 1 for an invalid byte.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s) {
  // Reads s[0] unchecked, so `s` must not be empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  // C0 and C1 are left out because they could only start an overlong form of an ASCII character.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  // A sequence cut off by the end of the text counts as one bad byte, and decoding resumes at the
  // byte after it.
  if (s.size() < len) return {0xFFFD, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects values written with more bytes than they need, values above the Unicode range, and
  // surrogates, which are not valid in UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {0xFFFD, 1};
  }
  return {cp, len};
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code points of `s` with white space trimmed from both ends.
std::vector<char32_t> trimmedRunes(std::string_view s) {
  std::vector<char32_t> runes;
  while (!s.empty()) {
    auto [cp, len] = decodeRune(s);
    runes.push_back(cp);
    s.remove_prefix(len);
  }
  // Trimming works on code points because some spaces take several bytes: U+00A0 is C2 A0. Text
  // made only of spaces gives an empty result.
  std::size_t b = 0, e = runes.size();
  while (b < e && isUnicodeSpace(runes[b])) ++b;
  while (e > b && isUnicodeSpace(runes[e - 1])) --e;
  return {runes.begin() + static_cast<std::ptrdiff_t>(b), runes.begin() + static_cast<std::ptrdiff_t>(e)};
}

// A folder name that reads as a real date "YYYY-MM-DD", as midnight UTC.
std::optional<std::chrono::sys_days> parseDay(std::string_view name) {
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      // Digits only, so a sign or a space inside a field fails, which std::stoi would have
      // accepted.
      if (name[i] < '0' || name[i] > '9') return std::nullopt;
      v = v * 10 + (name[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                                  std::chrono::day{static_cast<unsigned>(*d)}};
  // Rejects dates that do not exist, such as 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

}  // namespace

std::shared_ptr<Store> Store::New(const std::string& dataDir, const logging::Logger& log, const base::Clock* clock) {
  return std::shared_ptr<Store>(new Store(lifecycle::Join(dataDir, "history"), log.WithComponent("history"), clock));
}

// Returns true when a file was written and false without an error when the image was skipped: an
// empty argument, unchanged bytes, or too soon after the last save.
base::Result<bool> Store::Save(std::string_view tool, std::string_view artboardID, std::string_view artboardName,
                               std::string_view format, std::string_view bytes) {
  if (tool.empty() || artboardID.empty() || bytes.empty()) return false;
  std::string key = fmt::format("{}|{}", tool, artboardID);
  // The hash only ever meets the previous one of the same key in memory, so
  // it is XXH3: FNV-1a costs about 1.1 ns a byte, several milliseconds of a
  // 4K PNG, taken from the cores that are decoding the same image for phones.
  const std::uint64_t hash = XXH3_64bits(bytes.data(), bytes.size());
  const base::TimePoint t = now->Now();  // names the file and its day folder
  // The interval is measured on the monotonic clock, so setting the system time neither blocks nor
  // hurries saves.
  const base::MonoTime at = now->Monotonic();
  {
    std::lock_guard l(mu);
    // A repeat returns before lastSave is touched, so sending the same image again does not put
    // off the next changed one.
    if (auto h = lastHash.find(key); h != lastHash.end() && h->second == hash) return false;
    if (auto s = lastSave.find(key); s != lastSave.end() && at - s->second < kMinSaveInterval) return false;
    // Noted in the same locked section as the checks, so of two threads saving the same image at
    // once only one goes on to write.
    lastHash[key] = hash;
    lastSave[std::move(key)] = at;
  }

  const std::string dir = lifecycle::Join(root, dayFolderName(t));
  // 0700 here and 0600 for the file keep the images readable by their owner only.
  if (auto r = base::MakeDirs(dir, 0700); !r) return base::Fail(base::Wrapf(r.error(), "history mkdir"));
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // Tool "Draw" and artboard "Home Page" at 1700000000 in PNG give draw_home-page_1700000000.png.
  // Both names are sanitized, so neither can add a path separator.
  const std::string name = fmt::format("{}_{}_{}.{}", sanitize(tool),
                                       sanitize(artboardName.empty() ? artboardID : artboardName), secs,
                                       extensionFor(format));
  if (auto r = base::WriteFileAtomic(lifecycle::Join(dir, name), bytes, "history", 0600); !r) {
    // The wrapper's own text is replaced by a history prefix; an error without a cause is used as
    // it is.
    const base::Error cause = r.error().Cause().value_or(r.error());
    if (r.error().Text().starts_with("rename ")) return base::Fail(base::Wrapf(cause, "history rename"));
    return base::Fail(base::Wrapf(cause, "history write"));
  }
  return true;
}

std::pair<int, std::optional<base::Error>> Store::Cleanup(std::int64_t retentionDays) {
  // Zero or less turns the purge off instead of removing everything.
  if (retentionDays <= 0) return {0, std::nullopt};
  retentionDays = std::min(retentionDays, kMaxRetentionDays);
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    // No folder yet means nothing was saved, which is not an error.
    if (ec == std::errc::no_such_file_or_directory) return {0, std::nullopt};
    return {0, base::Wrapf(base::Error::FromCode(ec), "history readdir")};
  }
  // With today 2024-03-10 and 7 days the cutoff is 2024-03-03: the folder of 03-02 goes, that of
  // 03-03 stays.
  const auto cutoff = std::chrono::floor<days>(now->Now()) - days(retentionDays);
  int removed = 0;
  std::optional<base::Error> first;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A symbolic link is not a day folder, whatever it points to.
    std::error_code sec;
    if (!fs::is_directory(it->symlink_status(sec)) || sec) continue;
    auto day = parseDay(it->path().filename().string());
    // A name that is not a date belongs to something else and is left alone.
    if (!day || *day >= cutoff) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
    if (rec) {
      // Only the first failure is reported. The loop goes on, so one stubborn folder does not keep
      // the others from being removed.
      if (!first) first = base::Wrapf(base::Error::FromCode(rec), "history remove {}", it->path().filename().string());
      continue;
    }
    ++removed;
  }
  // A failed increment ends the loop, so its error is picked up here, unless a removal failed
  // earlier.
  if (ec && !first) first = base::Wrapf(base::Error::FromCode(ec), "history readdir");
  if (removed > 0) log.Info("purged old history", {{"dirs", removed}, {"retentionDays", retentionDays}});
  return {removed, first};
}

// Gives one ASCII character for each code point, so " Café 1 " becomes "caf--1". An empty or blank
// name becomes "x", which keeps the file name's parts from being empty.
std::string sanitize(std::string_view s) {
  std::vector<char32_t> runes = trimmedRunes(s);
  if (runes.empty()) return "x";
  std::string out;
  for (char32_t c : runes) {
    // Output is one byte per character, so the limit of 64 cannot split one.
    if (out.size() == 64) break;
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += keep ? static_cast<char>(c) : '-';
  }
  return out;
}

// The comparison ignores ASCII case, and an unknown format is still saved, as .bin.
std::string extensionFor(std::string_view format) {
  std::string f(format);
  for (char& c : f) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (f == "png") return "png";
  if (f == "jpg" || f == "jpeg") return "jpg";
  if (f == "webp") return "webp";
  return "bin";
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char b : bytes) {
    // FNV-1a mixes the byte in before multiplying; swapping the two steps would give plain FNV-1.
    // Empty input returns the starting value.
    h ^= b;
    h *= 1099511628211ULL;
  }
  return h;
}

std::string dayFolderName(base::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // The day is the user's local one. localtime_r fills this local struct, where localtime would
  // share a static one between threads.
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024-03. The zero padding is
  // what parseDay expects.
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace zv::history
