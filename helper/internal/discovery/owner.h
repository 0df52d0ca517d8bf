// The owner fingerprint: a short tag of the signed-in account that lets a
// phone recognise a desktop of its own account without learning the account
// identifier. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "discovery/signtoken.h"  // kAnonymousSubject: names no account, so it gets no fingerprint

namespace zv::discovery {

// 8 lower-case hex digits (the first 4 bytes of SHA-256 over
// "zorvane-owner:" + userID), or "" for an empty or anonymous identifier.
std::string OwnerFingerprint(std::string_view userID);

}  // namespace zv::discovery
