// gnustep-base's -[NSData writeToURL:options:error:] and
// -writeToFile:options:error: return NO without an error. On macOS they
// describe what the file system refused; this gives them that error, built
// from errno the way Foundation builds it (a Cocoa error, the POSIX error
// underneath).
#import <Foundation/Foundation.h>
#import <objc/runtime.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

static NSError *writeError(NSString *path, int code) {
  NSString *file = [path lastPathComponent];
  NSString *folder = [[path stringByDeletingLastPathComponent] lastPathComponent];
  NSInteger cocoaCode;
  NSString *description;
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      cocoaCode = NSFileNoSuchFileError;
      description = [NSString stringWithFormat:@"The folder \u201c%@\u201d doesn\u2019t exist.", file];
      break;
    case EACCES:
    case EPERM:
      cocoaCode = NSFileWriteNoPermissionError;
      description = [NSString stringWithFormat:
          @"You don\u2019t have permission to save the file \u201c%@\u201d in the folder \u201c%@\u201d.", file, folder];
      break;
    default:
      cocoaCode = NSFileWriteUnknownError;
      description = [NSString stringWithFormat:
          @"The file \u201c%@\u201d couldn\u2019t be saved in the folder \u201c%@\u201d.", file, folder];
      break;
  }
  NSError *underlying = [NSError errorWithDomain:NSPOSIXErrorDomain code:code userInfo:nil];
  NSDictionary *info = [NSDictionary dictionaryWithObjectsAndKeys:
      description, NSLocalizedDescriptionKey,
      [NSString stringWithUTF8String:strerror(code)], NSLocalizedFailureReasonErrorKey,
      path, NSFilePathErrorKey,
      underlying, NSUnderlyingErrorKey, nil];
  return [NSError errorWithDomain:NSCocoaErrorDomain code:cocoaCode userInfo:info];
}

using WriteIMP = BOOL (*)(id, SEL, id, NSUInteger, NSError **);
static WriteIMP gnustepWriteToFile;
static WriteIMP gnustepWriteToURL;

static BOOL writeToFile(NSData *self, SEL _cmd, NSString *path, NSUInteger options, NSError **error) {
  if (error)
    *error = nil;
  errno = 0;
  BOOL written = gnustepWriteToFile(self, _cmd, path, options, error);
  int code = errno ? errno : EIO;
  if (!written && error && !*error)
    *error = writeError(path, code);
  return written;
}

static BOOL writeToURL(NSData *self, SEL _cmd, NSURL *url, NSUInteger options, NSError **error) {
  if (error)
    *error = nil;
  errno = 0;
  BOOL written = gnustepWriteToURL(self, _cmd, url, options, error);
  int code = errno ? errno : EIO;
  if (!written && error && !*error)
    *error = writeError([url path] ? [url path] : [url absoluteString], code);
  return written;
}

// libobjc4's method_setImplementation leaves alone the dispatch tables that
// subclasses (NSData is a class cluster) have already built, so those get
// the new implementation added directly.
static IMP replaceInClassAndSubclasses(Class root, SEL selector, IMP replacement) {
  Method method = class_getInstanceMethod(root, selector);
  const char *types = method_getTypeEncoding(method);
  IMP original = method_setImplementation(method, replacement);
  int count = objc_getClassList(NULL, 0);
  Class *classes = (Class *)malloc(sizeof(Class) * count);
  count = objc_getClassList(classes, count);
  for (int i = 0; i < count; i++) {
    for (Class super = class_getSuperclass(classes[i]); super; super = class_getSuperclass(super)) {
      if (super == root) {
        if (class_getMethodImplementation(classes[i], selector) == original)
          class_addMethod(classes[i], selector, replacement, types);
        break;
      }
    }
  }
  free(classes);
  return original;
}

// Runs after gnustep-base has registered its classes (it is loaded first),
// before any code of the host or the bundle writes a file. Selectors are
// registered by name: this module's own selector references are not yet.
__attribute__((constructor)) static void installWriteErrors(void) {
  Class data = objc_getClass("NSData");
  gnustepWriteToFile = (WriteIMP)replaceInClassAndSubclasses(
      data, sel_registerName("writeToFile:options:error:"), (IMP)writeToFile);
  gnustepWriteToURL = (WriteIMP)replaceInClassAndSubclasses(
      data, sel_registerName("writeToURL:options:error:"), (IMP)writeToURL);
}
