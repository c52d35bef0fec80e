// Files for tests and benchmarks: a temporary folder and whole-file bytes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace clapdeck::test {

// A fresh folder under the system's temporary folder, removed with everything in it (also
// after a test took its permissions away) when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    // The path of `name` inside the folder.
    [[nodiscard]] std::string file(const std::string& name) const
    {
        return (m_path / name).string();
    }

private:
    std::filesystem::path m_path;
};

// The whole file, or an empty string when it cannot be read.
[[nodiscard]] std::string readBytes(const std::string& path);
// Replaces the file with `bytes`; throws std::runtime_error when it cannot.
void writeBytes(const std::string& path, std::string_view bytes);

} // namespace clapdeck::test
