// The life of an output that runs on a sound library's threaded main loop (libpulse's,
// libpipewire's): the loop is made and started, the output connects under the loop's lock,
// and whatever was made is undone in order when it does not; closing disconnects under the
// lock, then stops the loop (its thread has left every callback for good) and frees it.
//
// `Api` names the library's calls: a type with `Loop`, and static make(name), start(loop)
// (true on success), lock, unlock, stop and destroy.
//
// Threads: the output's open and close, one at a time (the output's control mutex). Both block:
// for the connection, and until the loop's thread has stopped.
#pragma once

namespace clapdeck {

// Makes and starts the loop into `loop`, then runs connect() under its lock. On failure the
// loop is stopped and freed, `loop` is null again, and false is returned.
template <typename Api, typename Connect>
bool openOnThreadLoop(typename Api::Loop*& loop, const char* name, Connect connect)
{
    loop = Api::make(name);
    if (loop == nullptr)
        return false;
    bool ok = Api::start(loop);
    if (ok) {
        Api::lock(loop);
        ok = connect();
        Api::unlock(loop);
        if (!ok)
            Api::stop(loop);
    }
    if (!ok) {
        Api::destroy(loop);
        loop = nullptr;
    }
    return ok;
}

// Runs disconnect() under the loop's lock, then stops and frees the loop; `loop` is null after.
template <typename Api, typename Disconnect>
void closeThreadLoop(typename Api::Loop*& loop, Disconnect disconnect)
{
    Api::lock(loop);
    disconnect();
    Api::unlock(loop);
    Api::stop(loop);
    Api::destroy(loop);
    loop = nullptr;
}

} // namespace clapdeck
