/*
 * Gathers recorders in m_queued while the batch in m_moving is under way. next() turns the one
 * into the other, and finished() must end a non-empty batch, as add() returns false while m_busy
 * is set.
 */
#include "microphone/send_back_queue.h"

#include <algorithm>
#include <utility>

namespace clapdeck {

bool SendBackQueue::holds(std::uint32_t index) const
{
    const auto same = [index](const SendBack& r) { return r.index == index; };
    return std::any_of(m_queued.begin(), m_queued.end(), same)
        || std::any_of(m_moving.begin(), m_moving.end(), same);
}

bool SendBackQueue::add(const std::vector<SendBack>& recorders)
{
    // Pushed one by one, so a repeat within `recorders` is caught too.
    for (const SendBack& recorder : recorders)
        if (!holds(recorder.index))
            m_queued.push_back(recorder);
    return !m_busy && !m_queued.empty();
}

std::vector<SendBack> SendBackQueue::next()
{
    m_moving = std::move(m_queued);
    m_queued.clear();
    m_busy = !m_moving.empty();
    m_unanswered = 0;
    return m_moving;
}

bool SendBackQueue::asked(std::size_t count)
{
    m_unanswered = count;
    return count == 0;
}

bool SendBackQueue::answered()
{
    // Unsigned: an answer too many must not wrap the count round.
    if (m_unanswered > 0)
        --m_unanswered;
    return m_unanswered == 0;
}

bool SendBackQueue::finished()
{
    m_moving.clear();
    m_busy = false;
    m_unanswered = 0;
    return !m_queued.empty();
}

} // namespace clapdeck
