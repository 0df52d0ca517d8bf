// The pieces of the local sign-in page: its markup, form decoding and the
// one-time nonce. Pure functions; the HTTP handler is Server::handleLogin.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::pluginbus {

// Escapes & < > " ' for HTML text and attribute values.
std::string htmlEscape(std::string_view s);

// The sign-in page with `nonce` in its hidden field and `message` (if any)
// in its error slot; `website` is the maker's web site for the two links.
std::string loginPage(std::string_view nonce, std::string_view message, std::string_view website);
std::string loginSuccessPage();

// The page on which the user confirms what a plug-in without the session
// token asked for (`request` says what), and the page after the answer.
std::string confirmPage(std::string_view nonce, std::string_view request);
std::string confirmDonePage(std::string_view message);

// An application/x-www-form-urlencoded body as name/value pairs in order.
// A pair with a bad percent escape is skipped; the others still count.
std::vector<std::pair<std::string, std::string>> parseForm(std::string_view body);
// The first value of `name`, or nothing.
std::optional<std::string> formValue(const std::vector<std::pair<std::string, std::string>>& form,
                                     std::string_view name);

// 16 bytes from the system's cryptographic random source as 32 lower-case
// hex digits; empty when the source fails.
std::string newLoginNonce();

// An e-mail address as a name to show: its first character and its domain
// ("a***@example.com"); "" when it is empty.
std::string maskEmail(std::string_view email);

// Equality that takes as long whatever the first differing byte.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace zv::pluginbus
