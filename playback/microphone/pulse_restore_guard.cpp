/*
 * Takes a listing of the stream-restore table before the owner moves its streams and another
 * after, and undoes the difference the moves made. before() collects the first listing entry by
 * entry and calls ready; the owner then calls after(), which collects the second, has
 * restoreChanges() compare them and asks for the writes and deletions. Both rounds use the owner,
 * keys and device stored by before(), so it must come first, and the object must outlive the
 * pending answers.
 */
#include "microphone/pulse_restore_guard.h"

#include "common/pulse_operation.h"

#include <pulse/ext-stream-restore.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <utility>

namespace clapdeck {

namespace {

// The strings in info last only for libpulse's callback, so the entry owns copies; a null name or
// device becomes empty.
RestoreEntry copied(const pa_ext_stream_restore_info& info)
{
    RestoreEntry entry;
    entry.name = info.name != nullptr ? info.name : "";
    entry.device = info.device != nullptr ? info.device : "";
    entry.channelMap = info.channel_map;
    entry.volume = info.volume;
    entry.mute = info.mute;
    return entry;
}

const RestoreEntry* entryNamed(const std::vector<RestoreEntry>& table, const std::string& name)
{
    const auto found = std::find_if(table.begin(), table.end(),
        [&name](const RestoreEntry& entry) { return entry.name == name; });
    return found != table.end() ? &*found : nullptr;
}

} // namespace

// Say the device is D. A key that named X before and D now is written back with X; one absent
// before and at D now is removed; one at D both times, or naming Y now, is left alone.
RestoreChanges restoreChanges(const std::vector<RestoreEntry>& before,
    const std::vector<RestoreEntry>& after, const std::vector<std::string>& moved,
    const std::string& device)
{
    RestoreChanges changes;
    std::vector<std::string> seen;
    for (const std::string& name : moved) {
        // Streams of one program can share a key, and a repeated key would otherwise be written
        // back or deleted twice.
        if (name.empty() || std::find(seen.begin(), seen.end(), name) != seen.end())
            continue;
        seen.push_back(name);
        const RestoreEntry* now = entryNamed(after, name);
        if (now == nullptr || now->device != device)
            continue;
        const RestoreEntry* was = entryNamed(before, name);
        if (was == nullptr) {
            changes.remove.push_back(name);
        } else if (was->device != device) {
            RestoreEntry back = *now;
            back.device = was->device;
            changes.writeBack.push_back(std::move(back));
        }
    }
    return changes;
}

void PulseRestoreGuard::before(
    pa_context* c, std::vector<std::string> moved, std::string device, Ready ready, void* owner)
{
    m_ready = ready;
    m_owner = owner;
    m_table = false;
    m_moved = std::move(moved);
    m_device = std::move(device);
    m_before.clear();
    pa_operation* op = pa_ext_stream_restore_read(c, &PulseRestoreGuard::onBeforeRead, this);
    if (op == nullptr) {
        // Here ready runs inside before() itself, so the caller's state must be set up before the
        // call.
        m_ready(c, m_owner); // no table to read: nothing to keep
        return;
    }
    pa_operation_unref(op);
}

void PulseRestoreGuard::onBeforeRead(
    pa_context* c, const pa_ext_stream_restore_info* info, int eol, void* user)
{
    auto* self = static_cast<PulseRestoreGuard*>(user);
    if (eol == 0) {
        self->m_before.push_back(copied(*info));
        return;
    }
    // A negative eol is a failed listing. It leaves m_table false, so after() skips its read:
    // entries missing from a partial listing would look new and be deleted.
    self->m_table = eol > 0;
    self->m_ready(c, self->m_owner);
}

void PulseRestoreGuard::after(pa_context* c, Ready done)
{
    m_done = done;
    m_after.clear();
    pa_operation* op
        = m_table ? pa_ext_stream_restore_read(c, &PulseRestoreGuard::onAfterRead, this) : nullptr;
    if (op == nullptr) {
        m_done(c, m_owner);
        return;
    }
    pa_operation_unref(op);
}

void PulseRestoreGuard::onAfterRead(
    pa_context* c, const pa_ext_stream_restore_info* info, int eol, void* user)
{
    auto* self = static_cast<PulseRestoreGuard*>(user);
    if (eol == 0) {
        self->m_after.push_back(copied(*info));
        return;
    }
    if (eol > 0)
        self->putBack(c);
    self->m_done(c, self->m_owner);
}

void PulseRestoreGuard::putBack(pa_context* c)
{
    const RestoreChanges changes = restoreChanges(m_before, m_after, m_moved, m_device);
    std::vector<pa_ext_stream_restore_info> entries;
    // These entries only point into the strings of changes, which must therefore live until the
    // write has been asked.
    for (const RestoreEntry& entry : changes.writeBack)
        entries.push_back({entry.name.c_str(), entry.channelMap, entry.volume,
            entry.device.empty() ? nullptr : entry.device.c_str(), entry.mute});
    if (!entries.empty())
        dropHandle(pa_ext_stream_restore_write(c, PA_UPDATE_REPLACE, entries.data(),
            static_cast<unsigned>(entries.size()), 0, nullptr, nullptr));
    std::vector<const char*> names;
    for (const std::string& name : changes.remove)
        names.push_back(name.c_str());
    if (!names.empty()) {
        // libpulse finds the end of the name list by this null.
        names.push_back(nullptr);
        dropHandle(pa_ext_stream_restore_delete(c, names.data(), nullptr, nullptr));
    }
}

} // namespace clapdeck
