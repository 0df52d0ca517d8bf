/*
 * Drives State through its public calls and checks what its listeners hear and what its snapshots
 * hold. Recorder turns each notification into a short text, so a test can compare a whole sequence
 * at once, order included. Tests first bring State into a starting position, drop the events this
 * caused with Take, then perform the step under test. Notifications are expected to have arrived
 * by the time the State call returns, so nothing waits. The last test gives up exact sequences and
 * runs four writers against a listener that calls back into State.
 */
#include "sync/state.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace zv::sync {
namespace {

// Records every notification as a short text, in order.
class Recorder : public Listener, public ToolListener, public ToolImageListener {
 public:
  void OnActiveArtboardChanged(const std::string& id) override { Add(fmt::format("active({})", id)); }
  // Only the IDs and the active ID are recorded. With no artboards and nothing active the text is
  // "list([],)", which the expectations below use.
  void OnArtboardListChanged(const std::vector<Artboard>& list, const std::string& active) override {
    std::vector<std::string> ids;
    for (const auto& a : list) ids.push_back(a.ID);
    Add(fmt::format("list([{}],{})", fmt::join(ids, ","), active));
  }
  void OnImageChanged(const ImagePtr& img) override { Add(fmt::format("image({})", img->ArtboardID)); }
  void OnActiveToolChanged(const std::string& tool) override { Add(fmt::format("tool({})", tool)); }
  void OnToolImageChanged(const std::string& tool, const ImagePtr& img) override {
    Add(fmt::format("toolimage({},{})", tool, img->ArtboardID));
  }
  // Hands over the events and leaves the log empty, so each call covers only what happened since
  // the one before.
  std::vector<std::string> Take() {
    std::lock_guard l(mu_);
    return std::exchange(events_, {});
  }

