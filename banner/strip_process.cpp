#include "strip_process.h"

#include "start_environment.h"
#include "strip_channel.h"

#include <QLoggingCategory>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace clapdeck {

namespace {

// Decides before the application object exists, as Qt will: the platform named in
// QT_QPA_PLATFORM, else X11 wherever there is an X display. On a Wayland session the strip's
// process sees Qt's choice and ends at once if it is not X11.
bool mayRunOnX11()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty())
        return platform.startsWith("xcb");
    return !qEnvironmentVariableIsEmpty("DISPLAY");
}

// Asks the strip's process to end and reaps it. A strip that is stopped or hung is not waited
// for: after kStopGraceMs it is killed.
void endProcess(pid_t pid)
{
    constexpr int kStopGraceMs = 2000;
    constexpr int kPollMs = 5;
    ::kill(pid, SIGTERM);
    for (int waited = 0; waited < kStopGraceMs; waited += kPollMs) {
        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return;
        ::usleep(kPollMs * 1000);
    }
    qCWarning(lcBanner, "the strip's browser process did not end within %d ms; it is killed",
        kStopGraceMs);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

} // namespace

StripProcess::StripProcess(StripProcess&& other) noexcept
{
    *this = std::move(other);
}

StripProcess& StripProcess::operator=(StripProcess&& other) noexcept
{
    if (this != &other) {
        stop();
        m_pid = std::exchange(other.m_pid, -1);
        m_socket = std::exchange(other.m_socket, -1);
        m_childSocket = std::exchange(other.m_childSocket, -1);
        m_program = std::exchange(other.m_program, {});
        m_args = std::exchange(other.m_args, {});
    }
    return *this;
}

StripProcess::~StripProcess()
{
    stop();
}

void StripProcess::stop()
{
    if (m_socket >= 0)
        ::close(std::exchange(m_socket, -1));
    if (m_childSocket >= 0)
        ::close(std::exchange(m_childSocket, -1));
    if (m_pid > 0)
        endProcess(std::exchange(m_pid, -1));
    m_pid = -1;
}

StripProcess StripProcess::forBoard(int argc, char** argv)
{
    if (!mayRunOnX11())
        return {};
    // The strip's process runs this program again (the option leads its main() to
    // runStripModuleIfAsked), with the arguments main() kept (keepDisplayArguments: the display
    // options alone) for its application object.
    QList<QByteArray> args;
    for (int i = 1; i < argc; ++i)
        args << QByteArray(argv[i]);
    return prepare("/proc/self/exe", args);
}

StripProcess StripProcess::prepare(const QByteArray& program, const QList<QByteArray>& args)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return {};
    StripProcess process;
    process.m_pid = 0;
    process.m_socket = ends[0];
    process.m_childSocket = ends[1];
    process.m_program = program;
    process.m_args = args;
    return process;
}

StripProcess StripProcess::spawn(const QByteArray& program, const QList<QByteArray>& args)
{
    StripProcess process = prepare(program, args);
    process.launch();
    return process;
}

void StripProcess::launch()
{
    if (m_pid != 0 || m_childSocket < 0)
        return;
    // dup2 onto the descriptor the strip expects clears close-on-exec there.
    const int child = ::fcntl(m_childSocket, F_DUPFD_CLOEXEC, channel::kFd + 1);
    ::close(std::exchange(m_childSocket, -1));
    QList<QByteArray> words{m_program};
    words << m_args << QByteArray(channel::kOption) + QByteArray::number(::getpid());
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child, channel::kFd);
    pid_t pid = -1;
    const int failed = child < 0 ? errno
                                 : ::posix_spawn(&pid, m_program.constData(), &actions, nullptr,
                                     argv.data(), startEnvironment());
    posix_spawn_file_actions_destroy(&actions);
    if (child >= 0)
        ::close(child);
    if (failed != 0) {
        qCWarning(lcBanner, "cannot start the web strip's process (%s); the strip stays plain",
            qPrintable(qt_error_string(failed)));
        stop();
        return;
    }
    m_pid = pid;
}

} // namespace clapdeck
