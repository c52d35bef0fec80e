// Which file a path names, and which version of it: enough to tell that a file opened a while
// ago is still the one the path names, unchanged (replaced, rewritten or touched files differ).
#pragma once

#include <cstdint>
#include <optional>

namespace clapdeck {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0; // metadata included (a chmod, a new link)

    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` names (links followed), or nothing when there is none.
// Any thread.
[[nodiscard]] std::optional<FileIdentity> identifyFile(const char* path);

} // namespace clapdeck
