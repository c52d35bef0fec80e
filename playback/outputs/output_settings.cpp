#include "outputs/output_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace clapdeck {

// A whole number from the environment within [low, high], or fallback when unset or not one.
unsigned unsignedFromEnvironment(const char* name, unsigned fallback, unsigned low, unsigned high)
{
    const char* text = std::getenv(name); // NOLINT(concurrency-mt-unsafe)
    if (text == nullptr || *text == '\0' || text[0] == '-')
        return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || errno != 0 || value < low || value > high)
        return fallback;
    return static_cast<unsigned>(value);
}

bool microphoneWanted()
{
    const char* text = std::getenv("CLAPDECK_MICROPHONE"); // NOLINT(concurrency-mt-unsafe)
    return text == nullptr || std::strcmp(text, "off") != 0;
}

} // namespace clapdeck
