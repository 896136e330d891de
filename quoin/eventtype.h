#pragma once

// Process-wide event types reserved by name.

#include <QEvent>
#include <QString>

namespace Quoin {

/// Any thread: the event type registered under name, reserved with
/// QEvent::registerEventType() on the first call for that name and the same on every later
/// call. Throws std::runtime_error when Qt has no event type left.
QEvent::Type RegisterEventType(const QString &name);

} // namespace Quoin
