// `clapdeck-remote`'s side of the session bus, on libdbus: one call to the running board, with
// D-Bus activation off (a call with no board fails at once, it never starts one) and a 2 s
// timeout.
#pragma once

#include "remote/remote_command.h"

#include <string>

namespace clapdeck::remote {

struct CallResult {
    int status = kExitDone;
    std::string output; // for standard output (status), without the newline
    std::string error; // one line for standard error, without the newline
};

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the user's bus socket in
// XDG_RUNTIME_DIR; empty when there is neither (no bus is ever launched for the command).
[[nodiscard]] std::string sessionBusAddress();

// Runs `command` against the board on the bus at `address`.
[[nodiscard]] CallResult callBoard(const std::string& address, const Command& command);

} // namespace clapdeck::remote
