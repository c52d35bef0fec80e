// The calling side of remote_latency.py: one command a line on standard input, one answer a
// line on standard output, each with the CLOCK_MONOTONIC time taken just before the act.
//   call N    Board.Play(N) on a connection kept open  -> "called <t_ns> <reply_ns>"
//   spawn N   `clapdeck-remote play N` started         -> "spawned <t_ns> <exit status> <exit_ns>"
//   true      /bin/true started, the floor of a spawn  -> "spawned <t_ns> <exit status> <exit_ns>"
//   quit
// The first line is "ready" once the session bus (DBUS_SESSION_BUS_ADDRESS) answered.
#include <dbus/dbus.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

extern char** environ; // NOLINT(readability-redundant-declaration): POSIX, for posix_spawn

namespace {

std::int64_t nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void call(DBusConnection* bus, dbus_uint32_t effect)
{
    DBusMessage* message = dbus_message_new_method_call(
        "org.clapdeck.Clapdeck", "/org/clapdeck/Clapdeck", "org.clapdeck.Clapdeck.Board", "Play");
    dbus_message_set_auto_start(message, FALSE);
    dbus_message_append_args(message, DBUS_TYPE_UINT32, &effect, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    const std::int64_t before = nowNs();
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, message, 2000, &error);
    const std::int64_t replied = nowNs();
    std::printf("called %lld %lld%s\n", static_cast<long long>(before),
        static_cast<long long>(replied), reply ? "" : " error");
    std::fflush(stdout);
    if (reply)
        dbus_message_unref(reply);
    dbus_error_free(&error);
    dbus_message_unref(message);
}

void spawnCommand(const std::string& command, const std::string& effect)
{
    std::string verb = "play";
    std::string number = effect;
    std::string program = command;
    char* argv[] = {program.data(), effect.empty() ? nullptr : verb.data(), number.data(), nullptr};
    pid_t pid = 0;
    const std::int64_t before = nowNs();
    const int failed = posix_spawn(&pid, command.c_str(), nullptr, nullptr, argv, environ);
    int status = -1;
    if (failed == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        status = WEXITSTATUS(status);
    const std::int64_t exited = nowNs();
    std::printf("spawned %lld %d %lld\n", static_cast<long long>(before), status,
        static_cast<long long>(exited));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_app_remote_caller <clapdeck-remote>\n");
        return 2;
    }
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (!bus) {
        std::printf("failed %s\n", error.message);
        return 1;
    }
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string what;
        std::string effect;
        words >> what >> effect;
        if (what == "call")
            call(bus, static_cast<dbus_uint32_t>(std::stoul(effect)));
        else if (what == "spawn")
            spawnCommand(argv[1], effect);
        else if (what == "true")
            spawnCommand("/bin/true", {});
        else if (what == "quit")
            break;
    }
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return 0;
}
