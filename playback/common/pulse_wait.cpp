/*
 * A one-shot timer on the loop wakes a waiter that might otherwise sleep on.
 */
#include "common/pulse_wait.h"

namespace clapdeck {

PulseDeadline::PulseDeadline(pa_threaded_mainloop* loop, pa_context* context, unsigned timeoutMs)
    : m_loop(loop)
{
    m_timer = pa_context_rttime_new(context,
        pa_rtclock_now() + static_cast<pa_usec_t>(timeoutMs) * PA_USEC_PER_MSEC,
        &PulseDeadline::onTimer, this);
}

PulseDeadline::~PulseDeadline()
{
    // Freed before the object goes, since the timer holds a pointer to it.
    if (m_timer != nullptr)
        pa_threaded_mainloop_get_api(m_loop)->time_free(m_timer);
}

void PulseDeadline::onTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* self)
{
    auto* deadline = static_cast<PulseDeadline*>(self);
    deadline->m_passed = true;
    // Setting the flag alone would not wake the sleeping waiter.
    pa_threaded_mainloop_signal(deadline->m_loop, 0);
}

} // namespace clapdeck
