// Preloaded into a program under test (LD_PRELOAD), this notes every change to the process's
// environment made while the process has more than one thread: setenv, putenv, unsetenv or
// clearenv called then, from any library, appends a line naming the call, the variable and the
// thread count, followed by the caller's stack, to the file CLAPDECK_ENVIRONMENT_GUARD names.
// A setenv or putenv that leaves a variable with the value it had is no change: glibc then
// swaps one entry of the array, never the array, and a getenv elsewhere reads an equal value.
// The call itself always goes on to the C library.
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int g_log = -1;

__attribute__((constructor)) void openLog()
{
    if (const char* path = std::getenv("CLAPDECK_ENVIRONMENT_GUARD"))
        g_log = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

int threads()
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return 0;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(tasks);
    return count;
}

// The value name holds now equals value.
bool unchanged(const std::string& name, const char* value)
{
    const char* now = std::getenv(name.c_str());
    return now != nullptr && value != nullptr && std::strcmp(now, value) == 0;
}

void note(const char* call, const std::string& name)
{
    const int count = threads();
    if (g_log < 0 || count <= 1)
        return;
    char line[512];
    const int n = std::snprintf(line, sizeof line, "%s %s with %d threads in process %d\n", call,
        name.c_str(), count, static_cast<int>(::getpid()));
    if (n > 0 && ::write(g_log, line, static_cast<size_t>(n)) < 0)
        return;
    void* frames[24];
    ::backtrace_symbols_fd(frames, ::backtrace(frames, 24), g_log);
}

template <typename F> F next(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int setenv(const char* name, const char* value, int overwrite)
{
    const bool kept = std::getenv(name) != nullptr && (overwrite == 0 || unchanged(name, value));
    if (!kept)
        note("setenv", name);
    return next<int (*)(const char*, const char*, int)>("setenv")(name, value, overwrite);
}

int putenv(char* entry)
{
    const char* equals = std::strchr(entry, '=');
    const std::string name = equals != nullptr
        ? std::string(entry, static_cast<std::size_t>(equals - entry))
        : std::string(entry);
    if (equals == nullptr || !unchanged(name, equals + 1))
        note("putenv", name);
    return next<int (*)(char*)>("putenv")(entry);
}

int unsetenv(const char* name)
{
    if (std::getenv(name) != nullptr)
        note("unsetenv", name);
    return next<int (*)(const char*)>("unsetenv")(name);
}

int clearenv()
{
    note("clearenv", "");
    return next<int (*)()>("clearenv")();
}

} // extern "C"
