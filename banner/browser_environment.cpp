#include "browser_environment.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace clapdeck {

namespace {

constexpr char kFlagsVariable[] = "QTWEBENGINE_CHROMIUM_FLAGS";
constexpr char kSwitches[] = "--js-flags=--jitless --disable-3d-apis "
                             "--disable-blink-features=WebHID,Serial "
                             "--force-webrtc-ip-handling-policy=disable_non_proxied_udp";

} // namespace

void prepareBrowserEnvironment()
{
    // NOLINTBEGIN(concurrency-mt-unsafe): the process's only thread
    const char* given = std::getenv(kFlagsVariable);
    std::string flags = given != nullptr ? given : "";
    // A strip's process started by a board (or a test) that set them already.
    if (flags.find(kSwitches) == std::string::npos) {
        if (!flags.empty())
            flags += ' ';
        flags += kSwitches;
        ::setenv(kFlagsVariable, flags.c_str(), 1);
    }
    ::setenv("force_s3tc_enable", "true", 1);
    // NOLINTEND(concurrency-mt-unsafe)
}

} // namespace clapdeck
