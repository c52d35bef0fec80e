/*
 * Raises a thread to SCHED_FIFO, by a direct system call first and by a D-Bus request to
 * RealtimeKit when that is refused. The process's real-time CPU limit is lowered before either
 * attempt, because RealtimeKit checks it. RealtimeRequest runs the blocking part on a thread of
 * its own and holds one request at a time.
 */
#include "outputs/realtime.h"

#include "common/engine_log.h"

#include <dbus/dbus.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>

namespace clapdeck {

namespace {

// The CPU time a thread may take at real-time priority without blocking (RLIMIT_RTTIME).
// RealtimeKit grants real-time only to processes that set such a bound.
constexpr rlim_t kRealtimeBudgetUs = 200000;

void limitRealtimeBudget()
{
    rlimit budget{};
    if (::getrlimit(RLIMIT_RTTIME, &budget) == 0
        && (budget.rlim_max == RLIM_INFINITY || budget.rlim_max > kRealtimeBudgetUs)) {
        // The hard limit comes down too, which an unprivileged process cannot undo. A real-time
        // thread that runs 200000 µs (0.2 s) without blocking then gets the whole process a fatal
        // signal.
        budget.rlim_cur = budget.rlim_max = kRealtimeBudgetUs;
        ::setrlimit(RLIMIT_RTTIME, &budget);
    }
}

bool askRealtimeKit(pid_t thread)
{
    DBusError error;
    dbus_error_init(&error);
    // A private connection, so closing it below cannot disturb other libdbus users in the process.
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    if (bus == nullptr) {
        dbus_error_free(&error);
        return false;
    }
    // Bus connections end the process on disconnect by default; losing the bus must not do that
    // here.
    dbus_connection_set_exit_on_disconnect(bus, FALSE);

    bool granted = false;
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.RealtimeKit1",
        "/org/freedesktop/RealtimeKit1", "org.freedesktop.RealtimeKit1", "MakeThreadRealtime");
    if (call != nullptr) {
        const auto id = static_cast<dbus_uint64_t>(thread);
        const auto priority = static_cast<dbus_uint32_t>(kRealtimePriority);
        if (dbus_message_append_args(
                call, DBUS_TYPE_UINT64, &id, DBUS_TYPE_UINT32, &priority, DBUS_TYPE_INVALID)) {
            DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, 1000, &error);
            if (reply != nullptr) {
                granted = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
                dbus_message_unref(reply);
            }
        }
        dbus_message_unref(call);
    }
    dbus_error_free(&error);
    // libdbus requires a private connection to be closed before its last reference goes.
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return granted;
}

} // namespace

const char* makeThreadRealtime(int thread)
{
    // Resolved here because RealtimeKit, in another process, needs the real id, not 0.
    const pid_t tid = thread != 0 ? static_cast<pid_t>(thread) : ::gettid();
    // The same budget either way: a thread that spins at real-time priority is stopped instead
    // of freezing the desktop.
    limitRealtimeBudget();
    sched_param param{};
    param.sched_priority = kRealtimePriority;
    if (::sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0)
        return "sched_setscheduler";
    if (askRealtimeKit(tid))
        return "RealtimeKit";
    return nullptr;
}

void RealtimeRequest::ask(int thread, const char* who)
{
    wait();
    m_thread = std::jthread([thread, who] {
        // The flag is reported together with the policy and would defeat the comparisons below. An
        // error (-1) stays negative after the mask, matches neither policy, and so leads to a
        // request.
        const int policy = ::sched_getscheduler(thread) & ~SCHED_RESET_ON_FORK;
        if (policy == SCHED_FIFO || policy == SCHED_RR)
            engineLog(EngineLogLevel::Info, "%s runs at real-time priority", who);
        else if (const char* how = makeThreadRealtime(thread))
            engineLog(EngineLogLevel::Info, "%s runs at real-time priority %d (%s)", who,
                kRealtimePriority, how);
        else
            engineLog(EngineLogLevel::Info, "%s runs at normal priority (real-time refused)", who);
    });
}

void RealtimeRequest::wait()
{
    // Not joinable before the first request or after a join, so repeated calls return at once.
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace clapdeck
