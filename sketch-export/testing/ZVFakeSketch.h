// A stand-in for the parts of Sketch the export bundle calls, written for
// its tests from the bundle's contract alone. Each Sketch version's exporter
// entry point is its own class; ZVFakeSketchOffer makes one of them answer to
// the name "MSExporter" for the runtime's class look-up.
#import <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>

// What the fake renderer hands back for a layer.
typedef NS_ENUM(NSInteger, ZVFakeRender) {
  ZVFakeRenderPNG,             // a real PNG of the layer's size times the scale
  ZVFakeRenderShortPNG,        // the first 23 bytes of one: signature, no full IHDR
  ZVFakeRenderNotPNG,          // a GIF
  ZVFakeRenderNothing,         // nil, and no error
  ZVFakeRenderNothingWithError,
  ZVFakeRenderShortWithError,
  ZVFakeRenderRaise,           // raises "ZVFakeRenderException" with the reason "layer <name> vanished"
  ZVFakeRenderThrowObject,     // throws the string "layer <name> vanished", not an NSException
  ZVFakeRenderAfterGate,       // waits in ZVFakeGateArriveAndWait, then renders a PNG
};

// Sketch colour space numbers the fake NSColorSpace knows; others give nil.
enum { ZVFakeSketchSRGB = 1, ZVFakeSketchDisplayP3 = 2, ZVFakeSketchUnknown = 99 };

extern NSString *const ZVFakeRenderErrorText;

@interface ZVFakeLayer : NSObject {
 @public
  NSString *_name;
  uint32_t _width, _height;
  ZVFakeRender _render;
  BOOL _withoutRequest;          // the high-level exporter finds nothing to export
  NSUInteger _sketchColorSpace;  // the document's
}
+ (instancetype)layerNamed:(NSString *)name width:(uint32_t)width height:(uint32_t)height render:(ZVFakeRender)render;
@end

// MSExporter entry points, one class per Sketch version.
@interface ZVFakeExporterWithOptions : NSObject
+ (id)exporterForRequest:(id)request colorSpace:(CGColorSpaceRef)colorSpace options:(NSDictionary *)options;
@end
@interface ZVFakeExporterWithDriver : NSObject
+ (id)exporterForRequest:(id)request colorSpace:(NSColorSpace *)colorSpace driver:(id)driver;
@end
@interface ZVFakeExporterWithCGDriver : NSObject
+ (id)exporterForRequest:(id)request colorSpace:(CGColorSpaceRef)colorSpace driver:(id)driver;
@end
@interface ZVFakeExporterWithConstDriver : NSObject
+ (id)exporterForRequest:(id)request colorSpace:(const void *)colorSpace driver:(id)driver;
@end
@interface ZVFakeExporterWithScalarDriver : NSObject
+ (id)exporterForRequest:(id)request colorSpace:(NSInteger)colorSpace driver:(id)driver;
@end
@interface ZVFakeExporterWithOptionsAndDriver : ZVFakeExporterWithOptions
+ (id)exporterForRequest:(id)request colorSpace:(NSColorSpace *)colorSpace driver:(id)driver;
@end
@interface ZVFakeExporterWithoutEntry : NSObject
+ (id)exporterForRequest:(id)request;
@end

// MSSelfContainedHighLevelExporter.
@interface ZVFakeHighLevelExporter : NSObject {
  NSDictionary *_options;
  NSArray *_formats;
  id _driver;
  long _born;
}
- (id)initWithOptions:(NSDictionary *)options;
- (NSArray *)exportRequestsForLayer:(id)layer inRect:(CGRect)rect exportFormats:(NSArray *)formats;
- (NSArray *)formatsToExport;
- (id)driver;
@end

@interface NSColorSpace (ZVFakeSketch)
+ (NSColorSpace *)colorSpaceForSketchColorSpace:(NSUInteger)sketchColorSpace;
@end

// Answers objc_getClass("MSExporter") and ("MSSelfContainedHighLevelExporter")
// with these classes (Nil: this Sketch has none). Main thread.
void ZVFakeSketchOffer(Class exporter, Class highLevelExporter);

// Everything the fake Sketch was asked, as dictionaries, oldest first:
//   "call": "highLevel" with "options", "rectIsNull", "formatsAreItsOwn", "driver";
//   "call": "exporter" with "entry" (its class name), "request", "layer" (name),
//           "colorSpace" (the object, or an NSValue of the pointer), "driver",
//           "options" (NSNull for nil), "onMain", "queue" (the dispatch queue label);
//   "call": "read" with "layer" and "selector" ("data" or "dataAndReturnError:").
NSArray *ZVFakeSketchCalls(void);
void ZVFakeSketchResetCalls(void);

// Runs +initialize of every fake class; call on the main thread before any
// other thread starts.
void ZVFakeSketchInitialize(void);

// Fake Sketch objects (layers excepted) made since ZVFakeSketchStartCounting
// and alive now.
void ZVFakeSketchStartCounting(void);
long ZVFakeSketchLiveObjects(void);

// A PNG of the given size, made with libspng.
NSData *ZVFakePNG(uint32_t width, uint32_t height);

// The one gate ZVFakeRenderAfterGate waits at. Reset before use.
void ZVFakeGateReset(void);
BOOL ZVFakeGateWaitForArrival(NSTimeInterval limit);  // blocks the caller (no run loop)
void ZVFakeGateOpen(void);
