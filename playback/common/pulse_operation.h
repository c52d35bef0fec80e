// A request to libpulse whose answer comes through its callback: the handle it returns is not
// needed to wait for it, and is let go at once.
#pragma once

#include <pulse/operation.h>

namespace clapdeck {

// Lets go of the handle of a request whose answer comes through its callback (none: the
// request was not sent, and its callback never comes).
inline void dropHandle(pa_operation* op)
{
    if (op != nullptr)
        pa_operation_unref(op);
}

} // namespace clapdeck
