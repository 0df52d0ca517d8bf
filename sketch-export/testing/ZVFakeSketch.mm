#import "ZVFakeSketch.h"

#import <dispatch/dispatch.h>
#import <objc/runtime.h>

#include <spng.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

NSString *const ZVFakeRenderErrorText = @"The layer could not be rendered.";

// Objects are counted per generation, so that objects of an earlier test,
// released late on the export queue, do not count in a later one.
namespace {
std::mutex countMu;
long generation = 0;
long liveObjects = 0;

long countBirth() {
  std::lock_guard<std::mutex> lock(countMu);
  liveObjects++;
  return generation;
}

void countDeath(long born) {
  std::lock_guard<std::mutex> lock(countMu);
  if (born == generation)
    liveObjects--;
}
}  // namespace

void ZVFakeSketchStartCounting(void) {
  std::lock_guard<std::mutex> lock(countMu);
  generation++;
  liveObjects = 0;
}

long ZVFakeSketchLiveObjects(void) {
  std::lock_guard<std::mutex> lock(countMu);
  return liveObjects;
}

// The log is written on the export queue and read on the main thread.
static NSMutableArray *calls(void) {
  static NSMutableArray *log = [[NSMutableArray alloc] init];
  return log;
}

static void record(NSDictionary *call) {
  @synchronized(calls()) {
    [calls() addObject:call];
  }
}

NSArray *ZVFakeSketchCalls(void) {
  @synchronized(calls()) {
    return [[calls() copy] autorelease];
  }
}

void ZVFakeSketchResetCalls(void) {
  @synchronized(calls()) {
    [calls() removeAllObjects];
  }
}

static id orNull(id object) {
  return object ? object : [NSNull null];
}

NSData *ZVFakePNG(uint32_t width, uint32_t height) {
  spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  struct spng_ihdr ihdr;
  memset(&ihdr, 0, sizeof ihdr);
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  std::vector<uint8_t> pixels((size_t)width * height * 4);
  for (size_t i = 0; i < pixels.size(); i++)
    pixels[i] = (uint8_t)(i * 7);
  NSData *png = nil;
  if (spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
    size_t length = 0;
    int error = 0;
    void *buffer = spng_get_png_buffer(ctx, &length, &error);
    if (buffer && !error)
      png = [NSData dataWithBytes:buffer length:length];
    free(buffer);
  }
  spng_ctx_free(ctx);
  return png;
}

// The gate --------------------------------------------------------------

namespace {
struct Gate {
  std::mutex mu;
  std::condition_variable changed;
  bool arrived = false;
  bool open = false;
};
Gate &gate() {
  static Gate *g = new Gate;
  return *g;
}
}  // namespace

void ZVFakeGateReset(void) {
  std::lock_guard<std::mutex> lock(gate().mu);
  gate().arrived = false;
  gate().open = false;
}

BOOL ZVFakeGateWaitForArrival(NSTimeInterval limit) {
  std::unique_lock<std::mutex> lock(gate().mu);
  return gate().changed.wait_for(lock, std::chrono::duration<double>(limit), [] { return gate().arrived; });
}

void ZVFakeGateOpen(void) {
  {
    std::lock_guard<std::mutex> lock(gate().mu);
    gate().open = true;
  }
  gate().changed.notify_all();
}

static void arriveAndWait(void) {
  std::unique_lock<std::mutex> lock(gate().mu);
  gate().arrived = true;
  gate().changed.notify_all();
  // Bounded so that a failed test cannot hang the queue for ever.
  gate().changed.wait_for(lock, std::chrono::seconds(60), [] { return gate().open; });
}

// Layers, documents, requests, drivers ---------------------------------

@implementation ZVFakeLayer

+ (instancetype)layerNamed:(NSString *)name width:(uint32_t)width height:(uint32_t)height render:(ZVFakeRender)render {
  ZVFakeLayer *layer = [[[self alloc] init] autorelease];
  layer->_name = [name copy];
  layer->_width = width;
  layer->_height = height;
  layer->_render = render;
  layer->_sketchColorSpace = ZVFakeSketchSRGB;
  return layer;
}

- (void)dealloc {
  [_name release];
  [super dealloc];
}

@end

@interface ZVFakeCounted : NSObject {
  long _born;
}
@end

@implementation ZVFakeCounted

- (id)init {
  if ((self = [super init]))
    _born = countBirth();
  return self;
}

- (void)dealloc {
  countDeath(_born);
  [super dealloc];
}

@end

@interface ZVFakeDocument : ZVFakeCounted {
 @public
  NSUInteger _colorSpace;
}
- (NSUInteger)colorSpace;
@end

@implementation ZVFakeDocument
- (NSUInteger)colorSpace {
  return _colorSpace;
}
@end

@interface ZVFakeRequest : ZVFakeCounted {
 @public
  ZVFakeLayer *_layer;
  NSInteger _scale;
  ZVFakeDocument *_document;
}
- (id)immutableDocument;
@end

