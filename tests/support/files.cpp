/*
 * Makes and clears scratch folders and handles whole files as raw bytes; setup and write errors
 * throw, while read and cleanup errors stay silent.
 */
#include "files.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace clapdeck::test {

TempDir::TempDir()
{
    std::string pattern
        = (std::filesystem::temp_directory_path() / "clapdeck-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    // mkdtemp has replaced the six X characters in place, so the buffer now holds the real name.
    m_path = pattern;
}

TempDir::~TempDir()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // Tests make folders read-only; give the owner its rights back so everything can go.
    for (auto it = fs::recursive_directory_iterator(m_path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Rights are added before the iterator descends; links are skipped because the change
        // would reach their target, perhaps outside this folder.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(m_path, ec);
}

std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A failed open yields no characters, so missing and empty files look alike.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Also catches a failed open, since the stream stays failed.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

} // namespace clapdeck::test
