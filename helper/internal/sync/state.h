// State: the one shared record of what every connected design tool shows.
//
// Plug-in sessions write into it; the LAN server, the history recorder, the
// signaling manager and the mDNS advertiser listen to it. One reader/writer
// lock `mu` guards every field. Listeners are called after the lock is
// released, on the caller's thread, in the order they were added, with copies
// taken under the lock; a listener may therefore call back into State, and
// must itself be safe to call from several threads at once. Every operation
// may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sync/types.h"

namespace zv::sync {

// Notifications about the selected tool.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void OnActiveArtboardChanged(const std::string& artboard_id) = 0;
  virtual void OnArtboardListChanged(const std::vector<Artboard>& artboards, const std::string& active) = 0;
  virtual void OnImageChanged(const ImagePtr& image) = 0;
};

// Implemented in addition to Listener by listeners that follow the selection.
class ToolListener {
 public:
  virtual ~ToolListener() = default;
  virtual void OnActiveToolChanged(const std::string& tool) = 0;
};

// Implemented in addition to Listener by listeners that want every tool's images.
class ToolImageListener {
 public:
  virtual ~ToolImageListener() = default;
  virtual void OnToolImageChanged(const std::string& tool, const ImagePtr& image) = 0;
};

enum class SelectOutcome { Streaming = 0, Waiting = 1 };

struct StateSnapshot {
  std::string Tool;
  std::vector<std::string> Tools;
  std::vector<Artboard> Artboards;
  std::string ActiveArtboard;
  ImagePtr Image;
};

class State {
 public:
  static std::shared_ptr<State> New();

  // Adds a listener; it also receives ToolListener and ToolImageListener
  // calls when it implements those interfaces. State does not own its
  // listeners: most of them hold the State, and owning them back would keep
  // both alive forever. A listener is called until its last owner lets go.
  void AddListener(const std::shared_ptr<Listener>& listener);

  void RegisterTool(const std::string& tool);
  void UnregisterTool(const std::string& tool);
  SelectOutcome SelectTool(const std::string& tool);

  std::string ActiveTool() const;
  std::vector<std::string> ConnectedTools() const;
  std::vector<Artboard> ToolArtboards(const std::string& tool) const;

  // True when this call switched away from a previous non-empty document.
  bool SetDocument(const std::string& tool, const std::string& doc_id);
  void SetArtboards(const std::string& tool, std::vector<Artboard> artboards, const std::string& active_hint);
  // True when the ID is in the tool's artboard list.
  bool SetActiveArtboard(const std::string& tool, const std::string& artboard_id);
  void UpdateImage(const std::string& tool, ImagePtr image);

  StateSnapshot Snapshot() const;
  StateSnapshot SnapshotForTool(const std::string& tool) const;

 private:
  State() = default;

  struct toolView {
    std::vector<Artboard> artboards;
    std::string activeArtboard;
    std::map<std::string, ImagePtr> images;
    std::string document;
  };

  // A listener with the interfaces it implements, found once at registration.
  struct registered {
    std::shared_ptr<Listener> listener;
    ToolListener* tool = nullptr;
    ToolImageListener* toolImage = nullptr;
  };
  using Listeners = std::vector<registered>;
  struct weakRegistered {
    std::weak_ptr<Listener> listener;
    ToolListener* tool = nullptr;
    ToolImageListener* toolImage = nullptr;
  };

  // The listeners still alive, held for the length of one notification.
  Listeners liveListenersLocked() const;

  toolView& viewLocked(const std::string& tool);
  void selectFirstConnectedLocked();
  StateSnapshot snapshotLocked(const std::string& tool) const;
  void rebroadcastSelected();
  static void notifyToolListeners(const Listeners& listeners, const std::string& tool);

  mutable std::shared_mutex mu;
  std::map<std::string, toolView> views;
  std::map<std::string, int> connected;
  std::vector<std::string> order;
  std::string selected;
  std::string desiredTool;
  bool explicit_ = false;
  std::vector<weakRegistered> listeners;
};

bool containsArtboard(const std::vector<Artboard>& list, const std::string& id);

}  // namespace zv::sync
