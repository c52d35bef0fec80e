#include "strip_module_loader.h"

#include "program_folder.h"
#include "strip_channel.h"

#include <QLoggingCategory>
#include <QVBoxLayout>

#include <dlfcn.h>

#include <cstddef>
#include <optional>
#include <string>

namespace clapdeck {

namespace {

// The module's entry points (strip_module.cpp).
using ModuleRun = int (*)(int socket, const char* received, size_t size, int* argc, char** argv);
using ModuleCreate = QWidget* (*)(QWidget* parent);
using ModuleOpenInfoBanner = void (*)(QWidget* strip);

// The strip module beside this process's executable, loaded once; null (with a warning) when it
// cannot be.
void* stripModule()
{
    static void* const module = []() -> void* {
        const std::optional<std::string> folder = executableFolder();
        if (!folder) {
            qCWarning(lcBanner, "cannot find this program's folder; the strip stays plain");
            return nullptr;
        }
        const std::string path = *folder + "clapdeck-strip.so";
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror(); // NOLINT(concurrency-mt-unsafe): per thread in glibc
            qCWarning(lcBanner, "cannot load the web strip (%s); the strip stays plain",
                why ? why : path.c_str());
        }
        return handle;
    }();
    return module;
}

template <typename Function> Function moduleEntry(const char* name)
{
    void* module = stripModule();
    if (!module)
        return nullptr;
    auto* entry = reinterpret_cast<Function>(::dlsym(module, name));
    if (!entry)
        qCWarning(lcBanner, "the web strip module has no %s; the strip stays plain", name);
    return entry;
}

// The browser strip of the module inside a strip of the board's own: the window sees a TInfoStrip
// and the module keeps its classes to itself.
class TModuleStrip : public TInfoStrip {
public:
    TModuleStrip(QWidget* strip, ModuleOpenInfoBanner open, QWidget* parent)
        : TInfoStrip(parent), m_strip(strip), m_open(open)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(strip);
        setFocusProxy(strip);
    }

    void openInfoBanner() override { m_open(m_strip); }

private:
    QWidget* m_strip;
    ModuleOpenInfoBanner m_open;
};

} // namespace

int runStripModuleIfAsked(int& argc, char** argv)
{
    const std::optional<pid_t> board = channel::askedToRun(argc, argv);
    if (!board)
        return -1;
    const int socket = channel::kFd;
    // The module (Chromium's code with it) loads only once the board's window is up.
    QByteArray received;
    if (!channel::awaitStart(socket, *board, received))
        return 0;
    const auto run = moduleEntry<ModuleRun>("clapdeck_strip_run");
    return run
        ? run(socket, received.constData(), static_cast<size_t>(received.size()), &argc, argv)
        : 0;
}

TInfoStrip* newInProcessShowBrowser(QWidget* parent)
{
    const auto create = moduleEntry<ModuleCreate>("clapdeck_strip_create");
    const auto open = moduleEntry<ModuleOpenInfoBanner>("clapdeck_strip_open_info_banner");
    if (!create || !open)
        return new TInfoStrip(parent);
    auto* strip = new TModuleStrip(create(nullptr), open, parent);
    return strip;
}

} // namespace clapdeck
