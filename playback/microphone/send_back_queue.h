// The recorders the board sends back to clapdeck_mic, one batch at a time (pulse_call_return.h).
//
// A batch is moved between two reads of the server's stream-restore table
// (pulse_restore_guard.h), so batches never overlap: recorders to send back while one is
// under way wait, and go together in the next. A move the server is never asked (libpulse
// refused the request) is no answer to wait for, so a batch whose moves all failed to be
// asked is over at once.
//
// Threads: one, the libpulse loop's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace clapdeck {

struct SendBack {
    std::uint32_t index = 0; // the source output's
    std::string restoreKey; // its module-stream-restore.id, empty when it has none
    std::uint32_t from = UINT32_MAX; // the source it recorded when it was to be sent back
    bool operator==(const SendBack&) const = default;
};

class SendBackQueue {
public:
    // Queues `recorders` (one queued or moving already is not again); true when no batch is
    // under way, so that the caller starts the next one now.
    bool add(const std::vector<SendBack>& recorders);
    // What is queued, as the batch now under way.
    std::vector<SendBack> next();
    // `count` moves of the batch were asked of the server; true when none was, and there is
    // no answer to wait for.
    bool asked(std::size_t count);
    // One asked move answered; true when it was the batch's last.
    bool answered();
    // The batch is over (the table put back); true when another is queued, to start now.
    bool finished();

    [[nodiscard]] bool busy() const { return m_busy; }

private:
    [[nodiscard]] bool holds(std::uint32_t index) const;

    std::vector<SendBack> m_queued;
    std::vector<SendBack> m_moving;
    std::size_t m_unanswered = 0;
    bool m_busy = false;
};

} // namespace clapdeck
