/*
 * Makes one blocking call to the board over a private libdbus connection and turns whatever comes
 * back into a CallResult. callBoard connects, has requestFor build the message for the verb, then
 * waits for the reply; a missing reply goes through failedCall, and a Status reply is parsed by
 * statusFrom. Connections, messages and errors are held by owners that release them on each early
 * return. Failures are not thrown: they come back as kExitRefused with one line of text.
 */
#include "remote/remote_client.h"

#include "remote/remote_names.h"

#include <dbus/dbus.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace clapdeck::remote {

namespace {

// Limits the wait for the reply in callBoard. failedCall spells the same limit as "2 s" in its
// text, so the two change together.
constexpr int kTimeoutMs = 2000;

// A private connection belongs to its opener: libdbus wants it closed before the last reference is
// dropped, so the close comes first.
struct ConnectionCloser {
    void operator()(DBusConnection* connection) const
    {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A DBusError that frees itself.
class BusError {
public:
    // libdbus needs the struct initialised before it is passed to a call, and the free releases
    // the name and message it may have filled in.
    BusError() { dbus_error_init(&m_error); }
    ~BusError() { dbus_error_free(&m_error); }
    // A copy would share the message pointer and free it twice.
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    DBusError* get() { return &m_error; }
    [[nodiscard]] bool isSet() const { return dbus_error_is_set(&m_error) != 0; }
    [[nodiscard]] bool is(const char* name) const { return dbus_error_has_name(&m_error, name); }
    // The message is null while no error is set, which gives an empty string here.
    [[nodiscard]] std::string text() const { return m_error.message ? m_error.message : ""; }

private:
    DBusError m_error{};
};

CallResult refused(std::string text)
{
    return CallResult{kExitRefused, {}, std::move(text)};
}

// Tells a missing board and a silent one apart by the D-Bus error's name. Other errors keep their
// own text, so the reason in an error reply from the board reaches the user unchanged.
CallResult failedCall(const BusError& error)
{
    if (error.is(DBUS_ERROR_SERVICE_UNKNOWN) || error.is(DBUS_ERROR_NAME_HAS_NO_OWNER))
        return refused(std::string("no board is running (nothing answers as ") + kServiceName
            + " on the session bus)");
    if (error.is(DBUS_ERROR_NO_REPLY) || error.is(DBUS_ERROR_TIMEOUT))
        return refused("the board did not answer within 2 s");
    return refused(error.text());
}

// Null on failure, with the reason in `error`. If registration fails, the connection already
// opened is closed by its deleter on return.
Connection connectTo(const std::string& address, BusError& error)
{
    Connection connection(dbus_connection_open_private(address.c_str(), error.get()));
    if (!connection)
        return nullptr;
    // With this off, losing the bus is reported to the caller instead of libdbus ending the
    // process.
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    // A connection opened by address has not yet said Hello, and the bus routes no calls for it
    // until it has.
    if (!dbus_bus_register(connection.get(), error.get()))
        return nullptr;
    return connection;
}

// Null when memory runs out. Auto-start is a flag of the message, so it has to be cleared here,
// before the send.
Message methodCall(const char* interface, const char* method)
{
    Message message(dbus_message_new_method_call(kServiceName, kObjectPath, interface, method));
    if (message)
        dbus_message_set_auto_start(message.get(), FALSE);
    return message;
}

// The string and unsigned values of a GetAll reply's a{sv}.
struct BoardStatus {
    std::string state;
    std::uint32_t effect = 0;
};

// False when the entry is not a string key with a variant: a reply of another form is read no
// further (libdbus aborts on a read of the wrong type).
bool readEntry(DBusMessageIter& entry, BoardStatus& status)
{
    if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING)
        return false;
    // The key, like the string value below, points into the reply and is valid only as long as the
    // reply; the state is therefore copied into a std::string.
    const char* key = nullptr;
    dbus_message_iter_get_basic(&entry, &key);
    if (!dbus_message_iter_next(&entry)
        || dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT)
        return false;
    DBusMessageIter value;
    dbus_message_iter_recurse(&entry, &value);
    // Unknown keys, such as Volume, are passed over without an error. A State or Effect of another
    // type is skipped too, which leaves the field at its default.
    const int type = dbus_message_iter_get_arg_type(&value);
    if (std::strcmp(key, "State") == 0 && type == DBUS_TYPE_STRING) {
        const char* text = nullptr;
        dbus_message_iter_get_basic(&value, &text);
        status.state = text;
    } else if (std::strcmp(key, "Effect") == 0 && type == DBUS_TYPE_UINT32) {
        dbus_message_iter_get_basic(&value, &status.effect);
    }
    return true;
}

// Reads the first argument of the reply as an array of dictionary entries, in any order. State is
// required; a missing Effect counts as 0.
CallResult statusFrom(DBusMessage* reply)
{
    DBusMessageIter top;
    if (!dbus_message_iter_init(reply, &top)
        || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY)
        return refused("the board's status came in an unknown form");
    BoardStatus status;
    DBusMessageIter entries;
    dbus_message_iter_recurse(&top, &entries);
    // The type at the iterator turns invalid past the last entry, which ends the loop; an empty
    // array never enters it and is refused below for want of a state.
    while (dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&entries, &entry);
        if (!readEntry(entry, status))
            return refused("the board's status came in an unknown form");
        dbus_message_iter_next(&entries);
    }
    if (status.state.empty())
        return refused("the board's status came without its state");
    // State "playing" with effect 12 prints "playing 12"; "stopped", or any state with effect 0,
    // prints the state alone.
    if (status.state == kStateStopped || status.effect == 0)
        return CallResult{kExitDone, status.state, {}};
    return CallResult{kExitDone, status.state + " " + std::to_string(status.effect), {}};
}

// Builds the message for a verb. Null for Help, which has no call of its own on the bus, as well
// as when memory runs out.
Message requestFor(const Command& command)
{
    switch (command.verb) {
    case Verb::Play: {
        Message message = methodCall(kBoardInterface, "Play");
        // The append call is variadic and reads through the address by the type code, so the
        // variable must be exactly 32 bits wide. DBUS_TYPE_INVALID ends the list.
        const dbus_uint32_t effect = command.effect;
        if (message)
            dbus_message_append_args(message.get(), DBUS_TYPE_UINT32, &effect, DBUS_TYPE_INVALID);
        return message;
    }
    case Verb::Pause:
        return methodCall(kBoardInterface, "Pause");
    case Verb::Stop:
        return methodCall(kBoardInterface, "Stop");
    case Verb::Shortcuts:
        return methodCall(kBoardInterface, "ConfigureShortcuts");
    case Verb::Status: {
        Message message = methodCall(kPropertiesInterface, "GetAll");
        // For a string libdbus wants the address of a char pointer; the constant is an array, so a
        // pointer variable has to stand between.
        const char* interface = kBoardInterface;
        if (message)
            dbus_message_append_args(
                message.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_INVALID);
        return message;
    }
    case Verb::Help:
        break;
    }
    return nullptr;
}

} // namespace

