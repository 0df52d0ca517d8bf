// The CoreGraphics types the bundle passes to Sketch. Debian has no
// CoreGraphics; the layouts match macOS, where CGRect and NSRect are one type.
#pragma once
#import <Foundation/Foundation.h>
#include <math.h>

typedef NSPoint CGPoint;
typedef NSSize CGSize;
typedef NSRect CGRect;

// macOS's null rectangle: an origin at infinity, "no rectangle at all".
static const CGRect CGRectNull = {{INFINITY, INFINITY}, {0, 0}};

static inline CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat width, CGFloat height) {
  CGRect rect = {{x, y}, {width, height}};
  return rect;
}
static inline bool CGRectIsNull(CGRect rect) {
  return isinf(rect.origin.x) || isinf(rect.origin.y);
}

typedef struct CGColorSpace *CGColorSpaceRef;  // opaque, as on macOS
typedef int32_t CGColorSpaceModel;
enum {
  kCGColorSpaceModelMonochrome = 0,
  kCGColorSpaceModelRGB = 1,
  kCGColorSpaceModelCMYK = 2,
};

#ifdef __cplusplus
extern "C" {
#endif
CGColorSpaceRef CGColorSpaceCreateDeviceRGB(void);
CGColorSpaceRef CGColorSpaceCreateDeviceGray(void);
CGColorSpaceRef CGColorSpaceCreateDeviceCMYK(void);
CGColorSpaceRef CGColorSpaceRetain(CGColorSpaceRef space);
void CGColorSpaceRelease(CGColorSpaceRef space);
CGColorSpaceModel CGColorSpaceGetModel(CGColorSpaceRef space);
size_t CGColorSpaceGetNumberOfComponents(CGColorSpaceRef space);
#ifdef __cplusplus
}
#endif
