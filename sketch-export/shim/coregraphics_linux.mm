// Device colour spaces for the CoreGraphics shim, and the CoreGraphics colour
// space behind an NSColorSpace that macOS's AppKit offers.
#import <AppKit/AppKit.h>
#include <atomic>

struct CGColorSpace {
  std::atomic<int> references;
  CGColorSpaceModel model;
  size_t components;
};

static CGColorSpaceRef createSpace(CGColorSpaceModel model, size_t components) {
  return new CGColorSpace{{1}, model, components};
}

extern "C" {

CGColorSpaceRef CGColorSpaceCreateDeviceRGB(void) { return createSpace(kCGColorSpaceModelRGB, 3); }
CGColorSpaceRef CGColorSpaceCreateDeviceGray(void) { return createSpace(kCGColorSpaceModelMonochrome, 1); }
CGColorSpaceRef CGColorSpaceCreateDeviceCMYK(void) { return createSpace(kCGColorSpaceModelCMYK, 4); }

CGColorSpaceRef CGColorSpaceRetain(CGColorSpaceRef space) {
  if (space)
    space->references.fetch_add(1, std::memory_order_relaxed);
  return space;
}

void CGColorSpaceRelease(CGColorSpaceRef space) {
  if (space && space->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete space;
}

CGColorSpaceModel CGColorSpaceGetModel(CGColorSpaceRef space) { return space->model; }
size_t CGColorSpaceGetNumberOfComponents(CGColorSpaceRef space) { return space->components; }

}  // extern "C"

@implementation NSColorSpace (ZVCoreGraphicsShim)

// One shared space per model stands in for the space each NSColorSpace owns
// on macOS; callers never release it, and the process keeps it.
- (CGColorSpaceRef)CGColorSpace {
  static CGColorSpaceRef rgb = CGColorSpaceCreateDeviceRGB();
  static CGColorSpaceRef gray = CGColorSpaceCreateDeviceGray();
  static CGColorSpaceRef cmyk = CGColorSpaceCreateDeviceCMYK();
  switch ([self colorSpaceModel]) {
    case NSRGBColorSpaceModel: return rgb;
    case NSGrayColorSpaceModel: return gray;
    case NSCMYKColorSpaceModel: return cmyk;
    default: return NULL;
  }
}

@end
