/*
 * Keeps a view per tool (artboards, active artboard, images, document) and decides which connected
 * tool is selected. Writers change the record under the exclusive lock, copy out what listeners
 * need, release the lock and then notify. A change of selection is announced first to the tool
 * listeners, then replayed as the new tool's list, active artboard and image. Methods ending in
 * Locked expect the caller to hold `mu`.
 */
#include "sync/state.h"

#include <algorithm>
#include <mutex>

namespace zv::sync {

bool containsArtboard(const std::vector<Artboard>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const Artboard& a) { return a.ID == id; });
}

std::shared_ptr<State> State::New() { return std::shared_ptr<State>(new State()); }

void State::AddListener(const std::shared_ptr<Listener>& listener) {
  if (!listener) return;
  weakRegistered r;
  // These raw pointers point into the listener object itself, so they may be used only while a
  // strong reference to it is held; liveListenersLocked pairs them with one.
  r.tool = dynamic_cast<ToolListener*>(listener.get());
  r.toolImage = dynamic_cast<ToolImageListener*>(listener.get());
  r.listener = listener;
  std::unique_lock lock(mu);
  // Dead entries are removed here, under the exclusive lock; notifications merely skip them.
  std::erase_if(listeners, [](const weakRegistered& l) { return l.listener.expired(); });
  listeners.push_back(std::move(r));
}

// The strong references keep each listener alive after the lock is released. Callers declare the
// result outside the locked block, so if it holds the last reference, the listener is destroyed
// without `mu` held.
State::Listeners State::liveListenersLocked() const {
  Listeners live;
  live.reserve(listeners.size());
  for (const auto& l : listeners) {
    if (auto strong = l.listener.lock()) live.push_back({std::move(strong), l.tool, l.toolImage});
  }
  return live;
}

// Creates an empty view for an unknown tool, so it needs the exclusive lock. Readers use find
// instead.
State::toolView& State::viewLocked(const std::string& tool) { return views[tool]; }

void State::notifyToolListeners(const Listeners& ls, const std::string& tool) {
  for (const auto& l : ls) {
    if (l.tool) l.tool->OnActiveToolChanged(tool);
  }
}

// Counts sessions per tool, so a second session of the same tool neither adds it to `order` again
// nor resets its view. With nothing selected, the tool is taken automatically if no choice was
// ever recorded, or explicitly if it is the one SelectTool asked for; any other tool leaves the
// selection empty. Tool listeners are called even when the selection stays the same.
void State::RegisterTool(const std::string& tool) {
  if (tool.empty()) return;
  Listeners ls;
  std::string sel;
  bool changed = false;
  {
    std::unique_lock lock(mu);
    viewLocked(tool);
    int& count = connected[tool];
    if (count == 0) order.push_back(tool);
    ++count;
    if (selected.empty()) {
      if (desiredTool.empty()) {
        selected = tool;
        explicit_ = false;
        changed = true;
      } else if (desiredTool == tool) {
        selected = tool;
        explicit_ = true;
        changed = true;
      }
    }
    ls = liveListenersLocked();
    sel = selected;
  }
  notifyToolListeners(ls, sel);
  if (changed) rebroadcastSelected();
}

// Takes the earliest tool in `order` that still has a session, or leaves `selected` empty when
// there is none.
void State::selectFirstConnectedLocked() {
  selected.clear();
  for (const auto& t : order) {
    auto it = connected.find(t);
    if (it != connected.end() && it->second > 0) {
      selected = t;
      return;
    }
  }
}

// With two sessions, the first call only lowers the count to 1; the second drops the tool and its
// view. A tool that was never registered also loses any view that another writer created for it.
void State::UnregisterTool(const std::string& tool) {
  Listeners ls;
  std::string sel;
  bool changed = false;
  {
    std::unique_lock lock(mu);
    auto it = connected.find(tool);
    if (it != connected.end() && it->second > 0) --it->second;
    if (it == connected.end() || it->second <= 0) {
      if (it != connected.end()) connected.erase(it);
      views.erase(tool);
      std::erase(order, tool);
      if (selected == tool) {
        // An explicit choice is not replaced by another tool: the selection stays empty until
        // RegisterTool sees `desiredTool` again. An automatic one moves on to the next connected
        // tool; the leaving tool is already erased above, so it cannot be picked again.
        if (explicit_) {
          selected.clear();
        } else {
          selectFirstConnectedLocked();
        }
        changed = true;
      }
    }
    ls = liveListenersLocked();
    sel = selected;
  }
  notifyToolListeners(ls, sel);
  if (changed) rebroadcastSelected();
}

SelectOutcome State::SelectTool(const std::string& tool) {
  Listeners ls;
  std::string sel;
  SelectOutcome outcome;
  {
    std::unique_lock lock(mu);
    // Recorded before the early returns, so choosing the tool that was selected automatically
    // still turns it into an explicit choice, and a tool not yet connected is remembered for
    // RegisterTool.
    desiredTool = tool;
    explicit_ = true;
    auto it = connected.find(tool);
    if (it != connected.end() && it->second > 0) {
      if (selected == tool) return SelectOutcome::Streaming;
      selected = tool;
      outcome = SelectOutcome::Streaming;
    } else {
      if (selected.empty()) return SelectOutcome::Waiting;
      selected.clear();
      outcome = SelectOutcome::Waiting;
    }
    ls = liveListenersLocked();
    sel = selected;
  }
  notifyToolListeners(ls, sel);
  rebroadcastSelected();
  return outcome;
}

