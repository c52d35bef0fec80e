// The batches in which recorders are sent back to clapdeck_mic on PulseAudio.
#include "microphone/send_back_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace clapdeck {
namespace {

const SendBack kCall{7, "source-output-by-application-name:chromium"};
const SendBack kObs{9, "source-output-by-application-name:obs"};
const SendBack kParec{12, ""};

TEST(SendBackQueue, ABatchAskedForWhileOneMovesGoesNext)
{
    SendBackQueue queue;
    ASSERT_TRUE(queue.add({kCall}));
    EXPECT_EQ(queue.next(), (std::vector<SendBack>{kCall}));
    EXPECT_FALSE(queue.asked(1));
    // Two more come while the call moves (a microphone plugged, then another look); the call
    // itself is not queued again.
    EXPECT_FALSE(queue.add({kObs, kCall}));
    EXPECT_FALSE(queue.add({kParec, kObs}));
    EXPECT_TRUE(queue.busy());
    EXPECT_TRUE(queue.answered());
    ASSERT_TRUE(queue.finished());
    EXPECT_EQ(queue.next(), (std::vector<SendBack>{kObs, kParec}));
    EXPECT_FALSE(queue.asked(2));
    EXPECT_FALSE(queue.answered());
    EXPECT_TRUE(queue.answered());
    EXPECT_FALSE(queue.finished());
    EXPECT_FALSE(queue.busy());
    // Idle again: the next one starts at once.
    EXPECT_TRUE(queue.add({kCall}));
}

TEST(SendBackQueue, MovesNeverAskedAreNotWaitedFor)
{
    SendBackQueue queue;
    ASSERT_TRUE(queue.add({kCall, kObs}));
    queue.next();
    // libpulse refused both requests: the batch is over at once, and the queue goes on.
    EXPECT_TRUE(queue.asked(0));
    EXPECT_FALSE(queue.finished());
    EXPECT_TRUE(queue.add({kParec}));
    queue.next();
    // One of two refused: the one asked is the last answer.
    EXPECT_FALSE(queue.asked(1));
    EXPECT_TRUE(queue.answered());
    EXPECT_FALSE(queue.finished());
    EXPECT_TRUE(queue.add({kCall}));
}

} // namespace
} // namespace clapdeck
