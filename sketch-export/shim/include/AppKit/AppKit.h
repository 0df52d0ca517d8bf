// GNUstep's AppKit, plus what macOS's AppKit declares and gnustep-gui lacks:
// the CoreGraphics colour space behind an NSColorSpace.
#pragma once
#include_next <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>

@interface NSColorSpace (ZVCoreGraphicsShim)
// Owned by the colour space (the get rule): do not release it.
- (CGColorSpaceRef)CGColorSpace;
@end
