// Start-up cost of the web strip: time from exec to the board window being mapped and painted,
// without the strip, with the strip's browser in the window's own process (TShowBrowser) and
// with it in a process of its own (TShowBrowserHost, as the board runs it on X11), and the memory
// (PSS) of all the program's processes once the info page has loaded. Runs on its own Xvfb
// against the loopback info server of the tests; prints figures.
//
//   clapdeck_banner_bench [runs]

#include "child_process.h"
#include "files.h"
#include "no_opengl.h"
#include "show_browser.h"
#include "show_browser_host.h"
#include "strip_client.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QWebEngineView>
#include <QWindow>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

long long nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Process ids of pid and all its descendants.
std::vector<int> processTree(int root)
{
    std::map<int, int> parentOf;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const int pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 1)
            parentOf[pid] = fields[1].toInt();
    }
    std::vector<int> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, parent] : parentOf) {
            if (parent == tree[i])
                tree.push_back(pid);
        }
    }
    return tree;
}

long long pssKiB(int pid)
{
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : rollup.readAll().split('\n')) {
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

enum class Mode { Plain, Strip, Hosted };

// The measured program: a window of the board's size, with the strip loading the info page
// before the window is shown unless mode is Plain. Prints "mapped <ns>" (first expose),
// "painted <ns>" (that expose handled: the first frame is on the screen), and with the strip
// "loaded <ns> <pss KiB> <processes>".
int child(int argc, char** argv, Mode mode)
{
    // As the board: the strip's process started first thing, and no OpenGL in this one then.
    clapdeck::StripProcess process;
    std::optional<clapdeck::NoOpenGl> noOpenGl;
    if (mode == Mode::Hosted) {
        process = clapdeck::StripProcess::forBoard(1, argv);
        noOpenGl.emplace();
    }
    QApplication app(argc, argv);
    QWidget window;
    window.setFixedSize(747, 470);
    const bool withStrip = mode != Mode::Plain;
    const auto report = [&app] {
        const long long loaded = nowNs();
        long long pss = 0;
        const std::vector<int> tree = processTree(getpid());
        for (int pid : tree)
            pss += pssKiB(pid);
        std::printf("loaded %lld %lld %zu\n", loaded, pss, tree.size());
        std::fflush(stdout);
        app.quit();
    };
    if (mode == Mode::Strip) {
        auto* strip = new clapdeck::TShowBrowser(&window);
        strip->setGeometry(16, 8, 715, 53);
        QObject::connect(strip, &clapdeck::TShowBrowser::loadFinished, &app, report);
        strip->openInfoBanner();
    } else if (mode == Mode::Hosted) {
        auto* strip = new clapdeck::TShowBrowserHost(std::move(process), &window);
        strip->setGeometry(16, 8, 715, 53);
        QObject::connect(strip, &clapdeck::TShowBrowserHost::loadFinished, &app, report);
        strip->openInfoBanner();
    }

    struct MapWatch : QObject {
        bool withStrip = false;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
                std::printf("mapped %lld\n", nowNs());
                std::fflush(stdout);
                watched->removeEventFilter(this);
                // Runs once the expose has been handled: the first frame is painted and flushed.
                QMetaObject::invokeMethod(
                    qApp,
                    [strip = withStrip] {
                        std::printf("painted %lld\n", nowNs());
                        std::fflush(stdout);
                        if (!strip)
                            QApplication::quit();
                    },
                    Qt::QueuedConnection);
            }
            return false;
        }
    } watch;
    watch.withStrip = withStrip;
    window.winId(); // creates the native window, so its expose can be watched
    window.windowHandle()->installEventFilter(&watch);
    window.show();
    return app.exec();
}

struct Run {
    double mappedMs = -1;
    double paintedMs = -1;
    double loadedMs = -1;
    long long pssKiB = 0;
    int processes = 0;
};

