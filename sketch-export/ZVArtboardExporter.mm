#import "ZVArtboardExporter.h"

#import <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>
#import <QuartzCore/QuartzCore.h>
#import <dispatch/dispatch.h>
#import <objc/runtime.h>

#include <exception>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// Sketch publishes no headers. These protocols give the shapes of the methods
// its classes answer, one protocol per shape, so that each entry point is
// called with the argument types of the Sketch version that offers it.

@protocol ZVSketchHighLevelExporter <NSObject>
- (id)initWithOptions:(NSDictionary *)options;
- (NSArray *)exportRequestsForLayer:(id)layer inRect:(CGRect)rect exportFormats:(NSArray *)formats;
- (NSArray *)formatsToExport;
- (id)driver;
@end

@protocol ZVSketchExportRequest <NSObject>
- (id)immutableDocument;
@end

@protocol ZVSketchDocumentData <NSObject>
- (NSUInteger)colorSpace;
@end

@interface NSColorSpace (ZVSketchColorSpaces)
+ (NSColorSpace *)colorSpaceForSketchColorSpace:(NSUInteger)sketchColorSpace;
@end

@protocol ZVSketchExporterWithOptions
+ (id)exporterForRequest:(id)request colorSpace:(CGColorSpaceRef)colorSpace options:(NSDictionary *)options;
@end

@protocol ZVSketchExporterWithDriver
+ (id)exporterForRequest:(id)request colorSpace:(NSColorSpace *)colorSpace driver:(id)driver;
@end

@protocol ZVSketchExporterWithCGDriver
+ (id)exporterForRequest:(id)request colorSpace:(CGColorSpaceRef)colorSpace driver:(id)driver;
@end

@protocol ZVSketchRenderer
- (NSData *)data;
- (NSData *)dataAndReturnError:(NSError **)error;
@end

static NSString *const kOptionsAPI = @"options";
static NSString *const kDriverAPI = @"driver";
static NSString *const kDriverCGAPI = @"driver-cg";

static NSString *const kRenderStage = @"render";
static NSString *const kWriteStage = @"write";

// The same text as the bundle's code-signing identifier, so the queue is
// recognisable in Sketch's crash reports and samples.
static const char kExportQueueLabel[] = "cn.kestrune.sketch.export";

static dispatch_queue_t exportQueue(void) {
  static dispatch_queue_t queue;
  static dispatch_once_t once;
  dispatch_once(&once, ^{
    queue = dispatch_queue_create(kExportQueueLabel, DISPATCH_QUEUE_SERIAL);
  });
  return queue;
}

// Enough of a PNG to trust its size: the signature and the IHDR chunk's width and height.
static BOOL isPNG(NSData *data) {
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return [data length] >= 24 && memcmp([data bytes], signature, sizeof signature) == 0;
}

static uint32_t bigEndian32(const uint8_t *bytes) {
  return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | (uint32_t)bytes[3];
}

static NSString *describe(NSError *error, NSString *fallback) {
  NSString *description = [error localizedDescription];
  return [description length] ? description : fallback;
}

@implementation ZVArtboardExportJob

@synthesize result = _result;

- (void)dealloc {
  [_result release];
  [super dealloc];
}

- (BOOL)isCancelled {
  return __atomic_load_n(&_cancelled, __ATOMIC_ACQUIRE);
}

- (void)setCancelled:(BOOL)cancelled {
  __atomic_store_n(&_cancelled, cancelled, __ATOMIC_RELEASE);
}

- (void)cancel {
  self.cancelled = YES;
  self.result = nil;
}

@end

// The export itself, with what Objective-C may throw (NSExceptions, or any
// other object) turned into the result's error. NO when the job was
// cancelled on the way and nothing is to be reported. C++ exceptions pass
// through to runExport. Kept out of line so that the C++ handlers stay in a
// frame of their own.
__attribute__((noinline)) static BOOL renderAndWrite(ZVArtboardExportJob *job, id request, NSColorSpace *colorSpace, id driver,
                           NSString *path, Class exporterClass, BOOL withOptions, BOOL withCGDriver,
                           CFTimeInterval start, NSMutableDictionary *result, NSString **stage) {
  @try {
    NSData *data = nil;
    NSError *renderError = nil;
    if (withOptions) {
      id<ZVSketchRenderer> renderer =
          [(Class<ZVSketchExporterWithOptions>)exporterClass exporterForRequest:request
                                                                      colorSpace:[colorSpace CGColorSpace]
                                                                         options:nil];
      data = [renderer dataAndReturnError:&renderError];
    } else if (withCGDriver) {
      id<ZVSketchRenderer> renderer =
          [(Class<ZVSketchExporterWithCGDriver>)exporterClass exporterForRequest:request
                                                                       colorSpace:[colorSpace CGColorSpace]
                                                                           driver:driver];
      data = [renderer data];
    } else {
      id<ZVSketchRenderer> renderer =
          [(Class<ZVSketchExporterWithDriver>)exporterClass exporterForRequest:request
                                                                     colorSpace:colorSpace
                                                                         driver:driver];
      data = [renderer data];
    }
    [result setObject:@((NSInteger)((CACurrentMediaTime() - start) * 1000)) forKey:@"renderMs"];

    if (!isPNG(data)) {
      [result setObject:describe(renderError, @"Sketch returned no PNG") forKey:@"error"];
    } else {
      *stage = kWriteStage;
      if (job.isCancelled)
        return NO;
      NSError *writeError = nil;
      if (![data writeToURL:[NSURL fileURLWithPath:path] options:NSDataWritingAtomic error:&writeError]) {
        [result setObject:describe(writeError, @"Could not write export") forKey:@"error"];
      } else {
        const uint8_t *bytes = (const uint8_t *)[data bytes];
        [result setObject:@(bigEndian32(bytes + 16)) forKey:@"width"];
        [result setObject:@(bigEndian32(bytes + 20)) forKey:@"height"];
        [result setObject:data forKey:@"data"];
      }
    }
  } @catch (NSException *exception) {
    [result setObject:[NSString stringWithFormat:@"%@: %@", [exception name], [exception reason]]
               forKey:@"error"];
  } @catch (id thrown) {
    [result setObject:[NSString stringWithFormat:@"exception: %@", thrown] forKey:@"error"];
  }
  return YES;
}

