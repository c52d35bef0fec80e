// The strip module's entry points: the browser side of the web strip, loaded by the process that
// runs it (strip_module_loader.h). Only these three names leave the module.
#include "show_browser.h"
#include "strip_client.h"

#define CLAPDECK_STRIP_ENTRY extern "C" __attribute__((visibility("default")))

// The strip's process once the board has said "start" (see clapdeck::runStartedStrip);
// received/size: what came on the socket before it.
CLAPDECK_STRIP_ENTRY int clapdeck_strip_run(
    int socket, const char* received, size_t size, int* argc, char** argv)
{
    return clapdeck::runStartedStrip(
        socket, QByteArray(received, static_cast<qsizetype>(size)), *argc, argv);
}

// A new browser strip (a TShowBrowser) for this process's own window.
CLAPDECK_STRIP_ENTRY QWidget* clapdeck_strip_create(QWidget* parent)
{
    return new clapdeck::TShowBrowser(parent);
}

// Loads the info page in a strip made by clapdeck_strip_create.
CLAPDECK_STRIP_ENTRY void clapdeck_strip_open_info_banner(QWidget* strip)
{
    static_cast<clapdeck::TShowBrowser*>(strip)->openInfoBanner();
}
