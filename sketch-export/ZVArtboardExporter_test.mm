// The export bundle as Sketch meets it: loaded at run time, its classes
// found by name, driving a fake Sketch (testing/ZVFakeSketch). Results
// arrive on the main queue, which these tests run by spinning the main run
// loop until what they wait for has happened.
#import <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>
#import <objc/runtime.h>

#import "ZVArtboardExporter.h"
#import "testing/ZVFakeSketch.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define ZV_LEAK_CHECKS 1
#endif
#endif

#ifdef ZV_LEAK_CHECKS
// The GNU Objective-C runtime's and GNUstep's tables, made as classes load
// and kept for the life of the process where LeakSanitizer cannot see them.
// Everything the bundle and the tests allocate is still checked. Matching
// needs whole stacks, and libobjc4 has no frame pointers.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:__objc_exec_class\n"
         "leak:GSObjCAddClassBehavior\n";
}
extern "C" const char *__lsan_default_options() {
  return "fast_unwind_on_malloc=0";
}
#endif

#include <atomic>
#include <string>

namespace {

// GNUstep keeps a few objects it makes while loading a bundle or setting up
// the run loop where LeakSanitizer cannot see them. Nothing of the bundle's
// or the tests' is made meanwhile, on this thread.
struct GNUstepSetUp {
#ifdef ZV_LEAK_CHECKS
  GNUstepSetUp() { __lsan_disable(); }
  ~GNUstepSetUp() { __lsan_enable(); }
#else
  GNUstepSetUp() {}
  ~GNUstepSetUp() {}
#endif
};

// Generous: only a broken export ever reaches it.
constexpr NSTimeInterval kLimit = 30;

std::string str(id object) {
  NSString *text = [object description];
  return text ? [text UTF8String] : "(nil)";
}

Class LoadExporter() {
  static Class exporter = Nil;
  if (!exporter) {
    GNUstepSetUp setUp;
    NSBundle *bundle = [NSBundle bundleWithPath:@ZV_SKETCH_BUNDLE];
    if ([bundle load])
      exporter = NSClassFromString(@"ZVArtboardExporter");
  }
  return exporter;
}

// Runs the main run loop (and so the main queue) until done() holds or the limit passes.
BOOL SpinUntil(BOOL (^done)(void), NSTimeInterval limit = kLimit) {
  NSDate *deadline = [NSDate dateWithTimeIntervalSinceNow:limit];
  while (!done() && [deadline timeIntervalSinceNow] > 0) {
    @autoreleasepool {
      [[NSRunLoop currentRunLoop] runMode:NSDefaultRunLoopMode
                               beforeDate:[NSDate dateWithTimeIntervalSinceNow:0.05]];
    }
  }
  return done();
}

NSArray *CallsNamed(NSString *name) {
  NSMutableArray *matching = [NSMutableArray array];
  for (NSDictionary *call in ZVFakeSketchCalls())
    if ([[call objectForKey:@"call"] isEqual:name])
      [matching addObject:call];
  return matching;
}

NSArray *RenderedLayers() {
  NSMutableArray *layers = [NSMutableArray array];
  for (NSDictionary *call in CallsNamed(@"exporter"))
    [layers addObject:[call objectForKey:@"layer"]];
  return layers;
}

class SketchExport : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = [[NSAutoreleasePool alloc] init];
    exporter_ = LoadExporter();
    ASSERT_NE(exporter_, Nil) << "bundle " << ZV_SKETCH_BUNDLE << " did not load";
    ZVFakeSketchOffer([ZVFakeExporterWithOptions class], [ZVFakeHighLevelExporter class]);
    ZVFakeSketchResetCalls();
    ZVFakeGateReset();
    char pattern[] = "/tmp/zv-sketch-export-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = [[NSString alloc] initWithUTF8String:pattern];
  }

  void TearDown() override {
    // A test that failed half way must not leave the queue stuck at the gate.
    ZVFakeGateOpen();
    [[NSFileManager defaultManager] removeItemAtPath:dir_ error:NULL];
    [dir_ release];
    ZVFakeSketchOffer(Nil, Nil);
    [pool_ release];
  }

  NSString *PathFor(NSString *name) { return [dir_ stringByAppendingPathComponent:name]; }

  ZVArtboardExportJob *Start(id layer, NSInteger scale, NSString *path) {
    return [exporter_ startWithLayer:layer scale:scale path:path];
  }

  NSDictionary *WaitForResult(ZVArtboardExportJob *job) {
    SpinUntil(^{ return (BOOL)(job.result != nil); });
    return job.result;
  }

  // Starts a plain export and waits for its result: the queue is then past
  // everything started before it, and the main queue past their deliveries.
  void WaitForQueueToPass() {
    ZVFakeLayer *marker = [ZVFakeLayer layerNamed:@"marker" width:1 height:1 render:ZVFakeRenderPNG];
    ZVArtboardExportJob *job = Start(marker, 1, PathFor(@"marker.png"));
    ASSERT_NE(job, nil);
    ASSERT_NE(WaitForResult(job), nil) << "the export queue did not get past the marker";
  }

  BOOL Exists(NSString *path) { return [[NSFileManager defaultManager] fileExistsAtPath:path]; }

  NSAutoreleasePool *pool_ = nil;
  Class exporter_ = Nil;
  NSString *dir_ = nil;
};

