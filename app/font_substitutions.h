// The fonts the window is designed with, mapped to installed ones.
//
// Threads: GUI thread, once the application object exists.
#pragma once

namespace clapdeck {

// Maps the Windows font the window is designed with ("宋体") to an installed Song-style CJK
// font so that captions never show boxes.
void installFontSubstitutions();

} // namespace clapdeck