@implementation ZVFakeRequest
- (void)dealloc {
  [_layer release];
  [_document release];
  [super dealloc];
}
- (id)immutableDocument {
  return _document;
}
@end

@interface ZVFakeDriver : ZVFakeCounted
@end
@implementation ZVFakeDriver
@end

@interface ZVFakeFormat : ZVFakeCounted
@end
@implementation ZVFakeFormat
@end

// The renderer an entry point returns ------------------------------------

@interface ZVFakeRenderer : ZVFakeCounted {
  ZVFakeRequest *_request;
}
- (id)initWithRequest:(ZVFakeRequest *)request;
- (NSData *)data;
- (NSData *)dataAndReturnError:(NSError **)error;
@end

@implementation ZVFakeRenderer

- (id)initWithRequest:(ZVFakeRequest *)request {
  if ((self = [super init]))
    _request = [request retain];
  return self;
}

- (void)dealloc {
  [_request release];
  [super dealloc];
}

- (NSData *)render:(NSError **)error selector:(NSString *)selector {
  ZVFakeLayer *layer = _request->_layer;
  record(@{@"call" : @"read", @"layer" : layer->_name, @"selector" : selector});
  NSError *renderError = [NSError errorWithDomain:@"ZVFakeSketch" code:1
                                         userInfo:@{NSLocalizedDescriptionKey : ZVFakeRenderErrorText}];
  uint32_t width = layer->_width * (uint32_t)_request->_scale;
  uint32_t height = layer->_height * (uint32_t)_request->_scale;
  switch (layer->_render) {
    case ZVFakeRenderPNG:
      return ZVFakePNG(width, height);
    case ZVFakeRenderShortPNG:
      return [ZVFakePNG(width, height) subdataWithRange:NSMakeRange(0, 23)];
    case ZVFakeRenderNotPNG: {
      NSMutableData *gif = [NSMutableData dataWithLength:64];
      memcpy([gif mutableBytes], "GIF89a", 6);
      return gif;
    }
    case ZVFakeRenderNothing:
      return nil;
    case ZVFakeRenderNothingWithError:
      if (error)
        *error = renderError;
      return nil;
    case ZVFakeRenderShortWithError:
      if (error)
        *error = renderError;
      return [ZVFakePNG(width, height) subdataWithRange:NSMakeRange(0, 23)];
    case ZVFakeRenderRaise:
      [NSException raise:@"ZVFakeRenderException" format:@"layer %@ vanished", layer->_name];
      return nil;
    case ZVFakeRenderThrowObject:
      @throw [NSString stringWithFormat:@"layer %@ vanished", layer->_name];
    case ZVFakeRenderAfterGate:
      arriveAndWait();
      return ZVFakePNG(width, height);
  }
  return nil;
}

- (NSData *)data {
  return [self render:NULL selector:@"data"];
}

- (NSData *)dataAndReturnError:(NSError **)error {
  return [self render:error selector:@"dataAndReturnError:"];
}

@end

static id makeRenderer(Class entry, id request, id colorSpace, id driver, id options) {
  ZVFakeRequest *fakeRequest = (ZVFakeRequest *)request;
  const char *label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
  record(@{
    @"call" : @"exporter",
    @"entry" : NSStringFromClass(entry),
    @"request" : request,
    @"layer" : fakeRequest->_layer->_name,
    @"colorSpace" : orNull(colorSpace),
    @"driver" : orNull(driver),
    @"options" : orNull(options),
    @"onMain" : @([NSThread isMainThread]),
    @"queue" : [NSString stringWithUTF8String:label ? label : ""],
  });
  return [[[ZVFakeRenderer alloc] initWithRequest:fakeRequest] autorelease];
}

static NSValue *pointer(const void *p) {
  return [NSValue valueWithPointer:p];
}

// MSExporter, one class per Sketch version -------------------------------

@implementation ZVFakeExporterWithOptions
+ (id)exporterForRequest:(id)request colorSpace:(CGColorSpaceRef)colorSpace options:(NSDictionary *)options {
  return makeRenderer(self, request, pointer(colorSpace), nil, options);
}
@end

@implementation ZVFakeExporterWithDriver
+ (id)exporterForRequest:(id)request colorSpace:(NSColorSpace *)colorSpace driver:(id)driver {
  return makeRenderer(self, request, colorSpace, driver, nil);
}
@end

@implementation ZVFakeExporterWithCGDriver
+ (id)exporterForRequest:(id)request colorSpace:(CGColorSpaceRef)colorSpace driver:(id)driver {
  return makeRenderer(self, request, pointer(colorSpace), driver, nil);
}
@end

@implementation ZVFakeExporterWithConstDriver
+ (id)exporterForRequest:(id)request colorSpace:(const void *)colorSpace driver:(id)driver {
  return makeRenderer(self, request, pointer(colorSpace), driver, nil);
}
@end

