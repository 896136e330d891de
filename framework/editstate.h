#pragma once

class QWidget;

// Whether the edit commands have something to act on in a text field or view, one rule
// for the menus, the toolbars and the context menus alike. User-interface thread only.

/// Copy (or, with cut, Cut): a selection, which Cut can also remove only from a
/// writable field.
bool CanTakeSelection(const QWidget *target, bool cut);
/// Paste: a writable field and a clipboard holding something it takes.
bool CanPasteInto(const QWidget *target);
