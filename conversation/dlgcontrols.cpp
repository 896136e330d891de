#include "conversation/dlgcontrols.h"

#include "framework/dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

namespace DlgControls {

QPushButton *Button(CDialog *dlg, const QString &text, const QRect &units, bool isDefault)
{
    auto *button = new QPushButton(text, dlg);
    button->setGeometry(dlg->MapDialogRect(units.x(), units.y(), units.width(), units.height()));
    button->setDefault(isDefault);
    button->setAutoDefault(isDefault);
    return button;
}

QLineEdit *Edit(CDialog *dlg, const QRect &units, bool digitsOnly)
{
    auto *edit = new QLineEdit(dlg);
    edit->setGeometry(dlg->MapDialogRect(units.x(), units.y(), units.width(), units.height()));
    if (digitsOnly) {
        static const QRegularExpression digits(QStringLiteral("[0-9]*"));
        edit->setValidator(new QRegularExpressionValidator(digits, edit));
    }
    return edit;
}

QLabel *
Label(CDialog *dlg, const QString &text, const QRect &units, bool alignRight, QWidget *field)
{
    auto *label = new QLabel(text, dlg);
    label->setBuddy(field);
    label->setGeometry(dlg->MapDialogRect(units.x(), units.y(), units.width(), units.height()));
    label->setAlignment(Qt::AlignVCenter | (alignRight ? Qt::AlignRight : Qt::AlignLeft));
    return label;
}

void Finish(CDialog *dlg, int width, int height, std::initializer_list<QWidget *> tabOrder)
{
    dlg->setWindowTitle(QStringLiteral("Dialog"));
    dlg->setFixedSize(dlg->MapDialogRect(0, 0, width, height).size());
    QWidget *previous = nullptr;
    for (QWidget *control : tabOrder) {
        control->setFocusPolicy(qobject_cast<QLineEdit *>(control) ? Qt::StrongFocus
                                                                   : Qt::TabFocus);
        if (previous)
            QWidget::setTabOrder(previous, control);
        previous = control;
    }
    // The first control in tab order has the focus when the dialog opens.
    if (tabOrder.size() > 0)
        (*tabOrder.begin())->setFocus(Qt::TabFocusReason);
}

} // namespace DlgControls