@implementation ZVFakeExporterWithScalarDriver
+ (id)exporterForRequest:(id)request colorSpace:(NSInteger)colorSpace driver:(id)driver {
  return makeRenderer(self, request, @(colorSpace), driver, nil);
}
@end

@implementation ZVFakeExporterWithOptionsAndDriver
+ (id)exporterForRequest:(id)request colorSpace:(NSColorSpace *)colorSpace driver:(id)driver {
  return makeRenderer(self, request, colorSpace, driver, nil);
}
@end

@implementation ZVFakeExporterWithoutEntry
+ (id)exporterForRequest:(id)request {
  return nil;
}
@end

// MSSelfContainedHighLevelExporter ----------------------------------------

@implementation ZVFakeHighLevelExporter

- (id)initWithOptions:(NSDictionary *)options {
  if ((self = [super init])) {
    _born = countBirth();
    _options = [options copy];
    ZVFakeFormat *format = [[[ZVFakeFormat alloc] init] autorelease];
    _formats = [[NSArray alloc] initWithObjects:format, nil];
    _driver = [[ZVFakeDriver alloc] init];
  }
  return self;
}

- (void)dealloc {
  countDeath(_born);
  [_options release];
  [_formats release];
  [_driver release];
  [super dealloc];
}

- (NSArray *)formatsToExport {
  return _formats;
}

- (id)driver {
  return _driver;
}

- (NSArray *)exportRequestsForLayer:(id)layer inRect:(CGRect)rect exportFormats:(NSArray *)formats {
  ZVFakeLayer *fakeLayer = (ZVFakeLayer *)layer;
  record(@{
    @"call" : @"highLevel",
    @"options" : orNull(_options),
    @"rectIsNull" : @(CGRectIsNull(rect)),
    @"formatsAreItsOwn" : @(formats == _formats),
    @"driver" : _driver,
  });
  if (fakeLayer->_withoutRequest)
    return @[];
  ZVFakeDocument *document = [[[ZVFakeDocument alloc] init] autorelease];
  document->_colorSpace = fakeLayer->_sketchColorSpace;
  ZVFakeRequest *request = [[[ZVFakeRequest alloc] init] autorelease];
  request->_layer = [fakeLayer retain];
  request->_scale = [[_options objectForKey:@"scales"] integerValue];
  request->_document = [document retain];
  return @[ request ];
}

@end

@implementation NSColorSpace (ZVFakeSketch)

+ (NSColorSpace *)colorSpaceForSketchColorSpace:(NSUInteger)sketchColorSpace {
  switch (sketchColorSpace) {
    case ZVFakeSketchSRGB: return [NSColorSpace genericRGBColorSpace];
    case ZVFakeSketchDisplayP3: return [NSColorSpace deviceRGBColorSpace];
    default: return nil;
  }
}

@end

void ZVFakeSketchInitialize(void) {
  for (Class cls : {[ZVFakeLayer class], [ZVFakeCounted class], [ZVFakeDocument class], [ZVFakeRequest class],
                    [ZVFakeDriver class], [ZVFakeFormat class], [ZVFakeRenderer class],
                    [ZVFakeExporterWithOptions class], [ZVFakeExporterWithDriver class],
                    [ZVFakeExporterWithCGDriver class], [ZVFakeExporterWithConstDriver class],
                    [ZVFakeExporterWithScalarDriver class], [ZVFakeExporterWithOptionsAndDriver class],
                    [ZVFakeExporterWithoutEntry class], [ZVFakeHighLevelExporter class]})
    (void)cls;
  [NSColorSpace genericRGBColorSpace];
  [NSColorSpace deviceRGBColorSpace];
}

// The class look-up ---------------------------------------------------

// A registered class can never be unregistered, so no class is registered
// under Sketch's names: the runtime asks this hook for names it does not
// know, and the hook answers with the version a test chose. Any thread may
// look a name up.
static std::atomic<void *> offeredExporter{nullptr};
static std::atomic<void *> offeredHighLevelExporter{nullptr};
static objc_get_unknown_class_handler previousHandler = NULL;

static Class lookUpSketchClass(const char *name) {
  if (strcmp(name, "MSExporter") == 0)
    return (Class)offeredExporter.load();
  if (strcmp(name, "MSSelfContainedHighLevelExporter") == 0)
    return (Class)offeredHighLevelExporter.load();
  return previousHandler ? previousHandler(name) : Nil;
}

void ZVFakeSketchOffer(Class exporter, Class highLevelExporter) {
  static bool installed = false;
  if (!installed) {
    previousHandler = objc_setGetUnknownClassHandler(lookUpSketchClass);
    installed = true;
  }
  offeredExporter.store((void *)exporter);
  offeredHighLevelExporter.store((void *)highLevelExporter);
}
