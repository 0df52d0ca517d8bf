// Serial dispatch queues on NSThreads and a main queue run by the main run
// loop: see dispatch/dispatch.h for what is (and is not) offered.
#import <dispatch/dispatch.h>
#include <Block.h>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {
// Heap copies of blocks (from _Block_copy) waiting to run, oldest first.
struct BlockFifo {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<void *> blocks;
};
}  // namespace

@interface ZVDispatchQueue : NSObject <OS_dispatch_queue> {
  NSString *_label;
  BlockFifo *_fifo;
  BOOL _isMain;
}
- (instancetype)initWithLabel:(const char *)label main:(BOOL)isMain;
- (void)enqueue:(dispatch_block_t)block;
- (void)drain;
- (const char *)label;
@end

static thread_local ZVDispatchQueue *currentQueue = nil;

static ZVDispatchQueue *mainQueue(void) {
  // Created on first use; the main run loop is where it runs, whatever thread asks first.
  static ZVDispatchQueue *queue =
      [[ZVDispatchQueue alloc] initWithLabel:"com.apple.main-thread" main:YES];
  return queue;
}

static void runHeapBlock(ZVDispatchQueue *queue, void *block) {
  ZVDispatchQueue *outer = currentQueue;
  currentQueue = queue;
  @autoreleasepool {
    ((dispatch_block_t)block)();
  }
  currentQueue = outer;
  _Block_release(block);
}

@implementation ZVDispatchQueue

- (instancetype)initWithLabel:(const char *)label main:(BOOL)isMain {
  if ((self = [super init])) {
    _label = [[NSString alloc] initWithUTF8String:label ? label : ""];
    _fifo = new BlockFifo;
    _isMain = isMain;
    if (!isMain) {
      // The thread retains its target: the queue lives while its thread runs.
      NSThread *worker = [[NSThread alloc] initWithTarget:self selector:@selector(runWorker) object:nil];
      [worker start];
      [worker release];
    }
  }
  return self;
}

- (void)dealloc {
  [_label release];
  delete _fifo;
  [super dealloc];
}

- (const char *)label {
  return [_label UTF8String];
}

- (void)enqueue:(dispatch_block_t)block {
  void *heapBlock = _Block_copy((const void *)block);
  {
    std::lock_guard<std::mutex> lock(_fifo->mu);
    _fifo->blocks.push_back(heapBlock);
  }
  _fifo->ready.notify_one();
  if (_isMain)
    [self performSelectorOnMainThread:@selector(drain) withObject:nil waitUntilDone:NO];
}

- (void *)takeWaiting:(BOOL)wait {
  std::unique_lock<std::mutex> lock(_fifo->mu);
  if (wait)
    _fifo->ready.wait(lock, [self] { return !_fifo->blocks.empty(); });
  if (_fifo->blocks.empty())
    return NULL;
  void *block = _fifo->blocks.front();
  _fifo->blocks.pop_front();
  return block;
}

- (void)runWorker {
  @autoreleasepool {
    [[NSThread currentThread] setName:_label];
  }
  for (;;)
    runHeapBlock(self, [self takeWaiting:YES]);
}

// Runs what was queued so far; one perform per enqueue, so nothing is left
// behind even when an earlier drain already took this block.
- (void)drain {
  while (void *block = [self takeWaiting:NO])
    runHeapBlock(self, block);
}

@end

extern "C" {

dispatch_queue_t dispatch_queue_create(const char *label, dispatch_queue_attr_t) {
  return [[ZVDispatchQueue alloc] initWithLabel:label main:NO];
}

dispatch_queue_t dispatch_get_main_queue(void) {
  return mainQueue();
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
  [(ZVDispatchQueue *)queue enqueue:block];
}

void dispatch_once(dispatch_once_t *predicate, dispatch_block_t block) {
  static std::mutex mu;
  if (__atomic_load_n(predicate, __ATOMIC_ACQUIRE) != 0)
    return;
  std::lock_guard<std::mutex> lock(mu);
  if (*predicate == 0) {
    block();
    __atomic_store_n(predicate, ~0l, __ATOMIC_RELEASE);
  }
}

const char *dispatch_queue_get_label(dispatch_queue_t queue) {
  if (queue == DISPATCH_CURRENT_QUEUE_LABEL) {
    if (currentQueue)
      return [currentQueue label];
    return [NSThread isMainThread] ? [mainQueue() label] : "";
  }
  return [(ZVDispatchQueue *)queue label];
}

void dispatch_retain(dispatch_queue_t queue) {
  [queue retain];
}

void dispatch_release(dispatch_queue_t queue) {
  [queue release];
}

}  // extern "C"
