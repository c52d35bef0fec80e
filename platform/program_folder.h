// Where the program's own files are: the folder of its executable, as the kernel names it.
//
// Threads: any.
#pragma once

#include <optional>
#include <string>

namespace clapdeck {

// The running executable's folder, with its trailing '/', as bytes (whatever encoding the
// folder's name is in: an archive unpacked on another system may leave it in GBK); nothing when
// /proc/self/exe cannot be read.
std::optional<std::string> executableFolder();

} // namespace clapdeck
