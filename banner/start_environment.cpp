/*
 * Copies the environ array into one function-local static and hands the copy back as a
 * null-terminated array or as a QProcessEnvironment; until a copy is kept, both readers use the
 * live environ.
 */
#include "start_environment.h"

#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace clapdeck {

namespace {

struct KeptEnvironment {
    std::vector<std::string> entries; // NAME=value
    std::vector<char*> pointers; // into entries, then null
    bool kept = false;
};

KeptEnvironment& kept()
{
    static KeptEnvironment environment;
    return environment;
}

} // namespace

void keepStartEnvironment()
{
    KeptEnvironment& copy = kept();
    copy.entries.clear();
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        copy.entries.emplace_back(*entry);
    copy.pointers.clear();
    // Pointers are taken only once every string is in place, since a growing entries vector may
    // move its strings and short ones hold their characters inside the object.
    for (std::string& entry : copy.entries)
        copy.pointers.push_back(entry.data());
    copy.pointers.push_back(nullptr);
    copy.kept = true;
}

char* const* startEnvironment()
{
    return kept().kept ? kept().pointers.data() : environ;
}

QProcessEnvironment startProcessEnvironment()
{
    QProcessEnvironment environment;
    for (char* const* entry = startEnvironment(); *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        // Skips entries without '=' or with an empty name; "A=b=c" gives name A and value "b=c".
        if (equals == nullptr || equals == *entry)
            continue;
        environment.insert(
            QString::fromLocal8Bit(*entry, equals - *entry), QString::fromLocal8Bit(equals + 1));
    }
    return environment;
}

} // namespace clapdeck
