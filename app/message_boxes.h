// The program's message boxes, and failure reporting through them.
//
// A failure is a C++ exception. One that escapes a handler, a timer tick, a creation step or
// the destruction is caught where the event was dispatched and shown in a modal error box; the
// program then goes on with the next event. Handlers are connected through guarded(), so an
// exception is caught at the slot and never unwinds through Qt's signal emission;
// TApplication::notify only catches what an event handler of a widget lets escape.
//
// Threads: GUI thread only.
#pragma once

#include <QString>

#include <utility>

namespace clapdeck {

// Modal error box: application title, error icon, one OK button, errorBoxText(message).
void showErrorBox(const QString& message);
// Reports the exception being handled (call inside a catch block) with showErrorBox.
void reportCurrentException();
// Wraps a handler that takes no arguments for QObject::connect: a failure it throws is reported
// with showErrorBox before control returns to Qt.
template <typename Handler> auto guarded(Handler handler)
{
    return [handler = std::move(handler)]() {
        try {
            handler();
        } catch (...) {
            reportCurrentException();
        }
    };
}

// The plain message dialog: application title, no icon, one OK button, the text unchanged.
void showPlainMessage(const QString& text);
// An untitled system message box: caption "Error", error icon, one OK button, no owner.
void showSystemErrorBox(const QString& text);

} // namespace clapdeck
