// Renders one Sketch layer to a PNG file through Sketch's own exporter, off
// the main thread. The Sketch plug-in loads this bundle into Sketch and finds
// ZVArtboardExporter by name.
#import <Foundation/Foundation.h>

// One export in progress. Its result is set, and read, on the main thread.
@interface ZVArtboardExportJob : NSObject {
  NSDictionary *_result;
  BOOL _cancelled;  // written on the main thread, read on the export queue: atomic accessors only
}

// Nil while the export runs and for good once cancelled. Otherwise, when
// done: "renderMs" (when Sketch's renderer returned) and either "width",
// "height" and "data" (the PNG written), or "error" and "stage"
// ("render" or "write").
@property (nonatomic, copy) NSDictionary *result;

// Safe to read from any thread.
@property (atomic, getter=isCancelled) BOOL cancelled;

// Stops the export as far as it has not gone yet: before rendering it is
// skipped, before the write nothing is written, and after the write only the
// result is withheld (the file stays). Call on the main thread, like every
// access to result.
- (void)cancel;

@end

@interface ZVArtboardExporter : NSObject

// Which of Sketch's exporter entry points this Sketch offers: "options",
// "driver" or "driver-cg"; nil when none is usable.
+ (NSString *)exportAPI;

// Starts rendering layer at the integer scale and writing the PNG to path, on
// the one serial export queue of the process; returns the job, or nil when
// this Sketch offers no usable exporter, the layer is nil, or Sketch makes no
// export request or colour space for it. Main thread only: called elsewhere,
// it fails an assertion through the current NSAssertionHandler.
+ (ZVArtboardExportJob *)startWithLayer:(id)layer scale:(NSInteger)scale path:(NSString *)path;

@end
