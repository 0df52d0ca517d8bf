/*
 * Checks the lock file's whole life against a real file in the data directory: taking, releasing,
 * contention with a second process, the holder's death and leftover or malformed PID text. The
 * fixture prepares the directory before each test, and the PID is checked both as raw text and
 * through LockedPID.
 */
#include "lifecycle/lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "lifecycle/paths.h"
#include "lifecycle/testing/test_util.h"

using namespace std::chrono_literals;

namespace zv::lifecycle {
namespace {

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *EnsureDataDir(); }
  std::string LockText() { return base::ReadFile(Join(dir_, "helper.lock")).value_or(""); }
  TempHome home_;
  std::string dir_;
};

TEST_F(LockTest, Acquire_RecordsPidAndReleaseKeepsIt) {
  auto lock = AcquireLock(dir_);
  ASSERT_TRUE(lock);
  // An unset Degraded shows that the lock was really taken, since AcquireLock also succeeds
  // without it.
  EXPECT_FALSE((*lock)->Degraded);
  EXPECT_EQ(LockText(), std::to_string(getpid()));
  EXPECT_EQ(LockedPID(dir_), getpid());
  (*lock)->Release();
  (*lock)->Release();
  EXPECT_EQ(LockText(), std::to_string(getpid()));
  // Released: the next taker gets it at once.
  auto again = AcquireLock(dir_, {.Window = 0ms});
  EXPECT_TRUE(again);
}

TEST_F(LockTest, Acquire_AnotherHolderFailsAfterTheWindowAndKeepsItsPid) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = AcquireLock(dir_);
    char ok = held ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    // Keeps the child alive, and the lock with it, until the parent kills it.
    pause();
    _exit(0);
  }
  char ok = 0;
  // Blocks until the child has tried the lock; without this wait the parent could take it first.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  auto start = std::chrono::steady_clock::now();
  auto lock = AcquireLock(dir_, {.Window = 300ms, .Step = 50ms});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().Is(ErrAnotherInstance()));
  EXPECT_EQ(lock.error().Text(), "another helper instance is already running");
  EXPECT_GE(took, 300ms);
  EXPECT_EQ(LockedPID(dir_), child);

  // The holder dies: its advisory lock goes with it, and the PID text is replaced.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // The child has been reaped, so its descriptors are closed and a single attempt must do.
  auto after = AcquireLock(dir_, {.Window = 0ms});
  ASSERT_TRUE(after);
  EXPECT_EQ(LockedPID(dir_), getpid());
}

TEST_F(LockTest, Acquire_StaleFileWithLongerPidIsTruncated) {
  std::ofstream(Join(dir_, "helper.lock")) << "123456789012";
  auto lock = AcquireLock(dir_, {.Window = 0ms});
  ASSERT_TRUE(lock);
  EXPECT_EQ(LockText(), std::to_string(getpid()));
}

TEST_F(LockTest, LockedPID_UnreadableTextGivesNothing) {
  // The first two make the number parser throw, "12x" leaves a character unread, and "-5" is not
  // positive.
  for (const char* text : {"", "abc", "12x", "-5"}) {
    std::ofstream(Join(dir_, "helper.lock")) << text;
    EXPECT_EQ(LockedPID(dir_), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace zv::lifecycle