 private:
  // The lock is needed by the concurrent test, where several threads notify the same recorder.
  void Add(std::string e) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Implements only the base interface: must never see tool or tool-image calls.
class PlainRecorder : public Listener {
 public:
  // Events are appended without a lock, so this recorder suits only tests that change State from
  // one thread.
  void OnActiveArtboardChanged(const std::string& id) override { events.push_back("active(" + id + ")"); }
  void OnArtboardListChanged(const std::vector<Artboard>&, const std::string& a) override {
    events.push_back("list(" + a + ")");
  }
  void OnImageChanged(const ImagePtr& img) override { events.push_back("image(" + img->ArtboardID + ")"); }
  std::vector<std::string> events;
};

// The image has no bytes and no size; these tests tell images apart by artboard ID alone. Passing
// "" gives an image that names no artboard.
ImagePtr Img(const std::string& artboard) {
  auto img = std::make_shared<ImageData>();
  img->ArtboardID = artboard;
  img->Format = "png";
  return img;
}

// The name is derived from the ID, so two lists built from the same IDs compare equal field by
// field.
std::vector<Artboard> Boards(std::initializer_list<const char*> ids) {
  std::vector<Artboard> out;
  for (const char* id : ids) out.push_back(Artboard{.ID = id, .Name = std::string("name ") + id});
  return out;
}

// State does not keep its listeners alive, so the fixture holds the recorder itself; without rec
// the recorder would be gone before the first event.
struct Fixture {
  std::shared_ptr<State> state = State::New();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  Fixture() { state->AddListener(rec); }
};

using Steps = std::function<void(State&)>;
using Events = std::vector<std::string>;

struct SelectionCase {
  const char* name;
  Steps setup;   // run first; its events are dropped
  Steps action;  // the events of this step are checked
  Events want;
  // Checked in every case, also where no event is expected, so a silent change of selection is
  // caught.
  std::string wantActiveTool;
};

TEST(State, Selection_RulesAndNotifications) {
  // A change of selection announces the tool, then its list, then its active artboard, then its
  // image if one is stored. A register or unregister that leaves the selection as it was sends the
  // tool event alone.
  const SelectionCase cases[] = {
      {"empty tool is ignored", [](State&) {}, [](State& s) { s.RegisterTool(""); }, {}, ""},
      {"first tool becomes active", [](State&) {}, [](State& s) { s.RegisterTool("sketch"); },
       {"tool(sketch)", "list([],)", "active()"}, "sketch"},
      {"second session keeps selection but still notifies",
       [](State& s) { s.RegisterTool("sketch"); s.RegisterTool("figma"); },
       [](State& s) { s.RegisterTool("sketch"); }, {"tool(sketch)"}, "sketch"},
      {"later tool does not take over", [](State& s) { s.RegisterTool("sketch"); },
       [](State& s) { s.RegisterTool("figma"); }, {"tool(sketch)"}, "sketch"},
      {"active leaves, earliest remaining takes over with its view",
       [](State& s) {
         // The order matters: figma connects before xd, so figma is the one to take over when
         // sketch leaves.
         s.RegisterTool("sketch");
         s.RegisterTool("figma");
         s.RegisterTool("xd");
         // Figma is not selected yet, but its view is stored all the same and is announced once it
         // takes over.
         s.SetArtboards("figma", Boards({"f1", "f2"}), "f2");
         s.UpdateImage("figma", Img("f2"));
       },
       [](State& s) { s.UnregisterTool("sketch"); },
       {"tool(figma)", "list([f1,f2],f2)", "active(f2)", "image(f2)"}, "figma"},
      {"one of two sessions ends: view and selection survive",
       [](State& s) {
         // Two registrations count as two sessions, so the single unregister in the action leaves
         // one and the view stays.
         s.RegisterTool("sketch");
         s.RegisterTool("sketch");
         s.SetArtboards("sketch", Boards({"a"}), "");
       },
       [](State& s) { s.UnregisterTool("sketch"); }, {"tool(sketch)"}, "sketch"},
      {"phone chose a tool that leaves: nothing active, others do not take over",
       [](State& s) {
         s.RegisterTool("sketch");
         s.RegisterTool("figma");
         // Sketch is already active, so this changes nothing visible, yet it records an explicit
         // choice. Without it figma would take over when sketch leaves, as in the case of the
         // earliest remaining tool.
         s.SelectTool("sketch");
       },
       [](State& s) { s.UnregisterTool("sketch"); }, {"tool()", "list([],)", "active()"}, ""},
      {"chosen tool reconnecting becomes active again",
       [](State& s) {
         s.RegisterTool("sketch");
         s.RegisterTool("figma");
         s.SelectTool("sketch");
         // Nothing is active after this although figma is connected. The choice of sketch outlives
         // its session, which is why registering it again selects it.
         s.UnregisterTool("sketch");
       },
       [](State& s) { s.RegisterTool("sketch"); }, {"tool(sketch)", "list([],)", "active()"}, "sketch"},
      {"select a tool that is not connected clears the selection",
       [](State& s) { s.RegisterTool("sketch"); }, [](State& s) { EXPECT_EQ(s.SelectTool("xd"), SelectOutcome::Waiting); },
       {"tool()", "list([],)", "active()"}, ""},
      {"select the selected tool notifies nobody", [](State& s) { s.RegisterTool("sketch"); },
       [](State& s) { EXPECT_EQ(s.SelectTool("sketch"), SelectOutcome::Streaming); }, {}, "sketch"},
      {"select when nothing is selected and tool absent: waiting, silent", [](State&) {},
       [](State& s) { EXPECT_EQ(s.SelectTool("xd"), SelectOutcome::Waiting); }, {}, ""},
      {"select another connected tool switches", [](State& s) { s.RegisterTool("sketch"); s.RegisterTool("figma"); },
       [](State& s) { EXPECT_EQ(s.SelectTool("figma"), SelectOutcome::Streaming); },
       {"tool(figma)", "list([],)", "active()"}, "figma"},
      {"unregister of an unknown tool still reports the selection", [](State& s) { s.RegisterTool("sketch"); },
       [](State& s) { s.UnregisterTool("xd"); }, {"tool(sketch)"}, "sketch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new State, so sessions and choices never carry over to the next one.
    Fixture f;
    c.setup(*f.state);
    f.rec->Take();
    c.action(*f.state);
    EXPECT_EQ(f.rec->Take(), c.want);
    EXPECT_EQ(f.state->ActiveTool(), c.wantActiveTool);
  }
}

TEST(State, ConnectedTools_ConnectionOrderWhileCounted) {
  Fixture f;
  EXPECT_TRUE(f.state->ConnectedTools().empty());
  // Sessions of xd go 1, 2, 1 here, so it keeps its first place ahead of sketch.
  f.state->RegisterTool("xd");
  f.state->RegisterTool("sketch");
  f.state->RegisterTool("xd");
  f.state->UnregisterTool("xd");
  EXPECT_EQ(f.state->ConnectedTools(), (std::vector<std::string>{"xd", "sketch"}));
  // The count reaches 0 and xd loses its place; registering again puts it behind sketch.
  f.state->UnregisterTool("xd");
  f.state->RegisterTool("xd");
  EXPECT_EQ(f.state->ConnectedTools(), (std::vector<std::string>{"sketch", "xd"}));
}

struct ArtboardCase {
  const char* name;
  std::vector<Artboard> before;
  // Must be an ID from the list in before, as it is set through SetActiveArtboard, which refuses
  // unknown IDs.
  std::string beforeActive;
  std::vector<Artboard> list;
  std::string hint;
  std::string wantActive;
};

TEST(State, SetArtboards_ChoosesTheActiveArtboard) {
  // The hint is tried first, then the current artboard, then the first of the new list. With
  // current "b", hint "zz" is not in {a, b}, so b stays; when the list becomes {c, a}, b is gone
  // and c is taken for its position.
  const ArtboardCase cases[] = {
      {"hint wins over current", Boards({"a", "b"}), "a", Boards({"a", "b", "c"}), "c", "c"},
      {"current kept when hint absent", Boards({"a", "b"}), "b", Boards({"a", "b"}), "zz", "b"},
      {"first when current left the list", Boards({"a", "b"}), "b", Boards({"c", "a"}), "", "c"},
      {"empty list empties active", Boards({"a"}), "a", {}, "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.state->RegisterTool("sketch");
    // An empty hint makes the first artboard active, so the next call is what moves the selection
    // to beforeActive.
    f.state->SetArtboards("sketch", c.before, "");
    ASSERT_TRUE(f.state->SetActiveArtboard("sketch", c.beforeActive));
    f.rec->Take();
    f.state->SetArtboards("sketch", c.list, c.hint);
    EXPECT_EQ(f.state->Snapshot().ActiveArtboard, c.wantActive);
    auto events = f.rec->Take();
    // This must be an ASSERT, since the next line reads events[0].
    ASSERT_EQ(events.size(), 1u);  // the list only: no active-artboard call here
    EXPECT_EQ(events[0].substr(0, 5), "list(");
  }
}

// Listeners such as the LAN server hold the State; if the State held them
// back, neither would ever be freed.
TEST(State, Listeners_AreNotOwned_ADroppedOneIsNoLongerCalled) {
  // Holding State from a listener that State knows would form a cycle if State held a strong
  // reference in return.
  struct Holder : PlainRecorder {
    std::shared_ptr<State> state;
  };
  std::weak_ptr<State> weakState;
  std::weak_ptr<Holder> weakHolder;
  {
    auto state = State::New();
    auto holder = std::make_shared<Holder>();
    holder->state = state;
    state->AddListener(holder);
    // Weak pointers watch both objects without keeping them alive past the end of the block.
    weakState = state;
    weakHolder = holder;
  }
  EXPECT_TRUE(weakHolder.expired());
  EXPECT_TRUE(weakState.expired());

  Fixture f;
  auto plain = std::make_shared<PlainRecorder>();
  f.state->AddListener(plain);
  f.state->RegisterTool("sketch");
  f.state->SetArtboards("sketch", Boards({"s1"}), "");
  EXPECT_FALSE(plain->events.empty());
  // This was the only strong reference, so the listener is destroyed here while State may still
  // have an entry for it.
  plain.reset();
  f.rec->Take();
  f.state->SetArtboards("sketch", Boards({"s2"}), "");  // must not touch the freed listener
  // The recorder is still served after the other listener has gone. The active artboard moves from
  // s1 to s2, but the list event already carries that.
  EXPECT_EQ(f.rec->Take().size(), 1u);
}

TEST(State, Changes_OfUnselectedToolsReachOnlyToolImageListeners) {
  Fixture f;
  auto plain = std::make_shared<PlainRecorder>();
  f.state->AddListener(plain);
  f.state->RegisterTool("sketch");
  f.state->RegisterTool("figma");
  f.rec->Take();
  // The plain listener was told about sketch becoming active, and those events must not count
  // below.
  plain->events.clear();

  f.state->SetArtboards("figma", Boards({"f1"}), "");
  // Changing an unselected tool succeeds and is stored; only the notifications are held back.
  EXPECT_TRUE(f.state->SetActiveArtboard("figma", "f1"));
  f.state->UpdateImage("figma", Img("f1"));
  EXPECT_EQ(f.rec->Take(), (Events{"toolimage(figma,f1)"}));
  EXPECT_TRUE(plain->events.empty());

  f.state->SetArtboards("sketch", Boards({"s1", "s2"}), "");
  // An ID outside the list is refused and leaves no event, as the sequence below shows.
  EXPECT_FALSE(f.state->SetActiveArtboard("sketch", "nope"));
  EXPECT_TRUE(f.state->SetActiveArtboard("sketch", "s2"));
  f.state->UpdateImage("sketch", Img("s1"));  // not the active artboard: still passed on
  // A null image and one without an artboard ID are both dropped without a notification.
  f.state->UpdateImage("sketch", nullptr);
  f.state->UpdateImage("sketch", Img(""));
  // For the selected tool the tool-image call comes before the plain image call.
  EXPECT_EQ(f.rec->Take(), (Events{"list([s1,s2],s1)", "active(s2)", "toolimage(sketch,s1)", "image(s1)"}));
  EXPECT_EQ(plain->events, (std::vector<std::string>{"list(s1)", "active(s2)", "image(s1)"}));
}

TEST(State, SetDocument_SwitchForgetsImagesAndActiveArtboard) {
  Fixture f;
  State& s = *f.state;
  s.RegisterTool("xd");
  // An empty document ID counts as no document, so the next call still sets the first one.
  EXPECT_FALSE(s.SetDocument("xd", ""));
  EXPECT_FALSE(s.SetDocument("xd", "X"));  // the first document switches nothing
  s.SetArtboards("xd", Boards({"a", "b"}), "b");
  s.UpdateImage("xd", Img("b"));
  s.UpdateImage("xd", Img("gone"));  // images of artboards not in the list stay stored
  EXPECT_FALSE(s.SetDocument("xd", "X"));
  // The snapshot shows the image of the active artboard b, not the latest one received, which was
  // for "gone".
  EXPECT_EQ(s.Snapshot().Image->ArtboardID, "b");
  f.rec->Take();

  EXPECT_TRUE(s.SetDocument("xd", "Y"));
  // The switch is reported by the return value alone; listeners hear nothing.
  EXPECT_TRUE(f.rec->Take().empty());
  auto snap = s.Snapshot();
  EXPECT_EQ(snap.ActiveArtboard, "");
  EXPECT_EQ(snap.Image, nullptr);
  // The artboard list survives the switch until the plug-in sends a new one.
  EXPECT_EQ(snap.Artboards.size(), 2u);
  ASSERT_TRUE(s.SetActiveArtboard("xd", "a"));
  EXPECT_EQ(s.Snapshot().Image, nullptr);
}

TEST(State, Snapshot_IsACopyAndDescribesNamedTools) {
  Fixture f;
  State& s = *f.state;
  s.RegisterTool("sketch");
  s.SetArtboards("sketch", Boards({"a"}), "");
  s.UpdateImage("sketch", Img("a"));
  auto snap = s.SnapshotForTool("sketch");
  s.SetArtboards("sketch", Boards({"b", "c"}), "");
  // The snapshot taken earlier still has the old list and image although State has moved on to b
  // and c.
  EXPECT_EQ(snap.Artboards, Boards({"a"}));
  EXPECT_EQ(snap.Image->ArtboardID, "a");
  EXPECT_EQ(s.ToolArtboards("sketch").size(), 2u);
  EXPECT_TRUE(s.ToolArtboards("nobody").empty());

  // A tool that is not connected still gets a snapshot: its name is echoed, the connected tools
  // are listed and its own view is empty.
  auto other = s.SnapshotForTool("figma");
  EXPECT_EQ(other.Tool, "figma");
  EXPECT_EQ(other.Tools, (std::vector<std::string>{"sketch"}));
  EXPECT_TRUE(other.Artboards.empty());

  // The last session of a tool ending forgets its whole view.
  s.UnregisterTool("sketch");
  // Registering again starts from an empty view, since the count had dropped to 0.
  s.RegisterTool("sketch");
  EXPECT_TRUE(s.Snapshot().Artboards.empty());
  EXPECT_EQ(s.Snapshot().Image, nullptr);
}

// A listener that calls back into State from its notification, which must
// not deadlock because listeners run after the lock is released.
class Reentrant : public Listener, public ToolListener {
 public:
  // The pointer is not owning, so the State must outlive this listener's last call.
  explicit Reentrant(State* s) : s_(s) {}
  void OnActiveArtboardChanged(const std::string&) override { (void)s_->Snapshot(); }
  void OnArtboardListChanged(const std::vector<Artboard>&, const std::string&) override {
    (void)s_->ConnectedTools();
  }
  // This changes State from inside a notification, so further notifications can start before this
  // one returns. The result is ignored, as another thread may have changed the selection in
  // between.
  void OnImageChanged(const ImagePtr&) override { s_->SetActiveArtboard(s_->ActiveTool(), "a"); }
  void OnActiveToolChanged(const std::string&) override { (void)s_->ActiveTool(); }

 private:
  State* s_;
};

TEST(State, Concurrent_WritersReadersAndReentrantListeners) {
  auto state = State::New();
  auto reentrant = std::make_shared<Reentrant>(state.get());
  state->AddListener(reentrant);
  auto rec = std::make_shared<Recorder>();
  state->AddListener(rec);
  const char* tools[] = {"sketch", "figma", "xd", "photoshop"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index t is copied because the loop goes on changing it; everything else is captured by
    // reference and lives until the threads are joined.
    threads.emplace_back([&, t] {
      const std::string tool = tools[t];
      for (int i = 0; i < 300; ++i) {
        state->RegisterTool(tool);
        state->SetDocument(tool, i % 50 == 0 ? "doc" + std::to_string(i) : "doc");
        state->SetArtboards(tool, Boards({"a", "b"}), i % 2 ? "b" : "");
        // The image is for the artboard not chosen above: with i = 1 the hint is b and the image
        // is of a, so Reentrant has a real switch to make when this tool is selected.
        state->UpdateImage(tool, Img(i % 2 ? "a" : "b"));
        // Picks the next tool, wrapping from index 3 to 0. It may be disconnected at that moment,
        // which exercises the cleared selection too.
        if (i % 7 == 0) state->SelectTool(tools[(t + 1) % 4]);
        (void)state->Snapshot();
        state->UnregisterTool(tool);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread pairs every register with an unregister, so all counts must be back at 0 whatever
  // the interleaving.
  EXPECT_TRUE(state->ConnectedTools().empty());
  // The order of events depends on scheduling, so only their presence can be checked.
  EXPECT_FALSE(rec->Take().empty());
}

}  // namespace
}  // namespace zv::sync
