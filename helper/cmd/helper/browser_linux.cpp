/*
 * Supplies the Linux desktop command that opens a URL in the preferred browser.
 */
#include "authctl.h"

namespace zv::helper {

const char* browserOpenerProgram() { return "xdg-open"; }

}  // namespace zv::helper
