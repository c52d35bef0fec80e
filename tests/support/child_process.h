#pragma once

// Helper processes of the window and browser tests and the banner benchmark: a private X server and
// the loopback info server. Started with fork/exec before the QApplication exists (their addresses
// go into the environment the browser reads at start-up); they die with the test process.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace clapdeck::test {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    // Starts argv with the write end of a pipe as file descriptor outFd of the child and returns
    // the first line the child writes there (empty on failure or after timeoutMs).
    std::string start(const std::vector<std::string>& argv, int outFd, int timeoutMs = 15000)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return {};
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            close(fds[0]);
            if (fds[1] != outFd) {
                dup2(fds[1], outFd);
                close(fds[1]);
            }
            std::vector<char*> args;
            args.reserve(argv.size() + 1);
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        if (m_pid < 0) {
            close(fds[0]);
            return {};
        }
        std::string line;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, timeoutMs) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
            line += c;
        m_out = fds[0]; // kept open so the child never writes into a closed pipe
        return line;
    }

    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_out >= 0) {
            close(m_out);
            m_out = -1;
        }
    }

    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
};

// A private Xvfb on a free display; display() is ":N", empty when it could not start.
class Xvfb {
public:
    bool start()
    {
        const std::string number = m_process.start(
            {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, 3);
        if (number.empty())
            return false;
        m_display = ":" + number;
        return true;
    }
    const std::string& display() const { return m_display; }

private:
    ChildProcess m_process;
    std::string m_display;
};

// The loopback info server (tests/support/info_server.py) on a free port of 127.0.0.1; every
// request it receives is appended to logFile as one JSON line.
class InfoServer {
public:
    bool start(const std::string& script, const std::string& logFile)
    {
        const std::string line
            = m_process.start({"python3", "-u", script, "--log", logFile}, STDOUT_FILENO);
        m_port = std::atoi(line.c_str());
        return m_port > 0;
    }
    int port() const { return m_port; }

private:
    ChildProcess m_process;
    int m_port = 0;
};

// QTWEBENGINE_CHROMIUM_FLAGS that send requests for host to the local port and requests for
// unreachableHost to a port where nothing listens, leaving the addresses unchanged.
inline std::string chromiumFlags(
    const std::string& host, int port, const std::string& unreachableHost)
{
    return "--disable-gpu --host-resolver-rules=\"MAP " + host
        + " 127.0.0.1:" + std::to_string(port) + ", MAP " + unreachableHost + " 127.0.0.1:1\"";
}

} // namespace clapdeck::test
