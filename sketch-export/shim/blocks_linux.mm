// Debian's libBlocksRuntime was built without Objective-C support: copying a
// block does not retain the objects it captured, and disposing of it does not
// release them. Apple's runtime does both, and manual retain/release code
// (ours, and Sketch's) depends on it: a block handed to a queue keeps its
// objects alive until it has run. This file interposes the two entry points
// for captured objects and forwards everything else (captured blocks,
// __block variables) to libBlocksRuntime. It must be linked before
// libBlocksRuntime; a wrong order is caught at load time.
#import <Foundation/Foundation.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

enum { kBlockFieldIsObject = 3 };  // BLOCK_FIELD_IS_OBJECT, with no other flag

using AssignFn = void (*)(void *, const void *, const int);
using DisposeFn = void (*)(const void *, const int);

AssignFn runtimeAssign() {
  static AssignFn fn = (AssignFn)dlsym(RTLD_NEXT, "_Block_object_assign");
  return fn;
}

DisposeFn runtimeDispose() {
  static DisposeFn fn = (DisposeFn)dlsym(RTLD_NEXT, "_Block_object_dispose");
  return fn;
}

}  // namespace

extern "C" void _Block_object_assign(void *destination, const void *object, const int flags) {
  if (flags == kBlockFieldIsObject) {
    *(id *)destination = [(id)object retain];
    return;
  }
  runtimeAssign()(destination, object, flags);
}

extern "C" void _Block_object_dispose(const void *object, const int flags) {
  if (flags == kBlockFieldIsObject) {
    [(id)object release];
    return;
  }
  runtimeDispose()(object, flags);
}

__attribute__((constructor)) static void checkBlockInterposition(void) {
  Dl_info ours, used;
  void *resolved = dlsym(RTLD_DEFAULT, "_Block_object_assign");
  if (!dladdr((void *)&checkBlockInterposition, &ours) || !resolved || !dladdr(resolved, &used) ||
      strcmp(ours.dli_fname, used.dli_fname) != 0) {
    fprintf(stderr,
            "sketch-export shim: _Block_object_assign resolves to %s, not %s; "
            "link the shim before libBlocksRuntime\n",
            resolved ? used.dli_fname : "(nothing)", ours.dli_fname);
    abort();
  }
}
