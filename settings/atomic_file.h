// The settings file's bytes on disk: read whole, and replaced atomically.
//
// Threads: any; concurrent writers of one file are not coordinated (the last rename wins).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace clapdeck::settings_file {

// A write's change to the old text: `removed` bytes at `at` give way to `inserted`.
struct Edit {
    std::size_t at = 0;
    std::size_t removed = 0;
    std::string inserted;
};

enum class ReadResult { Ok, Missing, Failed };

// A file's bytes and what fstat said of it when they were read.
struct FileContent {
    std::string bytes;
    struct stat info { };
};

// Reads a regular file only: a FIFO or a device is never opened for a read that could block
// or have effects (it is refused as unreadable).
ReadResult readFile(const std::string& path, FileContent& content);

// Follows symbolic links to the file that is really written; a link whose target does not exist
// yet resolves to that target, which a write then creates. A link is followed only when it
// belongs to the user running the program or to root, as the kernel's protected_symlinks rule
// has it: nothing when a link on the way belongs to anyone else (who could otherwise lead the
// write, made with this user's rights, to a file of their choosing).
std::optional<std::string> resolveLinks(const std::string& path);

// Writes the old text (old's bytes, none when old is null: a new file) with edit applied to the
// file at path (not a link): a temporary file in the same folder, flushed to disk with the old
// file's owner and permission bits, renamed over it. The text is written from its pieces; the
// whole new text is never put together in memory. When the folder refuses a new file, an
// existing file is overwritten in place instead, its new length reserved on disk first. False
// when the file could not be written; the old file is then as it was.
bool replaceFile(const std::string& path, const FileContent* old, const Edit& edit);

} // namespace clapdeck::settings_file
