// The part of Grand Central Dispatch the bundle uses. Debian 12 has no
// libdispatch: serial queues run their blocks in order on a thread of their
// own; the main queue runs its blocks on the main thread whenever the main
// run loop runs (as NSApplication's does in a design tool).
//
// As on macOS (OS_OBJECT_USE_OBJC), a queue is an Objective-C object:
// dispatch_retain/dispatch_release are -retain/-release. A serial queue's
// thread keeps the queue alive, so a queue lives as long as the process.
#pragma once
#import <Foundation/Foundation.h>

@protocol OS_dispatch_queue <NSObject>
@end
typedef NSObject<OS_dispatch_queue> *dispatch_queue_t;
typedef void *dispatch_queue_attr_t;
typedef void (^dispatch_block_t)(void);
typedef long dispatch_once_t;

#define DISPATCH_QUEUE_SERIAL ((dispatch_queue_attr_t)0)
#define DISPATCH_CURRENT_QUEUE_LABEL ((dispatch_queue_t)0)

#ifdef __cplusplus
extern "C" {
#endif
dispatch_queue_t dispatch_queue_create(const char *label, dispatch_queue_attr_t attr);
dispatch_queue_t dispatch_get_main_queue(void);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_once(dispatch_once_t *predicate, dispatch_block_t block);
// DISPATCH_CURRENT_QUEUE_LABEL names the queue the caller runs on ("" off any queue).
const char *dispatch_queue_get_label(dispatch_queue_t queue);
void dispatch_retain(dispatch_queue_t queue);
void dispatch_release(dispatch_queue_t queue);
#ifdef __cplusplus
}
#endif
