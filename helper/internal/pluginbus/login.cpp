/*
 * Builds the HTML of the local sign-in and confirmation pages and reads back the form bodies they
 * post. A page is one shared head followed by its own body, and the page functions put their
 * arguments through htmlEscape on the way in. On the way back parseForm splits and decodes the
 * body, and formValue picks out a field. A nonce from newLoginNonce travels in a hidden field, so
 * the posted copy can be checked with constantTimeEquals. No state is kept between calls.
 */
#include "pluginbus/login.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

namespace zv::pluginbus {

namespace {

// Ends with the body element open, so a page built on it must append the closing tags itself. It
// is joined on as plain text and not passed to fmt::format, which would take the single braces of
// the CSS for replacement fields.
constexpr std::string_view kPageHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>Sign in — Zorvane</title>
<style>
:root { color-scheme: light dark; --bg: #f4f5f7; --card: #fff; --fg: #1d1f23; --muted: #6b7280; --line: #d1d5db; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #16181c; --card: #22252b; --fg: #e8eaed; --muted: #9aa0a6; --line: #3c4043; }
}
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
  background: var(--bg); color: var(--fg); font: 14px/1.4 -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; }
.card { width: 320px; background: var(--card); border-radius: 12px; padding: 28px;
  box-shadow: 0 4px 24px rgba(0,0,0,.12); box-sizing: border-box; }
.brand { display: flex; align-items: center; gap: 8px; font-weight: 600; font-size: 16px; }
.dot { width: 8px; height: 8px; border-radius: 50%; background: #22c55e; }
.sub { color: var(--muted); margin: 6px 0 18px; }
.err { background: rgba(220,38,38,.1); color: #dc2626; border: 1px solid rgba(220,38,38,.35);
  border-radius: 6px; padding: 8px 10px; margin-bottom: 14px; font-size: 13px; }
label { display: block; margin: 10px 0 4px; font-size: 13px; }
input[type=email], input[type=password] { width: 100%; box-sizing: border-box; padding: 8px 10px;
  border: 1px solid var(--line); border-radius: 6px; background: transparent; color: inherit; font: inherit; }
button { width: 100%; margin-top: 18px; padding: 9px; border: 0; border-radius: 6px; background: #2563eb;
  color: #fff; font: inherit; font-weight: 600; cursor: pointer; }
.links { display: flex; justify-content: space-between; margin-top: 16px; font-size: 13px; }
.links a { color: #2563eb; text-decoration: none; }
.done { text-align: center; }
.check { font-size: 48px; color: #22c55e; line-height: 1; }
</style>
</head>
<body>
)";

// The four {} slots are filled in order: error, nonce, website, website. Nothing is escaped here:
// loginPage hands over nonce and website already escaped, and error as finished markup or empty. A
// literal brace added to this text would have to be doubled.
std::string signInBody(std::string_view nonce, std::string_view error, std::string_view website) {
  return fmt::format(R"(<div class="card">
<div class="brand"><span class="dot"></span>Zorvane</div>
<div class="sub">Sign in to your Tolvern account</div>
{}<form method="post" action="/login">
<input type="hidden" name="nonce" value="{}">
<label for="email">Email</label>
<input id="email" name="email" type="email" autocomplete="username" autofocus required>
<label for="password">Password</label>
<input id="password" name="password" type="password" autocomplete="current-password" required>
<button type="submit">Sign in</button>
</form>
<div class="links">
<a href="{}/auth-signup" target="_blank" rel="noopener">Create account</a>
<a href="{}/auth-re-password" target="_blank" rel="noopener">Forgot password</a>
</div>
</div>
</body>
</html>
)",
                     error, nonce, website, website);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so a decoded byte is not decoded again: "%2541" gives "%41", not "A".
std::optional<std::string> unescapeForm(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside the text. "%4" has size 2 and is refused because 0 + 2 >= 2;
      // "%21" has size 3 and gives 2 * 16 + 1 = 33, the '!'.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The message is escaped before it is wrapped in its div, because signInBody inserts the result as
// markup. An empty message leaves out the box altogether.
std::string loginPage(std::string_view nonce, std::string_view message, std::string_view website) {
  std::string error;
  if (!message.empty()) error = "<div class=\"err\">" + htmlEscape(message) + "</div>\n";
  return std::string(kPageHead) + signInBody(htmlEscape(nonce), error, htmlEscape(website));
}

std::string loginSuccessPage() {
  return std::string(kPageHead) + R"(<div class="card done">
<div class="check">✓</div>
<h2>Signed in</h2>
<p>You can close this tab and return to your design tool.</p>
</div>
</body>
</html>
)";
}

// Both buttons are named answer and a browser sends only the pressed one, so the post carries
// answer=yes or answer=no beside the nonce.
std::string confirmPage(std::string_view nonce, std::string_view request) {
  const std::string n = htmlEscape(nonce);
  return std::string(kPageHead) + R"(<div class="card">
<h2>Confirm in the helper</h2>
<p>)" + htmlEscape(request) + R"(</p>
<p>Only confirm if you just asked for this in your design tool's Zorvane plug-in.</p>
<form method="post" action="/confirm">
<input type="hidden" name="nonce" value=")" + n + R"(">
<button type="submit" name="answer" value="yes">Confirm</button>
<button type="submit" name="answer" value="no">Cancel</button>
</form>
</div>
</body>
</html>
)";
}

std::string confirmDonePage(std::string_view message) {
  return std::string(kPageHead) + R"(<div class="card done">
<h2>)" + htmlEscape(message) + R"(</h2>
<p>You can close this tab and return to your design tool.</p>
</div>
</body>
</html>
)";
}

// The last @ starts the part that stays readable. With no @, or nothing before it, the whole text
// becomes "***", so nothing of a malformed address shows.
std::string maskEmail(std::string_view email) {
  if (email.empty()) return "";
  const auto at = email.rfind('@');
  if (at == std::string_view::npos || at == 0) return "***";
  // Counts bytes, not characters. Stepping over UTF-8 continuation bytes (10xxxxxx) keeps the
  // first character whole: "é" is C3 A9, so first goes from 1 to 2.
  std::size_t first = 1;
  while (first < at && (static_cast<unsigned char>(email[first]) & 0xC0) == 0x80) ++first;
  return std::string(email.substr(0, first)) + "***" + std::string(email.substr(at));
}

// Splits before it decodes, so an escaped & or = (%26, %3D) stays inside its name or value. Only
// the first = separates: "a=b=c" gives the value "b=c".
std::vector<std::pair<std::string, std::string>> parseForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!body.empty()) {
    const auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    // With no further & the rest becomes empty, which ends the loop.
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = unescapeForm(pair.substr(0, eq));
    auto value = unescapeForm(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::optional<std::string> formValue(const std::vector<std::pair<std::string, std::string>>& form,
                                     std::string_view name) {
  for (const auto& [k, v] : form) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Two digits per byte keep the length at 32: a byte of 5 becomes "05". Callers must check for ""
// before using the result, since constantTimeEquals("", "") is true.
std::string newLoginNonce() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  std::string out;
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// Different lengths return early, so the time hides the contents but not the length. That test
// also ensures that CRYPTO_memcmp may read a.size() bytes from both buffers.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zv::pluginbus
