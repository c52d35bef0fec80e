// The loop outputs' rest after silence, on a stream that only records what it was told: when
// it rests, what wakes it, and the handshake between tick() and wake() on two threads.
#include "common/frame_ring.h"
#include "decode/mp3_source.h"
#include "mix/mixer.h"
#include "mix/voice.h"
#include "outputs/rest_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace clapdeck {
namespace {

constexpr const char* kVariable = "CLAPDECK_TEST_REST_MS";

// The policy's clock, moved by the test alone.
std::atomic<std::int64_t> g_now{0};
std::int64_t testNow()
{
    return g_now.load();
}

// A stream behind a real lock, saying whether it rests and how often it was changed.
class RecordingStream final : public RestPolicy::Stream {
public:
    void lockLoop() override { m_lock.lock(); }
    void unlockLoop() override { m_lock.unlock(); }
    bool restStream(bool resting) override
    {
        m_resting = resting;
        ++m_changes;
        return true;
    }

    [[nodiscard]] bool resting()
    {
        const std::lock_guard held(m_lock);
        return m_resting;
    }
    [[nodiscard]] int changes()
    {
        const std::lock_guard held(m_lock);
        return m_changes;
    }

private:
    std::mutex m_lock;
    bool m_resting = false;
    int m_changes = 0;
};

class RestPolicyTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        mixer.clear();
        unsetenv(kVariable); // NOLINT(concurrency-mt-unsafe)
    }

    // A policy whose silence is `restAfter` (nullptr: the variable unset), its clock at 0.
    RestPolicy& makePolicy(const char* restAfter)
    {
        if (restAfter == nullptr)
            unsetenv(kVariable); // NOLINT(concurrency-mt-unsafe)
        else
            setenv(kVariable, restAfter, 1); // NOLINT(concurrency-mt-unsafe)
        g_now = 0;
        policy.emplace(stream, "test stream", kVariable, &testNow);
        return *policy;
    }

    void play() { ASSERT_TRUE(mixer.attach(&voice)); }

    RecordingStream stream;
    Mixer mixer;
    Voice voice{std::make_unique<FrameRing>(64), nullptr};
    std::optional<RestPolicy> policy;
};

TEST_F(RestPolicyTest, SilenceIsReadFromTheOutputsVariable)
{
    struct Case {
        const char* value;
        unsigned expected;
    };
    const Case cases[] = {
        {nullptr, RestPolicy::kDefaultRestAfterMs},
        {"0", 0},
        {"1000", 1000},
        {"86400000", RestPolicy::kMaxRestAfterMs},
        {"86400001", RestPolicy::kDefaultRestAfterMs},
        {"-5", RestPolicy::kDefaultRestAfterMs},
        {"12ms", RestPolicy::kDefaultRestAfterMs},
        {"", RestPolicy::kDefaultRestAfterMs},
    };
    for (const Case& c : cases)
        EXPECT_EQ(makePolicy(c.value).restAfterMs(), c.expected)
            << (c.value == nullptr ? "(unset)" : c.value);
}

TEST_F(RestPolicyTest, RestsOnceAfterTheSilenceAndWakesOnUse)
{
    RestPolicy& rest = makePolicy("1000");
    g_now = 999;
    rest.tick(mixer);
    EXPECT_FALSE(stream.resting()) << "rested before the silence was over";
    g_now = 1000;
    rest.tick(mixer);
    EXPECT_TRUE(stream.resting());
    EXPECT_TRUE(rest.resting());
    rest.tick(mixer);
    EXPECT_EQ(stream.changes(), 1) << "a resting stream was sent to rest again";

    rest.wake();
    EXPECT_FALSE(stream.resting());
    EXPECT_FALSE(rest.resting());
    rest.wake();
    EXPECT_EQ(stream.changes(), 2) << "an awake stream was woken again";

    // The silence is counted again from the wake.
    g_now = 1999;
    rest.tick(mixer);
    EXPECT_FALSE(stream.resting());
    g_now = 2000;
    rest.tick(mixer);
    EXPECT_TRUE(stream.resting());
}

TEST_F(RestPolicyTest, AVoiceInTheMixerKeepsItAwakeAndWakesIt)
{
    RestPolicy& rest = makePolicy("1000");
    play();
    g_now = 5000;
    rest.tick(mixer);
    EXPECT_FALSE(stream.resting()) << "rested while a voice played";

    // A voice attached just as the stream went to rest.
    mixer.clear();
    g_now = 10000;
    rest.tick(mixer);
    ASSERT_TRUE(stream.resting());
    play();
    rest.tick(mixer);
    EXPECT_FALSE(stream.resting());
}

TEST_F(RestPolicyTest, ZeroNeverRestsAndANewStreamStartsAwake)
{
    RestPolicy& never = makePolicy("0");
    g_now = RestPolicy::kMaxRestAfterMs;
    never.tick(mixer);
    EXPECT_EQ(stream.changes(), 0);

    RestPolicy& rest = makePolicy("1000");
    g_now = 1000;
    rest.tick(mixer);
    ASSERT_TRUE(rest.resting());
    rest.restart(); // the output made a new stream, awake
    EXPECT_FALSE(rest.resting());
    g_now = 1999;
    rest.tick(mixer);
    EXPECT_EQ(stream.changes(), 1) << "the new stream's silence was not counted from its start";
}

TEST_F(RestPolicyTest, KeptAwakeItNeverRestsAndTheSilenceCountsFromTheLettingGo)
{
    RestPolicy& rest = makePolicy("1000");
    g_now = 1000;
    rest.tick(mixer);
    ASSERT_TRUE(stream.resting());

    // Kept awake (内放 recorded) from the loop's thread, under its lock.
    stream.lockLoop();
    rest.keepAwake(true);
    stream.unlockLoop();
    EXPECT_FALSE(stream.resting()) << "keeping it awake did not wake the resting stream";
    g_now = 100000;
    rest.tick(mixer);
    EXPECT_FALSE(stream.resting()) << "rested while kept awake";

    stream.lockLoop();
    rest.keepAwake(false);
    stream.unlockLoop();
    g_now = 100999;
    rest.tick(mixer);
    EXPECT_FALSE(stream.resting()) << "the silence was not counted from the letting go";
    g_now = 101000;
    rest.tick(mixer);
    EXPECT_TRUE(stream.resting());
}

// The decoder thread decides to rest while the caller's thread records a sign of use. With the
// clock standing still after the wake, the stream must end awake whichever thread went first.
TEST_F(RestPolicyTest, AWakeRacingTheRestNeverLeavesTheStreamResting)
{
    RestPolicy& rest = makePolicy("1000");
    constexpr int kRounds = 20000;
    std::barrier start(2);
    std::barrier done(2, []() noexcept {});
    std::atomic<int> leftResting{0};
    std::thread decoder([&] {
        for (int i = 0; i < kRounds; ++i) {
            start.arrive_and_wait();
            rest.tick(mixer);
            done.arrive_and_wait();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        g_now = 0;
        rest.restart();
        if (stream.resting()) {
            stream.lockLoop();
            stream.restStream(false);
            stream.unlockLoop();
        }
        g_now = 1000; // the silence is over when both start
        start.arrive_and_wait();
        rest.wake();
        done.arrive_and_wait();
        if (stream.resting())
            leftResting.fetch_add(1);
    }
    decoder.join();
    EXPECT_EQ(leftResting.load(), 0) << "rounds that ended with the stream resting after a wake";
}

} // namespace
} // namespace clapdeck
