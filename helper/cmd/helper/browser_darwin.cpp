/*
 * Supplies the macOS command that opens a URL in the default browser.
 */
#include "authctl.h"

namespace zv::helper {

const char* browserOpenerProgram() { return "open"; }

}  // namespace zv::helper
