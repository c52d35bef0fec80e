// What a failure says: the message of the exception being handled and the text the error box
// shows for it.
#pragma once

#include <QString>

namespace clapdeck {

// The text the error box shows for a failure's message: a full stop is appended when the last
// UTF-16 code unit sorts after '.'.
[[nodiscard]] QString errorBoxText(const QString& message);

// The message of the exception being handled (call inside a catch block), as UTF-16.
[[nodiscard]] QString currentExceptionMessage();

} // namespace clapdeck
