#include "framework/editstate.h"

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTextEdit>

bool CanTakeSelection(const QWidget *target, bool cut)
{
    if (const auto *edit = qobject_cast<const QPlainTextEdit *>(target))
        return edit->textCursor().hasSelection() && !(cut && edit->isReadOnly());
    if (const auto *edit = qobject_cast<const QTextEdit *>(target))
        return edit->textCursor().hasSelection() && !(cut && edit->isReadOnly());
    if (const auto *edit = qobject_cast<const QLineEdit *>(target))
        return edit->hasSelectedText() && !(cut && edit->isReadOnly());
    return false;
}

bool CanPasteInto(const QWidget *target)
{
    // Each text widget asks its own canInsertFromMimeData (a view that takes pictures
    // says so there); a line edit takes text alone.
    if (const auto *edit = qobject_cast<const QPlainTextEdit *>(target))
        return !edit->isReadOnly() && edit->canPaste();
    if (const auto *edit = qobject_cast<const QTextEdit *>(target))
        return !edit->isReadOnly() && edit->canPaste();
    if (const auto *edit = qobject_cast<const QLineEdit *>(target)) {
        const QMimeData *data = QApplication::clipboard()->mimeData();
        return !edit->isReadOnly() && data && data->hasText() && !data->text().isEmpty();
    }
    return false;
}
