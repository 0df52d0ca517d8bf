/*
 * Encodes A queries and decodes their answers, working on byte spans alone. The bytes from
 * BuildAQuery also serve as the reference for ParseAResponse, which matches ID and question
 * against them and then walks the answer records, using skipName to get past each owner name.
 * Lengths taken from the message are compared with the bytes left before the offset moves.
 */
#include "netutil/dnsmsg.h"

#include <algorithm>
#include <cctype>

#include "base/bigendian.h"

namespace zv::netutil {

namespace ip = boost::asio::ip;

namespace {

constexpr std::size_t kHeader = 12;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kClassIN = 1;

// Skips a possibly compressed name starting at `off`; the offset after it,
// or none when it runs past the end.
std::optional<std::size_t> skipName(std::span<const std::uint8_t> msg, std::size_t off) {
  // Since off < msg.size() holds inside the loop, the subtractions below cannot wrap. For 4 's'
  // 't' 'u' 'n' 0 at offset 0, off moves to 5, finds the zero and returns 6.
  while (off < msg.size()) {
    const std::uint8_t len = msg[off];
    if ((len & 0xC0) == 0xC0) {
      // A pointer ends the name here; where it points is never followed.
      if (msg.size() - off < 2) return std::nullopt;
      return off + 2;
    }
    // Only top bits 00 mark a plain label, so from here len is at most 63.
    if ((len & 0xC0) != 0) return std::nullopt;
    if (len == 0) return off + 1;
    if (msg.size() - off - 1 < len) return std::nullopt;
    off += 1 + len;
  }
  return std::nullopt;
}

// Folds case because a server may echo the name in another case. Length bytes are at most 63,
// below 'A' (65), so folding does not blur them.
bool equalFold(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](std::uint8_t x, std::uint8_t y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

std::optional<std::vector<std::uint8_t>> BuildAQuery(std::uint16_t id, std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return std::nullopt;
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF),
                                0x01, 0x00,  // recursion desired
                                0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  // The <= matters: "a.." loses one dot, leaving start equal to the size after "a", and this last
  // pass rejects the empty label.
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    const std::size_t len = dot - start;
    if (len == 0 || len > 63) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), host.begin() + start, host.begin() + dot);
    start = dot + 1;
  }
  out.insert(out.end(), {0, 0, kTypeA, 0, kClassIN});
  return out;
}

std::optional<DNSAnswer> ParseAResponse(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> query) {
  if (msg.size() < kHeader || query.size() < kHeader) return std::nullopt;
  if (msg[0] != query[0] || msg[1] != query[1]) return std::nullopt;
  if ((msg[2] & 0x80) == 0) return std::nullopt;  // not a response
  // Exactly one question is required because the answer section is located by the length of our
  // own question.
  if (base::LoadBE16(msg.data() + 4) != 1) return std::nullopt;

  // The question must be ours, so a stray answer to another name sharing the
  // ID is not taken for this one.
  const auto question = query.subspan(kHeader);
  if (msg.size() - kHeader < question.size() || !equalFold(msg.subspan(kHeader, question.size()), question)) {
    return std::nullopt;
  }

  DNSAnswer ans;
  ans.truncated = (msg[2] & 0x02) != 0;
  ans.rcode = msg[3] & 0x0F;
  std::size_t off = kHeader + question.size();
  const std::uint16_t ancount = base::LoadBE16(msg.data() + 6);
  // ancount is only the message's claim. When the bytes run out first, the walk stops and keeps
  // the addresses read so far.
  for (std::uint16_t i = 0; i < ancount; ++i) {
    auto after = skipName(msg, off);
    // Ten fixed bytes follow the name: type 2, class 2, TTL 4 and data length 2.
    if (!after || msg.size() - *after < 10) break;
    off = *after;
    const std::uint16_t type = base::LoadBE16(msg.data() + off);
    const std::uint16_t cls = base::LoadBE16(msg.data() + off + 2);
    const std::size_t rdlen = base::LoadBE16(msg.data() + off + 8);
    off += 10;
    if (msg.size() - off < rdlen) break;
    // The owner name is not compared, so A records listed under a CNAME's target are collected
    // too.
    if (type == kTypeA && cls == kClassIN && rdlen == 4) {
      const std::uint8_t* p = msg.data() + off;
      ans.addrs.emplace_back(ip::address_v4::bytes_type{p[0], p[1], p[2], p[3]});
    }
    off += rdlen;
  }
  return ans;
}

}  // namespace zv::netutil
