// The process runtime's timers: each fires once at its deadline on the one timer thread unless
// disarmed or moved first, disarming waits for a fire under way, and a forked child fires its
// own timers and none of the parent's, also when the fork came while other threads armed and
// disarmed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/linux/process/clock.h"
#include "platform/linux/process/process_runtime.h"

namespace {

using linux_platform::MonotonicNanoseconds;

constexpr int64_t kMs = 1000000;

void Sleep(int milliseconds)
{
    const timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

// Counts its fires and when the last one came; a fire may be made to take a while.
class CountingTimer final : public linux_platform::Timer {
public:
    ~CountingTimer() { Disarm(); }
    std::atomic<int> fires{0};
    std::atomic<int64_t> firedAt{0};
    std::atomic<bool> inFire{false};
    int takesMs = 0;

private:
    void Fire() override
    {
        inFire.store(true);
        firedAt.store(MonotonicNanoseconds());
        if (takesMs > 0)
            Sleep(takesMs);
        fires.fetch_add(1);
        inFire.store(false);
    }
};

// Waits up to `ms` for `done`.
template <typename Done>
bool WaitFor(int ms, Done done)
{
    for (int waited = 0; !done() && waited < ms; waited += 5)
        Sleep(5);
    return done();
}

TEST(Timers, EachFiresOnceAtItsDeadlineUnlessDisarmedOrMoved)
{
    const struct {
        const char* what;
        int64_t armedInMs;  // from now
        int64_t movedToMs;  // 0: not moved
        bool disarmed;
        int fires;
    } cases[] = {
        {"armed", 60, 0, false, 1},
        {"armed for a time past", -50, 0, false, 1},
        {"disarmed", 60, 0, true, 0},
        {"moved later", 20, 150, false, 1},
        {"moved earlier", 5000, 30, false, 1},
    };
    CountingTimer timers[sizeof cases / sizeof cases[0]];
    const int64_t start = MonotonicNanoseconds();
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        ASSERT_TRUE(timers[i].Arm(start + cases[i].armedInMs * kMs)) << cases[i].what;
        if (cases[i].movedToMs) {
            ASSERT_TRUE(timers[i].Arm(start + cases[i].movedToMs * kMs)) << cases[i].what;
        }
        if (cases[i].disarmed)
            timers[i].Disarm();
    }
    Sleep(400);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(cases[i].fires, timers[i].fires.load());
        if (cases[i].fires) {
            const int64_t deadline =
                start + (cases[i].movedToMs ? cases[i].movedToMs : cases[i].armedInMs) * kMs;
            EXPECT_GE(timers[i].firedAt.load(), deadline) << "fired before its deadline";
        }
    }
}

TEST(Timers, DisarmingWaitsForAFireUnderWay)
{
    CountingTimer timer;
    timer.takesMs = 200;
    ASSERT_TRUE(timer.Arm(MonotonicNanoseconds()));
    ASSERT_TRUE(WaitFor(5000, [&] { return timer.inFire.load(); }));
    timer.Disarm();
    EXPECT_FALSE(timer.inFire.load()) << "Disarm returned while the fire ran";
    EXPECT_EQ(1, timer.fires.load());
}

// Forks while other threads arm and disarm timers in a loop, so that some forks come while the
// timer thread's list is being changed: each child arms a timer of its own, which fires there,
// and the parent's, armed before every fork and due while the children live, fires in none.
TEST(Timers, AForkedChildFiresItsOwnTimersAndNoneOfTheParents)
{
    // Every thread is past its start before the first fork: a thread starting allocates, and
    // the address sanitizer's allocator, which a child inherits as it was, is not locked around
    // a fork.
    CountingTimer started;
    ASSERT_TRUE(started.Arm(MonotonicNanoseconds()));
    ASSERT_TRUE(WaitFor(3000, [&] { return started.fires.load() == 1; }));
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::vector<std::thread> churn;
    for (int i = 0; i < 3; ++i) {
        churn.emplace_back([&] {
            CountingTimer timer;
            for (bool first = true; !stop.load(); first = false) {
                timer.Arm(MonotonicNanoseconds() + 1 * kMs);
                timer.Disarm();
                if (first)
                    running.fetch_add(1);
            }
        });
    }
    ASSERT_TRUE(WaitFor(3000, [&] { return running.load() == 3; }));
    CountingTimer parents;
    ASSERT_TRUE(parents.Arm(MonotonicNanoseconds() + 100 * kMs));
    std::vector<pid_t> children;
    for (int i = 0; i < 20; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            // A child forked once the parent's deadline passed starts with its count.
            const int inherited = parents.fires.load();
            CountingTimer own;
            if (!own.Arm(MonotonicNanoseconds() + 10 * kMs))
                _exit(10);
            if (!WaitFor(3000, [&] { return own.fires.load() == 1; }))
                _exit(11);
            Sleep(150);  // past the parent's deadline
            _exit(parents.fires.load() == inherited ? 0 : 12);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = -1;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    stop.store(true);
    for (std::thread& thread : churn)
        thread.join();
    EXPECT_TRUE(WaitFor(3000, [&] { return parents.fires.load() == 1; }));
}

}  // namespace
