#pragma once

// Controls of the connection dialogs, placed as dialog templates place them.

#include <QRect>

#include <initializer_list>

class CDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QString;
class QWidget;

namespace DlgControls {

QPushButton *Button(CDialog *dlg, const QString &text, const QRect &units, bool isDefault);
/// A bordered, horizontally scrolling edit; digitsOnly refuses any typed non-digit.
QLineEdit *Edit(CDialog *dlg, const QRect &units, bool digitsOnly);
/// A label; the field it names (its buddy) is read out by a screen reader under its text.
QLabel *
Label(CDialog *dlg, const QString &text, const QRect &units, bool alignRight, QWidget *field);
/// Title "Dialog", fixed size in dialog units, the tab order of the controls given.
void Finish(CDialog *dlg, int width, int height, std::initializer_list<QWidget *> tabOrder);

} // namespace DlgControls
