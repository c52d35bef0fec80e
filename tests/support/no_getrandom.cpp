// Preloaded into the play probe by the tests of a system that gives no random bytes: every
// getrandom() call is first interrupted once (EINTR), and with CLAPDECK_TEST_GETRANDOM=fail
// then fails for good (ENOSYS).
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/types.h>

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags)
{
    static thread_local bool interrupted = false;
    if (!interrupted) {
        interrupted = true;
        errno = EINTR;
        return -1;
    }
    interrupted = false;
    const char* mode = std::getenv("CLAPDECK_TEST_GETRANDOM");
    if (mode != nullptr && std::strcmp(mode, "fail") == 0) {
        errno = ENOSYS;
        return -1;
    }
    using Real = ssize_t (*)(void*, size_t, unsigned int);
    auto* real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getrandom"));
    return real(buffer, length, flags);
}
