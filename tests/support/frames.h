#pragma once

// Chat windows made by a template without a main frame are top-level widgets of
// their own; tests delete what they opened.

#include "framework/mdichild.h"

#include <QApplication>
#include <QPointer>

namespace PalaverTest {

/// Deletes every document window still open (each takes its view and document).
inline void DeleteChildFrames()
{
    // Deleting one frame deletes widgets of it that are top-level too: keep guards.
    QList<QPointer<CMDIChildWndEx>> frames;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *frame = qobject_cast<CMDIChildWndEx *>(w))
            frames.append(frame);
    }
    for (const QPointer<CMDIChildWndEx> &frame : frames)
        delete frame.data();
}

} // namespace PalaverTest
