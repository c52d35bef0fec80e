#include "outputs/process_environment.h"

#include <dirent.h>

#include <cstdlib>

namespace clapdeck {

int processThreadCount()
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return 0;
    int count = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this function's own
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(tasks);
    return count;
}

bool prepareOutputEnvironment()
{
    if (processThreadCount() != 1)
        return false;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs yet (checked above)
    return ::setenv("PULSE_PROP", "media.role=production application.icon_name=clapdeck", 0) == 0;
}

} // namespace clapdeck
