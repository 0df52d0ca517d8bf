// Connects the history store to the preview state and to start-up: the
// recorder that saves each new image of the active tool, and the purge task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "history/store.h"
#include "logging/logger.h"
#include "settings/store.h"
#include "sync/state.h"

namespace zv::helper {

// A State listener that saves images of the active tool into the history.
//
// State calls listeners on the thread of a plug-in session, so the recorder
// never touches the disk there: it hands each image to a serial queue on
// `ex` (hashing and writing happen there, in arrival order) and drops the
// image with a warning when `capacity` saves are already waiting.
//
// The tool of an image is taken from OnToolImageChanged, which State calls
// just before OnImageChanged on the same thread with the same image, rather
// than from a later ActiveTool() read: another session may have switched
// tools in between, and the image would then be filed under the wrong tool.
// A rebroadcast (no preceding OnToolImageChanged) falls back to ActiveTool().
class historyRecorder : public sync::Listener, public sync::ToolImageListener {
 public:
  historyRecorder(std::shared_ptr<history::Store> store, const std::shared_ptr<sync::State>& state,
                  logging::Logger log, boost::asio::any_io_executor ex, std::size_t capacity);

  void OnActiveArtboardChanged(const std::string&) override {}
  void OnArtboardListChanged(const std::vector<sync::Artboard>&, const std::string&) override {}
  void OnImageChanged(const sync::ImagePtr& image) override;
  void OnToolImageChanged(const std::string& tool, const sync::ImagePtr& image) override;

  // The name of artboard `id` in the tool's list, "" when it has none.
  std::string artboardName(const std::string& tool, const std::string& id) const;

 private:
  std::shared_ptr<history::Store> store;
  std::weak_ptr<sync::State> state;  // State holds the recorder: no cycle
  logging::Logger log;
  boost::asio::any_io_executor ex;
  std::size_t capacity;
  struct queueState {
    std::atomic<std::size_t> pending{0};
    std::atomic<bool> dropping{false};
  };
  std::shared_ptr<queueState> queue;  // shared with queued saves
};

struct HistoryRecorderOptions {
  // Where saves run; empty: a strand of the blocking pool.
  boost::asio::any_io_executor executor;
  std::size_t capacity = 16;
};

std::shared_ptr<historyRecorder> newHistoryRecorder(std::shared_ptr<history::Store> store,
                                                    const std::shared_ptr<sync::State>& state, logging::Logger log,
                                                    HistoryRecorderOptions opts = {});

// Purges history day folders past the retention in the settings: once at
// once, then every `interval` until `ctx` ends. Each purge runs on the
// blocking pool and reads the retention afresh; errors are logged as
// "history cleanup failed". Start it with base::Spawn so that a fault
// reaches the crash catcher.
boost::asio::awaitable<void> runHistoryCleanup(base::Context ctx, std::shared_ptr<history::Store> store,
                                               std::shared_ptr<settings::Store> settings, logging::Logger log,
                                               std::chrono::steady_clock::duration interval = std::chrono::hours(24));

}  // namespace zv::helper