// --- Loading ---------------------------------------------------------------

TEST(SketchExportBundle, Load_ClassesFoundByNameComeFromTheBundle) {
  @autoreleasepool {
    NSBundle *bundle = nil;
    {
      GNUstepSetUp setUp;
      bundle = [NSBundle bundleWithPath:@ZV_SKETCH_BUNDLE];
      ASSERT_TRUE([bundle load]);
    }
    EXPECT_EQ(str([bundle bundleIdentifier]), "cn.kestrune.sketch.export");

    Class exporter = NSClassFromString(@"ZVArtboardExporter");
    Class job = NSClassFromString(@"ZVArtboardExportJob");
    ASSERT_NE(exporter, Nil);
    ASSERT_NE(job, Nil);
    EXPECT_EQ(exporter, [bundle principalClass]);
    EXPECT_EQ(exporter, (Class)objc_getClass("ZVArtboardExporter"));
    EXPECT_TRUE([exporter respondsToSelector:@selector(startWithLayer:scale:path:)]);
    EXPECT_TRUE([exporter respondsToSelector:@selector(exportAPI)]);
    EXPECT_TRUE([job instancesRespondToSelector:@selector(cancel)]);
    EXPECT_TRUE([job instancesRespondToSelector:@selector(isCancelled)]);

    // The code behind the class is the bundle's, not linked into this host.
    Method start = class_getClassMethod(exporter, @selector(startWithLayer:scale:path:));
    ASSERT_NE(start, (Method)NULL);
    Dl_info info;
    ASSERT_NE(dladdr((void *)method_getImplementation(start), &info), 0);
    EXPECT_EQ(std::string(info.dli_fname), std::string(ZV_SKETCH_EXECUTABLE));
  }
}

// --- Entry points ------------------------------------------------------------

struct EntryCase {
  const char *name;
  const char *exporter;   // class offered as MSExporter, or nullptr
  bool highLevel;         // MSSelfContainedHighLevelExporter exists
  const char *api;        // exportAPI, or nullptr for none
};

class SketchExportAPI : public SketchExport, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(SketchExportAPI, ExportAPI_FollowsTheEntryPointSketchOffers) {
  const EntryCase &c = GetParam();
  ZVFakeSketchOffer(c.exporter ? objc_getClass(c.exporter) : Nil,
                    c.highLevel ? [ZVFakeHighLevelExporter class] : Nil);
  NSString *api = [exporter_ exportAPI];
  if (c.api)
    EXPECT_EQ(str(api), c.api);
  else
    EXPECT_EQ(api, nil) << str(api);

