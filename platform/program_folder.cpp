/*
 * Cuts the kernel's link to the running executable after its last slash.
 */
#include "program_folder.h"

#include <climits>

#include <unistd.h>

namespace clapdeck {

std::optional<std::string> executableFolder()
{
    std::string exe(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    // readlink truncates silently, so a full buffer counts as failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= exe.size())
        return std::nullopt;
    exe.resize(static_cast<std::size_t>(n));
    return exe.substr(0, exe.rfind('/') + 1);
}

} // namespace clapdeck