Run measure(const char* self, Mode mode)
{
    int out[2];
    if (pipe(out) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char option[] = "--child";
    char which[16];
    std::strcpy(which, mode == Mode::Plain ? "plain" : mode == Mode::Strip ? "strip" : "hosted");
    char* args[] = {const_cast<char*>(self), option, which, nullptr};
    pid_t pid = 0;
    const long long start = nowNs();
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    Run run;
    if (spawned != 0) {
        close(out[0]);
        return run;
    }
    FILE* in = fdopen(out[0], "r");
    char line[256];
    while (std::fgets(line, sizeof line, in)) {
        long long t = 0, pss = 0;
        int procs = 0;
        if (std::sscanf(line, "mapped %lld", &t) == 1)
            run.mappedMs = (t - start) / 1e6;
        else if (std::sscanf(line, "painted %lld", &t) == 1)
            run.paintedMs = (t - start) / 1e6;
        else if (std::sscanf(line, "loaded %lld %lld %d", &t, &pss, &procs) == 3) {
            run.loadedMs = (t - start) / 1e6;
            run.pssKiB = pss;
            run.processes = procs;
        }
    }
    std::fclose(in);
    waitpid(pid, nullptr, 0);
    return run;
}

void report(const char* what, std::vector<double> values, const char* unit)
{
    if (values.empty())
        return;
    std::sort(values.begin(), values.end());
    std::printf("%-34s median %8.1f  min %8.1f  max %8.1f %s\n", what, values[values.size() / 2],
        values.front(), values.back(), unit);
}

} // namespace

int main(int argc, char** argv)
{
    if (const int status = clapdeck::runStripIfAsked(argc, argv); status >= 0)
        return status;
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        const Mode mode = std::strcmp(argv[2], "strip") == 0 ? Mode::Strip
            : std::strcmp(argv[2], "hosted") == 0            ? Mode::Hosted
                                                             : Mode::Plain;
        return child(argc, argv, mode);
    }

    const int runs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 7;
    using namespace clapdeck::test;
    const TempDir dir;
    const std::string log = dir.file("requests.log");
    Xvfb xvfb;
    InfoServer server;
    if (!xvfb.start() || !server.start(CLAPDECK_SOURCE_DIR "/tests/support/info_server.py", log)) {
        std::fprintf(stderr, "could not start Xvfb or the loopback server\n");
        return 1;
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("QTWEBENGINE_CHROMIUM_FLAGS",
        chromiumFlags(
            clapdeck::infoServerHost().toStdString(), server.port(), "unreachable.clapdeck.invalid")
            .c_str(),
        1);
    if (geteuid() == 0)
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);

    // The first start of each kind warms the disk cache and is not counted.
    const Mode modes[] = {Mode::Plain, Mode::Strip, Mode::Hosted};
    const char* names[] = {"no strip", "strip in the window's process", "strip in its own process"};
    for (Mode mode : modes)
        measure(argv[0], mode);
    struct Figures {
        std::vector<double> mapped, painted, loaded, pss, procs;
    } figures[3];
    for (int i = 0; i < runs; ++i) {
        for (int m = 0; m < 3; ++m) { // interleaved, so that load changes hit all alike
            const Run r = measure(argv[0], modes[m]);
            Figures& f = figures[m];
            if (r.mappedMs >= 0)
                f.mapped.push_back(r.mappedMs);
            if (r.paintedMs >= 0)
                f.painted.push_back(r.paintedMs);
            if (r.loadedMs >= 0) {
                f.loaded.push_back(r.loadedMs);
                f.pss.push_back(r.pssKiB / 1024.0);
                f.procs.push_back(r.processes);
            }
        }
    }
    std::printf("%d runs each, Xvfb %s, flags: %s\n", runs, xvfb.display().c_str(),
        getenv("QTWEBENGINE_CHROMIUM_FLAGS"));
    for (int m = 0; m < 3; ++m) {
        std::printf("-- %s\n", names[m]);
        report("exec -> window mapped", figures[m].mapped, "ms");
        report("exec -> first frame", figures[m].painted, "ms");
        report("exec -> info page loaded", figures[m].loaded, "ms");
        report("PSS of all processes after load", figures[m].pss, "MiB");
        report("processes after load", figures[m].procs, "");
    }
    return 0;
}
