// Random (version 4) UUIDs in their 36-character text form, for naming
// sessions in logs and messages. Not for secrets.
#pragma once

#include <string>

namespace zv::base {

std::string NewUUID();

}  // namespace zv::base
