// A libpulse stream as every stream of the board's is made: stereo float at `rate`, front
// left and right, named `name` (in the mixer and as its media.name) with the production role.
// nullptr when libpulse could not make it.
//
// Threads: holding the main loop's lock of `context`.
#pragma once

struct pa_context;
struct pa_stream;

namespace clapdeck {

[[nodiscard]] pa_stream* newStereoStream(pa_context* context, int rate, const char* name);

} // namespace clapdeck
