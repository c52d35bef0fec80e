#include "microphone/pulse_restore_guard.h"

#include <pulse/ext-stream-restore.h>
#include <pulse/pulseaudio.h>

#include <algorithm>

namespace clapdeck {

namespace {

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

void dropHandle(pa_operation* op)
{
    if (op != nullptr)
        pa_operation_unref(op);
}

} // namespace

RestoreChanges restoreChanges(
    const std::vector<RestoreEntry>& before, const std::vector<RestoreEntry>& after)
{
    RestoreChanges changes;
    for (const RestoreEntry& now : after) {
        const auto was = std::find_if(before.begin(), before.end(),
            [&now](const RestoreEntry& old) { return old.name == now.name; });
        if (was == before.end())
            changes.remove.push_back(now.name);
        else if (was->device != now.device)
            changes.writeBack.push_back(*was);
    }
    return changes;
}

void PulseRestoreGuard::before(pa_context* c, Ready ready, void* owner)
{
    m_ready = ready;
    m_owner = owner;
    m_table = false;
    m_before.clear();
    dropHandle(pa_ext_stream_restore_read(c, &PulseRestoreGuard::onBeforeRead, this));
}

void PulseRestoreGuard::onBeforeRead(
    pa_context* c, const pa_ext_stream_restore_info* info, int eol, void* user)
{
    auto* self = static_cast<PulseRestoreGuard*>(user);
    if (eol == 0) {
        self->m_before.push_back(copied(*info));
        return;
    }
    self->m_table = eol > 0;
    self->m_ready(c, self->m_owner);
}

void PulseRestoreGuard::after(pa_context* c)
{
    if (!m_table)
        return;
    m_after.clear();
    dropHandle(pa_ext_stream_restore_read(c, &PulseRestoreGuard::onAfterRead, this));
}

void PulseRestoreGuard::onAfterRead(
    pa_context* c, const pa_ext_stream_restore_info* info, int eol, void* user)
{
    auto* self = static_cast<PulseRestoreGuard*>(user);
    if (eol == 0)
        self->m_after.push_back(copied(*info));
    else if (eol > 0)
        self->putBack(c);
}

void PulseRestoreGuard::putBack(pa_context* c)
{
    const RestoreChanges changes = restoreChanges(m_before, m_after);
    std::vector<pa_ext_stream_restore_info> entries;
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
        names.push_back(nullptr);
        dropHandle(pa_ext_stream_restore_delete(c, names.data(), nullptr, nullptr));
    }
}

} // namespace clapdeck