  // Without an entry point nothing starts and Sketch is not asked anything.
  if (!c.api) {
    ZVFakeLayer *layer = [ZVFakeLayer layerNamed:@"a" width:2 height:2 render:ZVFakeRenderPNG];
    EXPECT_EQ(Start(layer, 1, PathFor(@"a.png")), nil);
    EXPECT_EQ([ZVFakeSketchCalls() count], 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, SketchExportAPI,
    ::testing::Values(
        EntryCase{"Options", "ZVFakeExporterWithOptions", true, "options"},
        EntryCase{"OptionsWinOverDriver", "ZVFakeExporterWithOptionsAndDriver", true, "options"},
        EntryCase{"DriverTakingObject", "ZVFakeExporterWithDriver", true, "driver"},
        EntryCase{"DriverTakingCGColorSpace", "ZVFakeExporterWithCGDriver", true, "driver-cg"},
        EntryCase{"DriverTakingConstPointer", "ZVFakeExporterWithConstDriver", true, "driver-cg"},
        EntryCase{"DriverTakingScalar", "ZVFakeExporterWithScalarDriver", true, nullptr},
        EntryCase{"NoEntryPoint", "ZVFakeExporterWithoutEntry", true, nullptr},
        EntryCase{"NoExporterClass", nullptr, true, nullptr},
        EntryCase{"NoHighLevelExporter", "ZVFakeExporterWithOptions", false, nullptr}),
    [](const ::testing::TestParamInfo<EntryCase> &info) { return std::string(info.param.name); });

// --- A successful export, per entry point --------------------------------------

struct RenderCase {
  const char *name;
  const char *exporter;
  NSInteger scale;
  const char *scales;    // the option text
  bool cgColorSpace;     // Sketch gets the CoreGraphics space, not the NSColorSpace
  bool withDriver;       // Sketch gets the high-level exporter's driver
  const char *reading;   // how the PNG bytes are read
};

class SketchExportRender : public SketchExport, public ::testing::WithParamInterface<RenderCase> {};

TEST_P(SketchExportRender, Export_WritesThePNGAndReportsItsSize) {
  const RenderCase &c = GetParam();
  ZVFakeSketchOffer(objc_getClass(c.exporter), [ZVFakeHighLevelExporter class]);
  // Wider than 255 pixels, so the size's byte order shows.
  ZVFakeLayer *layer = [ZVFakeLayer layerNamed:@"artboard" width:150 height:40 render:ZVFakeRenderPNG];
  NSString *path = PathFor(@"artboard.png");

  ZVArtboardExportJob *job = Start(layer, c.scale, path);
  ASSERT_NE(job, nil);
  EXPECT_EQ(job.result, nil) << "the result comes from the main queue, later";
  NSDictionary *result = WaitForResult(job);
  ASSERT_NE(result, nil);

  NSData *written = [NSData dataWithContentsOfFile:path];
  ASSERT_NE(written, nil);
  EXPECT_TRUE([written isEqual:ZVFakePNG(150 * c.scale, 40 * c.scale)]);
  EXPECT_TRUE([[result objectForKey:@"data"] isEqual:written]);
  EXPECT_EQ([[result objectForKey:@"width"] unsignedIntValue], 150u * c.scale);
  EXPECT_EQ([[result objectForKey:@"height"] unsignedIntValue], 40u * c.scale);
  EXPECT_GE([[result objectForKey:@"renderMs"] integerValue], 0);
  EXPECT_EQ([result objectForKey:@"error"], nil) << str(result);
  EXPECT_EQ([result objectForKey:@"stage"], nil);
  EXPECT_EQ([result count], 4u) << str(result);

  NSArray *highLevel = CallsNamed(@"highLevel");
  NSArray *exporter = CallsNamed(@"exporter");
  NSArray *reads = CallsNamed(@"read");
  ASSERT_EQ([highLevel count], 1u);
  ASSERT_EQ([exporter count], 1u);
  ASSERT_EQ([reads count], 1u);

  NSDictionary *options = [[highLevel objectAtIndex:0] objectForKey:@"options"];
  NSDictionary *expected = @{@"formats" : @"png", @"scales" : @(c.scales), @"trimmed" : @(NO)};
  EXPECT_TRUE([options isEqual:expected]) << str(options);
  EXPECT_TRUE([[[highLevel objectAtIndex:0] objectForKey:@"rectIsNull"] boolValue]);
  EXPECT_TRUE([[[highLevel objectAtIndex:0] objectForKey:@"formatsAreItsOwn"] boolValue]);

  NSDictionary *call = [exporter objectAtIndex:0];
  EXPECT_EQ(str([call objectForKey:@"entry"]), c.exporter);
  EXPECT_FALSE([[call objectForKey:@"onMain"] boolValue]);
  EXPECT_EQ(str([call objectForKey:@"queue"]), "cn.kestrune.sketch.export");
  NSColorSpace *sRGB = [NSColorSpace colorSpaceForSketchColorSpace:ZVFakeSketchSRGB];
  if (c.cgColorSpace)
    EXPECT_TRUE([[call objectForKey:@"colorSpace"] isEqual:[NSValue valueWithPointer:[sRGB CGColorSpace]]]);
  else
    EXPECT_EQ([call objectForKey:@"colorSpace"], sRGB);
  id driver = [[highLevel objectAtIndex:0] objectForKey:@"driver"];
  EXPECT_EQ([call objectForKey:@"driver"], c.withDriver ? driver : [NSNull null]);
  EXPECT_EQ([call objectForKey:@"options"], [NSNull null]);
  EXPECT_EQ(str([[reads objectAtIndex:0] objectForKey:@"selector"]), c.reading);
}

INSTANTIATE_TEST_SUITE_P(
    EntryPoints, SketchExportRender,
    ::testing::Values(
        RenderCase{"Options", "ZVFakeExporterWithOptions", 2, "2", true, false, "dataAndReturnError:"},
        RenderCase{"Driver", "ZVFakeExporterWithDriver", 2, "2", false, true, "data"},
        RenderCase{"DriverCG", "ZVFakeExporterWithCGDriver", 2, "2", true, true, "data"},
        RenderCase{"DriverConstPointer", "ZVFakeExporterWithConstDriver", 1, "1", true, true, "data"},
        RenderCase{"OptionsAtScale10", "ZVFakeExporterWithOptions", 10, "10", true, false,
                   "dataAndReturnError:"}),
    [](const ::testing::TestParamInfo<RenderCase> &info) { return std::string(info.param.name); });

// --- Failures ------------------------------------------------------------------

struct FailureCase {
  const char *name;
  const char *exporter;
  ZVFakeRender render;
  const char *error;
  bool renderMs;  // rendering returned before the failure
};

class SketchExportFailure : public SketchExport, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SketchExportFailure, Export_ReportsRenderFailureAndWritesNothing) {
  const FailureCase &c = GetParam();
  ZVFakeSketchOffer(objc_getClass(c.exporter), [ZVFakeHighLevelExporter class]);
  ZVFakeLayer *layer = [ZVFakeLayer layerNamed:@"broken" width:8 height:8 render:c.render];
  NSString *path = PathFor(@"broken.png");

