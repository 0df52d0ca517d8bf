// GNUstep's headers include <objc/blocks_runtime.h> (a libobjc2 header)
// whenever the compiler has -fblocks. Debian's GCC runtime has none; the
// block entry points come from libBlocksRuntime.
#pragma once
#include <Block.h>