// Takes `mu` itself, which is not recursive, so it must be called after the caller's lock is
// released. It reads the selection afresh and may therefore send a newer one than the caller set.
// With nothing selected it sends an empty list and an empty ID, which replaces what listeners had
// before.
void State::rebroadcastSelected() {
  Listeners ls;
  std::vector<Artboard> artboards;
  std::string active;
  ImagePtr image;
  {
    std::shared_lock lock(mu);
    ls = liveListenersLocked();
    auto it = views.find(selected);
    if (!selected.empty() && it != views.end()) {
      artboards = it->second.artboards;
      active = it->second.activeArtboard;
      auto img = it->second.images.find(active);
      if (img != it->second.images.end()) image = img->second;
    }
  }
  for (const auto& l : ls) {
    l.listener->OnArtboardListChanged(artboards, active);
    l.listener->OnActiveArtboardChanged(active);
    if (image) l.listener->OnImageChanged(image);
  }
}

std::string State::ActiveTool() const {
  std::shared_lock lock(mu);
  return selected;
}

std::vector<std::string> State::ConnectedTools() const {
  std::shared_lock lock(mu);
  std::vector<std::string> out;
  for (const auto& t : order) {
    auto it = connected.find(t);
    if (it != connected.end() && it->second > 0) out.push_back(t);
  }
  return out;
}

std::vector<Artboard> State::ToolArtboards(const std::string& tool) const {
  std::shared_lock lock(mu);
  auto it = views.find(tool);
  if (it == views.end()) return {};
  return it->second.artboards;
}

// The first document a tool reports is not a switch, so images that arrived before it are kept. On
// a real switch the images and active artboard go, while the artboard list stands until the next
// SetArtboards. No listener is called.
bool State::SetDocument(const std::string& tool, const std::string& doc_id) {
  if (doc_id.empty()) return false;
  std::unique_lock lock(mu);
  toolView& v = viewLocked(tool);
  if (v.document == doc_id) return false;
  bool switched = !v.document.empty();
  v.document = doc_id;
  if (switched) {
    v.images.clear();
    v.activeArtboard.clear();
  }
  return switched;
}

void State::SetArtboards(const std::string& tool, std::vector<Artboard> artboards, const std::string& active_hint) {
  Listeners ls;
  std::vector<Artboard> copy;
  std::string active;
  {
    std::unique_lock lock(mu);
    toolView& v = viewLocked(tool);
    v.artboards = std::move(artboards);
    // The hint wins if it is in the new list, then the previous active artboard, then the first
    // entry; an empty list leaves no active artboard.
    if (!active_hint.empty() && containsArtboard(v.artboards, active_hint)) {
      active = active_hint;
    } else if (!v.activeArtboard.empty() && containsArtboard(v.artboards, v.activeArtboard)) {
      active = v.activeArtboard;
    } else if (!v.artboards.empty()) {
      active = v.artboards.front().ID;
    }
    v.activeArtboard = active;
    // The test for an empty selection matters because an empty tool name would otherwise equal it.
    if (selected.empty() || tool != selected) return;
    ls = liveListenersLocked();
    // Copied because another thread may change or erase the view once the lock is released.
    copy = v.artboards;
  }
  for (const auto& l : ls) l.listener->OnArtboardListChanged(copy, active);
}

// An unknown ID leaves the active artboard alone. For a tool that is not selected the change is
// stored and true returned, but no listener is called.
bool State::SetActiveArtboard(const std::string& tool, const std::string& artboard_id) {
  Listeners ls;
  {
    std::unique_lock lock(mu);
    toolView& v = viewLocked(tool);
    if (!containsArtboard(v.artboards, artboard_id)) return false;
    v.activeArtboard = artboard_id;
    if (selected.empty() || tool != selected) return true;
    ls = liveListenersLocked();
  }
  for (const auto& l : ls) l.listener->OnActiveArtboardChanged(artboard_id);
  return true;
}

// Keeps the latest image per artboard, whether or not the ID is in the list. Tool-image listeners
// hear of every tool; OnImageChanged follows for the selected tool, and for any of its artboards,
// not just the active one.
void State::UpdateImage(const std::string& tool, ImagePtr image) {
  if (!image || image->ArtboardID.empty()) return;
  Listeners ls;
  bool is_selected;
  {
    std::unique_lock lock(mu);
    viewLocked(tool).images[image->ArtboardID] = image;
    is_selected = !tool.empty() && tool == selected;
    ls = liveListenersLocked();
  }
  for (const auto& l : ls) {
    if (l.toolImage) l.toolImage->OnToolImageChanged(tool, image);
  }
  if (!is_selected) return;
  for (const auto& l : ls) l.listener->OnImageChanged(image);
}

// Everything is gathered under one hold of the lock, so the artboards, active ID and image belong
// together. For a tool without a view only the name and the connected tools are filled in.
StateSnapshot State::snapshotLocked(const std::string& tool) const {
  StateSnapshot s;
  s.Tool = tool;
  for (const auto& t : order) {
    auto it = connected.find(t);
    if (it != connected.end() && it->second > 0) s.Tools.push_back(t);
  }
  auto it = views.find(tool);
  if (it != views.end()) {
    s.Artboards = it->second.artboards;
    s.ActiveArtboard = it->second.activeArtboard;
    auto img = it->second.images.find(s.ActiveArtboard);
    if (img != it->second.images.end()) s.Image = img->second;
  }
  return s;
}

StateSnapshot State::Snapshot() const {
  std::shared_lock lock(mu);
  return snapshotLocked(selected);
}

StateSnapshot State::SnapshotForTool(const std::string& tool) const {
  std::shared_lock lock(mu);
  return snapshotLocked(tool);
}

}  // namespace zv::sync
