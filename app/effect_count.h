// How many effects the board has: the buttons Button1 to Button49, the files Sound/1.mp3 to
// Sound/49.mp3, and the numbers that every way of reaching the board from outside takes.
// Plain C++, so that clapdeck-remote, which has no Qt, reads it too.
#pragma once

namespace clapdeck {

inline constexpr int kEffectCount = 49;

} // namespace clapdeck