  ZVArtboardExportJob *job = Start(layer, 2, path);
  ASSERT_NE(job, nil);
  NSDictionary *result = WaitForResult(job);
  ASSERT_NE(result, nil);

  EXPECT_EQ(str([result objectForKey:@"error"]), c.error);
  EXPECT_EQ(str([result objectForKey:@"stage"]), "render");
  EXPECT_EQ([result objectForKey:@"renderMs"] != nil, c.renderMs) << str(result);
  EXPECT_EQ([result objectForKey:@"data"], nil);
  EXPECT_EQ([result objectForKey:@"width"], nil);
  EXPECT_EQ([result objectForKey:@"height"], nil);
  EXPECT_FALSE(Exists(path));
}

INSTANTIATE_TEST_SUITE_P(
    Renderers, SketchExportFailure,
    ::testing::Values(
        FailureCase{"ShortPNG", "ZVFakeExporterWithOptions", ZVFakeRenderShortPNG, "Sketch returned no PNG", true},
        FailureCase{"NotPNG", "ZVFakeExporterWithDriver", ZVFakeRenderNotPNG, "Sketch returned no PNG", true},
        FailureCase{"Nothing", "ZVFakeExporterWithCGDriver", ZVFakeRenderNothing, "Sketch returned no PNG", true},
        FailureCase{"NothingWithError", "ZVFakeExporterWithOptions", ZVFakeRenderNothingWithError,
                    "The layer could not be rendered.", true},
        FailureCase{"ShortWithError", "ZVFakeExporterWithOptions", ZVFakeRenderShortWithError,
                    "The layer could not be rendered.", true},
        // The driver entry points have no error to report.
        FailureCase{"DriverIgnoresError", "ZVFakeExporterWithDriver", ZVFakeRenderNothingWithError,
                    "Sketch returned no PNG", true},
        FailureCase{"Exception", "ZVFakeExporterWithOptions", ZVFakeRenderRaise,
                    "ZVFakeRenderException: layer broken vanished", false},
        FailureCase{"ExceptionFromDriver", "ZVFakeExporterWithCGDriver", ZVFakeRenderRaise,
                    "ZVFakeRenderException: layer broken vanished", false},
        // Objective-C can throw any object. (A C++ exception cannot be
        // caught in Objective-C++ on the GNU runtime at all, so that case
        // is left to macOS.)
        FailureCase{"ThrownObject", "ZVFakeExporterWithOptions", ZVFakeRenderThrowObject,
                    "exception: layer broken vanished", false}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

TEST_F(SketchExport, Export_UnwritablePathReportsTheFileSystemsError) {
  struct {
    const char *what;
    NSString *path;
  } cases[] = {
      {"missing folder", PathFor(@"missing/out.png")},
      {"a folder in the way", PathFor(@"taken")},
  };
  ASSERT_TRUE([[NSFileManager defaultManager] createDirectoryAtPath:PathFor(@"taken")
                                        withIntermediateDirectories:NO
                                                         attributes:nil
                                                              error:NULL]);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ZVFakeLayer *layer = [ZVFakeLayer layerNamed:@"art" width:3 height:2 render:ZVFakeRenderPNG];
    ZVArtboardExportJob *job = Start(layer, 1, c.path);
    ASSERT_NE(job, nil);
    NSDictionary *result = WaitForResult(job);
    ASSERT_NE(result, nil);

    // What Foundation says about writing there.
    NSError *expected = nil;
    ASSERT_FALSE([ZVFakePNG(3, 2) writeToURL:[NSURL fileURLWithPath:c.path]
                                      options:NSDataWritingAtomic
                                        error:&expected]);
    ASSERT_NE(expected, nil);
    EXPECT_EQ(str([result objectForKey:@"error"]), str([expected localizedDescription]));
    EXPECT_NE(str([result objectForKey:@"error"]), "Could not write export");
    EXPECT_EQ(str([result objectForKey:@"stage"]), "write");
    EXPECT_NE([result objectForKey:@"renderMs"], nil);
    EXPECT_EQ([result objectForKey:@"data"], nil);
    EXPECT_EQ([result objectForKey:@"width"], nil);
  }
  EXPECT_FALSE(Exists(PathFor(@"missing")));
}

// Failures found before anything is queued give no job at all.
TEST_F(SketchExport, Start_ReturnsNoneWithoutLayerRequestOrColorSpace) {
  ZVFakeLayer *withoutRequest = [ZVFakeLayer layerNamed:@"empty" width:4 height:4 render:ZVFakeRenderPNG];
  withoutRequest->_withoutRequest = YES;
  ZVFakeLayer *unknownSpace = [ZVFakeLayer layerNamed:@"odd" width:4 height:4 render:ZVFakeRenderPNG];
  unknownSpace->_sketchColorSpace = ZVFakeSketchUnknown;
  struct {
    const char *what;
    ZVFakeLayer *layer;
  } cases[] = {
      {"no layer", nil},
      {"no export request", withoutRequest},
      {"no colour space", unknownSpace},
  };
  for (const char *exporter : {"ZVFakeExporterWithOptions", "ZVFakeExporterWithDriver"}) {
    ZVFakeSketchOffer(objc_getClass(exporter), [ZVFakeHighLevelExporter class]);
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(exporter) + ": " + c.what);
      NSString *path = PathFor(@"none.png");
      EXPECT_EQ(Start(c.layer, 2, path), nil);
      EXPECT_FALSE(Exists(path));
    }
  }
  WaitForQueueToPass();
  EXPECT_TRUE([RenderedLayers() isEqual:@[ @"marker" ]]) << str(RenderedLayers());
}

