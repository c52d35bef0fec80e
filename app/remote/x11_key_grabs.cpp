#include "remote/x11_key_grabs.h"

#include "remote/shortcuts_log.h"

#include <QSocketNotifier>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <utility>

namespace clapdeck {
namespace {

constexpr unsigned kShortcutModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// X errors on the grabbing connection while grabs are asked for: a grab another client holds
// comes back as BadAccess, after the request, so grabBinding() syncs and reads this. Errors on
// any other connection go on to the handler that was there before.
struct GrabErrors {
    Display* display = nullptr;
    bool failed = false;
    XErrorHandler previous = nullptr;
};
GrabErrors g_grabErrors;

int onGrabError(Display* display, XErrorEvent* error)
{
    if (display == g_grabErrors.display) {
        g_grabErrors.failed = true;
        return 0;
    }
    return g_grabErrors.previous ? g_grabErrors.previous(display, error) : 0;
}

unsigned xModifiers(unsigned modifiers)
{
    unsigned mask = 0;
    if ((modifiers & ShortcutTrigger::kShift) != 0)
        mask |= ShiftMask;
    if ((modifiers & ShortcutTrigger::kCtrl) != 0)
        mask |= ControlMask;
    if ((modifiers & ShortcutTrigger::kAlt) != 0)
        mask |= Mod1Mask;
    if ((modifiers & ShortcutTrigger::kLogo) != 0)
        mask |= Mod4Mask;
    return mask;
}

// The modifier bit Num Lock sets on this server (Mod2 on almost every keymap).
unsigned numLockMask(Display* display)
{
    const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    unsigned mask = Mod2Mask;
    for (int modifier = 0; map && numLock != 0 && modifier < 8; ++modifier) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            if (map->modifiermap[modifier * map->max_keypermod + k] == numLock)
                mask = 1U << modifier;
        }
    }
    if (map)
        XFreeModifiermap(map);
    return mask;
}

} // namespace

std::unique_ptr<X11KeyGrabs> X11KeyGrabs::open(const QByteArray& displayName)
{
    Display* display = XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
    if (!display)
        return nullptr;
    return std::unique_ptr<X11KeyGrabs>(new X11KeyGrabs(display));
}

X11KeyGrabs::X11KeyGrabs(Display* display)
    : m_display(display),
      m_notifier(
          std::make_unique<QSocketNotifier>(ConnectionNumber(display), QSocketNotifier::Read)),
      m_numLockMask(numLockMask(display))
{
    // A held key then repeats as presses alone, with one release at the end, so a repeat is
    // told from a new press.
    XkbSetDetectableAutoRepeat(m_display, True, nullptr);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &X11KeyGrabs::readEvents);
}

X11KeyGrabs::~X11KeyGrabs()
{
    m_notifier.reset();
    const Window root = DefaultRootWindow(m_display);
    for (const KeyGrab& grab : m_grabs) {
        for (const unsigned locks : lockVariants())
            XUngrabKey(m_display, static_cast<int>(grab.keycode), grab.modifiers | locks, root);
    }
    XCloseDisplay(m_display);
}

std::vector<unsigned> X11KeyGrabs::lockVariants() const
{
    return {0, LockMask, m_numLockMask, LockMask | m_numLockMask};
}

int X11KeyGrabs::grab(const std::vector<ShortcutBinding>& bindings)
{
    int grabbed = 0;
    for (const ShortcutBinding& binding : bindings)
        grabbed += grabBinding(binding) ? 1 : 0;
    if (grabbed > 0)
        watchModifiers();
    // Events the syncs read into the queue are not on the socket any more.
    readEvents();
    return grabbed;
}

bool X11KeyGrabs::grabBinding(const ShortcutBinding& binding)
{
    const QString keys = QString::fromStdString(formatTrigger(binding.trigger));
    const KeyCode keycode = XKeysymToKeycode(m_display, binding.trigger.keysym);
    if (keycode == 0) {
        qCWarning(lcShortcuts).noquote() << "Shortcuts.ini:" << binding.id.c_str() << keys
                                         << "skipped: no key of this keyboard makes it";
        return false;
    }
    const unsigned modifiers = xModifiers(binding.trigger.modifiers);
    const Window root = DefaultRootWindow(m_display);
    XSync(m_display, False);
    g_grabErrors = {m_display, false, XSetErrorHandler(onGrabError)};
    for (const unsigned locks : lockVariants())
        XGrabKey(m_display, keycode, modifiers | locks, root, False, GrabModeAsync, GrabModeAsync);
    XSync(m_display, False);
    const bool failed = g_grabErrors.failed;
    XSetErrorHandler(g_grabErrors.previous);
    g_grabErrors = {};
    if (failed) {
        // Lets go of the variants that were had, so the combination is wholly another's.
        for (const unsigned locks : lockVariants())
            XUngrabKey(m_display, keycode, modifiers | locks, root);
        XFlush(m_display);
        qCWarning(lcShortcuts).noquote() << "Shortcuts.ini:" << binding.id.c_str() << keys
                                         << "skipped: another program holds it";
        return false;
    }
    m_grabs.push_back({QString::fromStdString(binding.id), keycode, modifiers});
    qCInfo(lcShortcuts).noquote() << "X11:" << binding.id.c_str() << "on" << keys;
    return true;
}

// A shortcut comes after a rest of the output with nothing to warn of it, as the pointer's
// arrival on a button warns of a click; its modifiers going down, tens of milliseconds before
// its key, stand in.
void X11KeyGrabs::watchModifiers()
{
    int opcode = 0;
    int eventBase = 0;
    int errorBase = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (!XkbQueryExtension(m_display, &opcode, &eventBase, &errorBase, &major, &minor))
        return;
    m_xkbEventType = eventBase;
    XkbSelectEventDetails(
        m_display, XkbUseCoreKbd, XkbStateNotify, XkbModifierStateMask, XkbModifierStateMask);
    XFlush(m_display);
}

void X11KeyGrabs::readEvents()
{
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        if (event.type == KeyPress || event.type == KeyRelease) {
            takeKey(event.type, event.xkey.keycode, event.xkey.state);
        } else if (event.type == m_xkbEventType) {
            const auto* xkb = reinterpret_cast<const XkbEvent*>(&event);
            if (xkb->any.xkb_type == XkbStateNotify)
                takeModifiers(xkb->state.mods);
        }
    }
}

std::optional<QString> shortcutAhead(const std::vector<KeyGrab>& grabs, unsigned modifiers)
{
    std::optional<QString> ahead;
    for (const KeyGrab& grab : grabs) {
        if (grab.modifiers != modifiers)
            continue;
        if (ahead && *ahead != grab.id)
            return QString();
        ahead = grab.id;
    }
    return ahead;
}

void X11KeyGrabs::takeModifiers(unsigned modifiers)
{
    modifiers &= kShortcutModifiers;
    if (std::exchange(m_modifiers, modifiers) == modifiers || modifiers == 0)
        return;
    if (const std::optional<QString> id = shortcutAhead(m_grabs, modifiers))
        emit modifiersDown(*id);
}

void X11KeyGrabs::takeKey(int type, unsigned keycode, unsigned state)
{
    if (type == KeyRelease) {
        m_held.erase(keycode);
        return;
    }
    const unsigned modifiers = state & kShortcutModifiers;
    for (const KeyGrab& grab : m_grabs) {
        if (grab.keycode != keycode || grab.modifiers != modifiers)
            continue;
        if (m_held.insert(grab.keycode).second)
            emit pressed(grab.id);
        return;
    }
}

} // namespace clapdeck
