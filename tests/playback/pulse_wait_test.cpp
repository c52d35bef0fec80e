// libpulse's timed wait on a real threaded main loop. The context is never connected: the
// timer only needs its main loop, so no server is started.
#include "common/pulse_wait.h"

#include <gtest/gtest.h>

namespace clapdeck {
namespace {

class PulseWaitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop = pa_threaded_mainloop_new();
        ASSERT_NE(loop, nullptr);
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "pulse_wait_test");
        ASSERT_NE(context, nullptr);
        ASSERT_EQ(pa_threaded_mainloop_start(loop), 0);
        pa_threaded_mainloop_lock(loop);
    }

    void TearDown() override
    {
        if (loop == nullptr)
            return;
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        if (context != nullptr)
            pa_context_unref(context);
        pa_threaded_mainloop_free(loop);
    }

    // Sets `done` on the loop's thread, as a libpulse callback would, and signals the wait.
    static void finishOnLoop(pa_mainloop_api*, void* self)
    {
        auto* test = static_cast<PulseWaitTest*>(self);
        test->done = true;
        pa_threaded_mainloop_signal(test->loop, 0);
    }

    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    bool done = false; // under the loop's lock
};

TEST_F(PulseWaitTest, TheDeadlineEndsAWaitNothingAnswers)
{
    // Without the timer's signal this never returns (and CTest's timeout fails it).
    EXPECT_FALSE(waitOnPulseLoop(loop, context, 20, [] { return false; }));
}

// The answers below come long before a deadline of an hour: a wait that ignored them would
// outlast CTest's timeout, which fails the test.
constexpr unsigned kNever = 3600U * 1000U;

TEST_F(PulseWaitTest, AnAnswerEndsTheWaitBeforeItsDeadline)
{
    pa_mainloop_api_once(pa_threaded_mainloop_get_api(loop), &PulseWaitTest::finishOnLoop, this);
    EXPECT_TRUE(waitOnPulseLoop(loop, context, kNever, [this] { return done; }));
}

TEST_F(PulseWaitTest, AConditionAlreadyMetDoesNotWait)
{
    done = true;
    EXPECT_TRUE(waitOnPulseLoop(loop, context, kNever, [this] { return done; }));
}

} // namespace
} // namespace clapdeck