// --- Threads ------------------------------------------------------------------

}  // namespace

// Records the assertion, then raises an exception of its own: GNUstep
// declares the handler's method as never returning.
@interface ZVRecordingAssertionHandler : NSAssertionHandler {
 @public
  NSString *_description;
}
@end

@implementation ZVRecordingAssertionHandler
- (void)dealloc {
  [_description release];
  [super dealloc];
}
- (void)handleFailureInMethod:(SEL)selector
                       object:(id)object
                         file:(NSString *)fileName
                   lineNumber:(NSInteger)line
                  description:(NSString *)format, ... {
  va_list arguments;
  va_start(arguments, format);
  [_description release];
  _description = [[NSString alloc] initWithFormat:format arguments:arguments];
  va_end(arguments);
  @throw [NSException exceptionWithName:@"ZVRecordedAssertion" reason:_description userInfo:nil];
}
@end

// Calls startWithLayer:scale:path: on a thread of its own, once with the
// default assertion handler and once with a recording one.
@interface ZVOffMainCaller : NSObject {
 @public
  Class _exporter;
  id _layer;
  NSString *_path;
  NSString *_exceptionName;
  NSString *_exceptionReason;
  NSString *_recorded;
  NSString *_recordedExceptionName;
  std::atomic<bool> *_done;
}
- (void)run:(id)unused;
@end