// The command has one thread: nothing writes the environment while it is read.
std::string sessionBusAddress()
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR"); // NOLINT(concurrency-mt-unsafe)
    // Unset, empty and relative values are all refused, so the path never depends on the current
    // folder.
    if (!runtime || *runtime != '/')
        return {};
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info { };
    // Only an existing socket counts: /run/user/1000 gives unix:path=/run/user/1000/bus when that
    // socket is there, else an empty address.
    if (stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return {};
    // D-Bus addresses escape every byte but a few; a runtime folder is plain ASCII in practice,
    // and one that is not is left to libdbus to refuse.
    return "unix:path=" + socket;
}

CallResult callBoard(const std::string& address, const Command& command)
{
    if (address.empty())
        return refused(
            "no session bus (DBUS_SESSION_BUS_ADDRESS is not set), so no board to reach");
    BusError error;
    const Connection connection = connectTo(address, error);
    if (!connection)
        return refused("cannot reach the session bus: " + error.text());
    const Message request = requestFor(command);
    if (!request)
        return refused("out of memory");
    // An error reply also comes back as null with `error` filled in, so a non-null reply means the
    // board did the call.
    const Message reply(dbus_connection_send_with_reply_and_block(
        connection.get(), request.get(), kTimeoutMs, error.get()));
    if (!reply)
        return failedCall(error);
    if (command.verb == Verb::Status)
        return statusFrom(reply.get());
    // The defaults mean done with nothing to print; the contents of replies to the other verbs are
    // not read.
    return CallResult{};
}

} // namespace clapdeck::remote
