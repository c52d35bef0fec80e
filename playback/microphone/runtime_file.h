// A small file of the board's own in a folder of its own under $XDG_RUNTIME_DIR (the user's
// runtime folder: private to the user, gone at logout), read whole and replaced atomically.
//
// The folder is made 0700 and used only while it is a real folder (not a link) of this user's
// that nobody else may enter; the file is never opened through a link, and only a regular file
// is read. Nothing here follows a path another user could lay.
//
// Threads: any; two writers of one file are not coordinated (the last rename wins).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace clapdeck {

class RuntimeFile {
public:
    static constexpr const char* kFolderName = "clapdeck";
    static constexpr std::size_t kMaxBytes = 64 * 1024;

    // The file `name` in the folder under `runtimeDir` ($XDG_RUNTIME_DIR when empty). Touches
    // nothing yet.
    explicit RuntimeFile(const std::string& name, std::string runtimeDir = {});

    // Whether `folder` is a real folder (not a link) of this user's that nobody else may enter.
    [[nodiscard]] static bool isPrivateFolder(const std::string& folder);

    // Whether there is a runtime folder to use at all.
    [[nodiscard]] bool usable() const { return !m_folder.empty(); }
    // The file's bytes; nothing when it is missing, unsafe, not regular or too large.
    [[nodiscard]] std::optional<std::string> read() const;
    // Replaces the file with `bytes` (a reader sees the old or the new, whole); false when
    // the folder could not be made safely or the write failed.
    bool write(const std::string& bytes) const;

private:
    [[nodiscard]] bool folderSafe(bool make) const;

    std::string m_folder;
    std::string m_path;
};

} // namespace clapdeck