@implementation ZVOffMainCaller
- (void)run:(id)unused {
  @autoreleasepool {
    @try {
      [_exporter startWithLayer:_layer scale:1 path:_path];
    } @catch (NSException *exception) {
      _exceptionName = [[exception name] copy];
      _exceptionReason = [[exception reason] copy];
    }
    ZVRecordingAssertionHandler *handler = [[[ZVRecordingAssertionHandler alloc] init] autorelease];
    NSMutableDictionary *threadDictionary = [[NSThread currentThread] threadDictionary];
    [threadDictionary setObject:handler forKey:NSAssertionHandlerKey];
    @try {
      [_exporter startWithLayer:_layer scale:1 path:_path];
    } @catch (NSException *exception) {
      _recordedExceptionName = [[exception name] copy];
    }
    _recorded = [handler->_description copy];
    [threadDictionary removeObjectForKey:NSAssertionHandlerKey];
  }
  _done->store(true);
}
- (void)dealloc {
  [_exceptionName release];
  [_exceptionReason release];
  [_recorded release];
  [_recordedExceptionName release];
  [super dealloc];
}
@end

namespace {

TEST_F(SketchExport, Start_OffTheMainThreadFailsTheAssertion) {
  std::atomic<bool> done{false};
  ZVOffMainCaller *caller = [[[ZVOffMainCaller alloc] init] autorelease];
  caller->_exporter = exporter_;
  caller->_layer = [ZVFakeLayer layerNamed:@"art" width:2 height:2 render:ZVFakeRenderPNG];
  caller->_path = PathFor(@"art.png");
  caller->_done = &done;
  [NSThread detachNewThreadSelector:@selector(run:) toTarget:caller withObject:nil];
  std::atomic<bool> *finished = &done;
  ASSERT_TRUE(SpinUntil(^{ return (BOOL)finished->load(); }));

  EXPECT_EQ(str(caller->_exceptionName), str(NSInternalInconsistencyException));
  EXPECT_NE(str(caller->_exceptionReason).find("Prepare Sketch export requests on the main thread"),
            std::string::npos)
      << str(caller->_exceptionReason);
  EXPECT_EQ(str(caller->_recorded), "Prepare Sketch export requests on the main thread");
  EXPECT_EQ(str(caller->_recordedExceptionName), "ZVRecordedAssertion");
  EXPECT_EQ([ZVFakeSketchCalls() count], 0u) << "Sketch was touched off the main thread";
}

// --- Cancellation and order -------------------------------------------------------

// "Right after start" is before the queue reaches the job; how far an idle
// queue gets before the caller's next line is up to the scheduler, so a
// blocked export holds the queue here.
TEST_F(SketchExport, Cancel_RightAfterStartSkipsTheWork) {
  ZVFakeLayer *blocker = [ZVFakeLayer layerNamed:@"blocker" width:2 height:2 render:ZVFakeRenderAfterGate];
  ZVArtboardExportJob *first = Start(blocker, 1, PathFor(@"blocker.png"));
  ASSERT_NE(first, nil);
  ASSERT_TRUE(ZVFakeGateWaitForArrival(kLimit));

  NSString *path = PathFor(@"cancelled.png");
  ZVArtboardExportJob *job =
      Start([ZVFakeLayer layerNamed:@"cancelled" width:2 height:2 render:ZVFakeRenderPNG], 1, path);
  ASSERT_NE(job, nil);
  [job cancel];
  EXPECT_TRUE(job.isCancelled);
  ZVFakeGateOpen();

  WaitForQueueToPass();
  EXPECT_NE(first.result, nil);
  EXPECT_EQ(job.result, nil);
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE([RenderedLayers() isEqual:(@[ @"blocker", @"marker" ])]) << str(RenderedLayers());
}

TEST_F(SketchExport, Cancel_DuringRenderingWritesNothing) {
  NSString *path = PathFor(@"art.png");
  ZVArtboardExportJob *job =
      Start([ZVFakeLayer layerNamed:@"art" width:2 height:2 render:ZVFakeRenderAfterGate], 2, path);
  ASSERT_NE(job, nil);
  ASSERT_TRUE(ZVFakeGateWaitForArrival(kLimit));
  [job cancel];
  ZVFakeGateOpen();

  WaitForQueueToPass();
  EXPECT_EQ(job.result, nil);
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE([RenderedLayers() isEqual:(@[ @"art", @"marker" ])]) << str(RenderedLayers());
}

TEST_F(SketchExport, Cancel_AfterTheWriteOnlyWithholdsTheResult) {
  NSString *path = PathFor(@"art.png");
  ZVArtboardExportJob *job = Start([ZVFakeLayer layerNamed:@"art" width:2 height:2 render:ZVFakeRenderPNG], 1, path);
  ASSERT_NE(job, nil);
  ZVArtboardExportJob *next =
      Start([ZVFakeLayer layerNamed:@"next" width:2 height:2 render:ZVFakeRenderAfterGate], 1, PathFor(@"next.png"));
  ASSERT_NE(next, nil);
  // Once the next export renders, the first has written its file and queued
  // its result for the main thread, which has not run since.
  ASSERT_TRUE(ZVFakeGateWaitForArrival(kLimit));
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(job.result, nil);
  [job cancel];
  ZVFakeGateOpen();

  ASSERT_NE(WaitForResult(next), nil);
  EXPECT_EQ(job.result, nil);
  EXPECT_TRUE(Exists(path));
}

TEST_F(SketchExport, Cancel_AfterTheResultClearsIt) {
  ZVArtboardExportJob *job =
      Start([ZVFakeLayer layerNamed:@"art" width:2 height:2 render:ZVFakeRenderPNG], 1, PathFor(@"art.png"));
  ASSERT_NE(job, nil);
  ASSERT_NE(WaitForResult(job), nil);
  [job cancel];
  EXPECT_TRUE(job.isCancelled);
  EXPECT_EQ(job.result, nil);
}

TEST_F(SketchExport, Export_BackToBackRunInOrderEachWithItsOwnResult) {
  ZVFakeSketchOffer([ZVFakeExporterWithCGDriver class], [ZVFakeHighLevelExporter class]);
  NSString *firstPath = PathFor(@"first.png");
  NSString *secondPath = PathFor(@"second.png");
  ZVArtboardExportJob *first =
      Start([ZVFakeLayer layerNamed:@"first" width:300 height:20 render:ZVFakeRenderPNG], 1, firstPath);
  ZVArtboardExportJob *second =
      Start([ZVFakeLayer layerNamed:@"second" width:7 height:5 render:ZVFakeRenderPNG], 3, secondPath);
  ASSERT_NE(first, nil);
  ASSERT_NE(second, nil);

  ASSERT_NE(WaitForResult(second), nil);
  ASSERT_NE(first.result, nil) << "the second result came before the first";
  EXPECT_TRUE([RenderedLayers() isEqual:(@[ @"first", @"second" ])]) << str(RenderedLayers());
  EXPECT_EQ([[first.result objectForKey:@"width"] unsignedIntValue], 300u);
  EXPECT_EQ([[second.result objectForKey:@"width"] unsignedIntValue], 21u);
  EXPECT_EQ([[second.result objectForKey:@"height"] unsignedIntValue], 15u);
  EXPECT_TRUE([[first.result objectForKey:@"data"] isEqual:[NSData dataWithContentsOfFile:firstPath]]);
  EXPECT_TRUE([[second.result objectForKey:@"data"] isEqual:[NSData dataWithContentsOfFile:secondPath]]);
}

// --- The job itself ---------------------------------------------------------------

TEST_F(SketchExport, Job_ResultIsACopy) {
  ZVArtboardExportJob *job = [[[NSClassFromString(@"ZVArtboardExportJob") alloc] init] autorelease];
  NSMutableDictionary *result = [NSMutableDictionary dictionaryWithObject:@1 forKey:@"renderMs"];
  job.result = result;
  [result setObject:@"late" forKey:@"error"];
  EXPECT_EQ([job.result count], 1u);
  EXPECT_FALSE(job.isCancelled);
}

// Manual retain/release: the queued work must let go of what it kept alive.
TEST_F(SketchExport, Export_ReleasesSketchsObjectsWhenDone) {
  ZVFakeSketchStartCounting();
  for (const char *exporter : {"ZVFakeExporterWithOptions", "ZVFakeExporterWithDriver"}) {
    ZVFakeSketchOffer(objc_getClass(exporter), [ZVFakeHighLevelExporter class]);
    @autoreleasepool {
      ZVArtboardExportJob *done =
          Start([ZVFakeLayer layerNamed:@"done" width:2 height:2 render:ZVFakeRenderPNG], 1, PathFor(@"done.png"));
      ZVArtboardExportJob *failed =
          Start([ZVFakeLayer layerNamed:@"failed" width:2 height:2 render:ZVFakeRenderRaise], 1, PathFor(@"failed.png"));
      ZVArtboardExportJob *cancelled =
          Start([ZVFakeLayer layerNamed:@"cancelled" width:2 height:2 render:ZVFakeRenderPNG], 1, PathFor(@"c.png"));
      [cancelled cancel];
      ASSERT_NE(WaitForResult(done), nil);
      ASSERT_NE(WaitForResult(failed), nil);
      WaitForQueueToPass();
    }
  }
  ZVFakeSketchResetCalls();  // the log keeps what Sketch was given
  EXPECT_TRUE(SpinUntil(^{ return (BOOL)(ZVFakeSketchLiveObjects() == 0); }))
      << ZVFakeSketchLiveObjects() << " fake Sketch objects still alive";
}

}  // namespace

int main(int argc, char **argv) {
  @autoreleasepool {
    // libobjc4 runs +initialize under its global lock: initialise the run
    // loop and the classes the export thread uses here, before any thread
    // exists, or a thread starting up can deadlock with the main thread.
    {
      GNUstepSetUp setUp;
      [[NSRunLoop currentRunLoop] runMode:NSDefaultRunLoopMode beforeDate:[NSDate date]];
    }
    for (Class cls : {[NSThread class], [NSData class], [NSMutableData class], [NSURL class], [NSError class],
                      [NSException class], [NSNumber class], [NSNull class], [NSValue class],
                      [NSMutableDictionary class], [NSFileManager class], [NSCondition class]})
      (void)cls;
    ZVFakeSketchInitialize();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
}