// Runs on the export queue. Everything Sketch may throw is turned into the
// job's result: an exception escaping a queue's block would end Sketch.
static void runExport(ZVArtboardExportJob *job, id request, NSColorSpace *colorSpace, id driver,
                      NSString *path, Class exporterClass, BOOL withOptions, BOOL withCGDriver) {
  if (job.isCancelled)
    return;
  @autoreleasepool {
    CFTimeInterval start = CACurrentMediaTime();
    NSMutableDictionary *result = [NSMutableDictionary dictionary];
    NSString *stage = kRenderStage;
    try {
      if (!renderAndWrite(job, request, colorSpace, driver, path, exporterClass, withOptions, withCGDriver, start,
                          result, &stage))
        return;
    } catch (const std::exception &e) {
      // Sketch's own C++ beneath the renderer.
      [result setObject:[NSString stringWithFormat:@"exception: %s", e.what()] forKey:@"error"];
    } catch (...) {
      [result setObject:@"exception: unknown" forKey:@"error"];
    }
    if ([result objectForKey:@"error"])
      [result setObject:stage forKey:@"stage"];
    dispatch_async(dispatch_get_main_queue(), ^{
      if (!job.isCancelled)
        job.result = result;
    });
  }
}

@implementation ZVArtboardExporter

+ (NSString *)exportAPI {
  Class exporter = objc_getClass("MSExporter");
  if (!objc_getClass("MSSelfContainedHighLevelExporter") ||
      ![NSColorSpace respondsToSelector:@selector(colorSpaceForSketchColorSpace:)])
    return nil;
  if (!exporter)
    return nil;
  if ([exporter respondsToSelector:@selector(exporterForRequest:colorSpace:options:)])
    return kOptionsAPI;

  // Sketch versions differ in how the driver entry point takes its colour
  // space: as an NSColorSpace, or as a CoreGraphics colour space.
  Method withDriver = class_getClassMethod(exporter, @selector(exporterForRequest:colorSpace:driver:));
  if (!withDriver)
    return nil;
  char *type = method_copyArgumentType(withDriver, 3);  // self, _cmd, request, colorSpace
  NSString *api = nil;
  if (type && type[0] == '@')
    api = kDriverAPI;
  else if (type && (type[0] == '^' || (type[0] == 'r' && type[1] == '^')))
    api = kDriverCGAPI;
  free(type);
  return api;
}

+ (ZVArtboardExportJob *)startWithLayer:(id)layer scale:(NSInteger)scale path:(NSString *)path {
  if (![NSThread isMainThread]) {
    // The handler itself rather than NSAssert, which release builds compile
    // out: Sketch's document objects must never be touched off the main thread.
    [[NSAssertionHandler currentHandler] handleFailureInMethod:_cmd
                                                        object:self
                                                          file:[NSString stringWithUTF8String:__FILE__]
                                                    lineNumber:__LINE__
                                                   description:@"%@", @"Prepare Sketch export requests on the main thread"];
    return nil;  // a handler that does not raise
  }
  NSString *api = [self exportAPI];
  if (!api || !layer)
    return nil;

  NSDictionary *options = @{
    @"formats" : @"png",
    @"scales" : [NSString stringWithFormat:@"%ld", (long)scale],
    @"trimmed" : @(NO),
  };
  Class highLevelClass = objc_getClass("MSSelfContainedHighLevelExporter");
  id<ZVSketchHighLevelExporter> highLevel =
      [[(id<ZVSketchHighLevelExporter>)[highLevelClass alloc] initWithOptions:options] autorelease];
  NSArray *requests = [highLevel exportRequestsForLayer:layer
                                                 inRect:CGRectNull
                                          exportFormats:[highLevel formatsToExport]];
  id<ZVSketchExportRequest> request = [requests count] ? [requests objectAtIndex:0] : nil;
  if (!request)
    return nil;

  id<ZVSketchDocumentData> document = [request immutableDocument];
  NSColorSpace *colorSpace = [NSColorSpace colorSpaceForSketchColorSpace:[document colorSpace]];
  if (!colorSpace)
    return nil;

  BOOL withOptions = [api isEqualToString:kOptionsAPI];
  BOOL withCGDriver = [api isEqualToString:kDriverCGAPI];
  id driver = withOptions ? nil : [highLevel driver];

  Class exporterClass = objc_getClass("MSExporter");
  ZVArtboardExportJob *job = [[[ZVArtboardExportJob alloc] init] autorelease];
  NSString *destination = [[path copy] autorelease];
  // The block keeps every object it uses until it has run.
  dispatch_async(exportQueue(), ^{
    runExport(job, request, colorSpace, driver, destination, exporterClass, withOptions, withCGDriver);
  });
  return job;
}

@end
