/*
 * Saves preview images into the history without holding up the thread that delivers them, and
 * purges old history on a timer. A tool-image call leaves a note in thread-local storage, and the
 * image call that follows on the same thread uses it up to learn which tool the image belongs to.
 * The save is then posted to an executor, with a shared counter bounding the backlog. The purge
 * loop is a separate coroutine that takes no part in that counter.
 */
#include "history.h"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/task.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace zv::helper {

namespace {

// The last image this thread passed to OnToolImageChanged, and its tool.
// Weak, so that an image whose OnImageChanged never comes is not kept alive.
struct toolOfImage {
  // Only compared, never dereferenced; it keeps recorders that share a thread from using each
  // other's note.
  const historyRecorder* recorder = nullptr;
  std::weak_ptr<const sync::ImageData> image;
  std::string tool;
};
// One note for each thread, so sessions on different threads cannot overwrite each other's and no
// lock is needed.
thread_local toolOfImage lastToolImage;

// A coroutine of its own, so that the blocking call can be spawned on another executor. Taking the
// store by value keeps it alive until the purge ends.
asio::awaitable<std::pair<int, std::optional<base::Error>>> purgeOnce(std::shared_ptr<history::Store> store,
                                                                      std::int64_t days) {
  co_return store->Cleanup(days);
}

}  // namespace

historyRecorder::historyRecorder(std::shared_ptr<history::Store> store_, const std::shared_ptr<sync::State>& state_,
                                 logging::Logger log_, asio::any_io_executor ex_, std::size_t capacity_)
    : store(std::move(store_)),
      state(state_),
      log(std::move(log_)),
      ex(std::move(ex_)),
      capacity(capacity_),
      queue(std::make_shared<queueState>()) {}

void historyRecorder::OnToolImageChanged(const std::string& tool, const sync::ImagePtr& image) {
  lastToolImage = {this, image, tool};
}

void historyRecorder::OnImageChanged(const sync::ImagePtr& image) {
  if (!image) return;
  auto st = state.lock();
  if (!st) return;
  std::string tool;
  // An expired weak pointer locks to null, which cannot equal the image, already known not to be
  // null.
  if (lastToolImage.recorder == this && lastToolImage.image.lock() == image) {
    tool = std::move(lastToolImage.tool);
  } else {
    tool = st->ActiveTool();
  }
  // Used up here, so a later rebroadcast of the same image on this thread asks for the active
  // tool.
  lastToolImage = {};
  if (tool.empty()) return;

  // Looked up before queueing, so a rename while the save waits does not change the name it is
  // filed with.
  std::string name = artboardName(tool, image->ArtboardID);
  // Takes a place first and gives it back when there was none. fetch_add returns the old count, so
  // two sessions cannot both get the last place: with a capacity of 16, an image that finds 16
  // pending is dropped.
  if (queue->pending.fetch_add(1) >= capacity) {
    queue->pending.fetch_sub(1);
    // Once per backlog, not once per image: a stalled disk must not flood the log too.
    if (!queue->dropping.exchange(true)) {
      log.Warn("history save dropped; saves are falling behind", {{"tool", tool}, {"artboard", image->ArtboardID}});
    }
    return;
  }
  // The task holds its own copies of everything it uses, so it can still run after the recorder is
  // gone.
  asio::post(ex, [store = store, log = log, queue = queue, tool = std::move(tool), name = std::move(name), image] {
    auto r = store->Save(tool, image->ArtboardID, name, image->Format, image->Bytes.view());
    if (!r) log.Warn("history save failed", {{"tool", tool}, {"artboard", image->ArtboardID}, {"err", r.error()}});
    // Released after the save, so the one in progress counts towards the capacity; a failed save
    // gives its place back too.
    queue->pending.fetch_sub(1);
    // A finished save ends the backlog, and the next drop warns again.
    queue->dropping.store(false);
  });
}

std::string historyRecorder::artboardName(const std::string& tool, const std::string& id) const {
  auto st = state.lock();
  if (!st) return "";
  for (const auto& a : st->ToolArtboards(tool)) {
    if (a.ID == id) return a.Name;
  }
  return "";
}

std::shared_ptr<historyRecorder> newHistoryRecorder(std::shared_ptr<history::Store> store,
                                                    const std::shared_ptr<sync::State>& state, logging::Logger log,
                                                    HistoryRecorderOptions opts) {
  asio::any_io_executor ex = opts.executor;
  // The strand runs saves one at a time and in order, however many threads the pool has. An
  // executor passed in by the caller is used as it is and must bring that order itself.
  if (!ex) ex = asio::make_strand(base::BlockingPool().get_executor());
  return std::make_shared<historyRecorder>(std::move(store), state, std::move(log), std::move(ex), opts.capacity);
}

asio::awaitable<void> runHistoryCleanup(base::Context ctx, std::shared_ptr<history::Store> store,
                                        std::shared_ptr<settings::Store> settings, logging::Logger log,
                                        std::chrono::steady_clock::duration interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!ctx.IsDone()) {
    const std::int64_t days = settings->Snapshot().HistoryRetentionDays;
    // Removing folders blocks; it runs on the blocking pool, not on an I/O
    // thread. The operation is a named local: g++ 12 mishandles temporaries
    // with destructors inside a co_await expression.
    auto purge = asio::co_spawn(base::BlockingPool().get_executor(), purgeOnce(store, days), asio::use_awaitable);
    const auto result = co_await std::move(purge);
    // A failed purge does not end the loop; the next try comes after the usual interval.
    if (result.second) log.Warn("history cleanup failed", {{"err", *result.second}});
    timer.expires_after(interval);
    // Waits for whichever finishes first and cancels the other. Index 0 is the context ending, so
    // shutdown need not wait out the interval.
    auto which = co_await (ctx.Done() || timer.async_wait(asio::use_awaitable));
    if (which.index() == 0) break;
  }
}

}  // namespace zv::helper
