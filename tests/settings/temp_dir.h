/*
 * Gives each test derived from the fixture its own new folder, with helpers that write and read
 * whole files byte for byte. SetUp must run before path is used, since m_dir is empty until then.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>

namespace clapdeck::test {

// A fresh folder per test, removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X in place, so the string has to be writable and holds the real
        // name afterwards.
        std::string pattern = ::testing::TempDir() + "clapdeck-settings-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_dir = pattern;
    }

    void TearDown() override
    {
        std::error_code ignored;
        // A test may have locked the folder; without the owner's write permission its entries
        // could not be removed.
        std::filesystem::permissions(
            m_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(m_dir, ignored);
    }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    static void writeBytes(const std::string& file, const std::string& bytes)
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out)
            throw std::runtime_error("cannot write " + file);
    }

    static std::string readBytes(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::string m_dir;
};

} // namespace clapdeck::test
