/*
 * Turns one stat call into a value that can be compared.
 */
#include "decode/file_identity.h"

#include <sys/stat.h>

namespace clapdeck {

std::optional<FileIdentity> identifyFile(const char* path)
{
    struct stat st { };
    // Any failure gives nothing, a folder that may not be searched included.
    if (::stat(path, &st) != 0)
        return std::nullopt;
    constexpr std::int64_t kNsPerSecond = 1000000000;
    // Times become single nanosecond counts: 2 s and 5 ns give 2000000005.
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
        static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec,
        static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNsPerSecond + st.st_ctim.tv_nsec};
}

} // namespace clapdeck
