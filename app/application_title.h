// The application's title.
#pragma once

namespace clapdeck {

// The application title: the application's name, the window's caption, and the caption of the
// error box and of the plain message dialog.
inline constexpr const char* kApplicationTitle = "欢乐音匣";

} // namespace clapdeck
