#include "framework/dialog.h"

#include "framework/winapp.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMessageBox>

void CDataExchange::Fail(QWidget *control, const QString &message)
{
    m_failed = true;
    AfxMessageBox(message, control ? control->window() : nullptr);
    if (control) {
        control->setFocus(Qt::OtherFocusReason);
        if (auto *edit = qobject_cast<QLineEdit *>(control))
            edit->selectAll();
    }
}

void ExchangeText(CDataExchange &dx, QLineEdit *control, QString &value)
{
    if (dx.Failed())
        return;
    if (dx.m_saveAndValidate)
        value = control->text();
    else
        control->setText(value);
}

void ExchangeText(CDataExchange &dx, QLineEdit *control, quint32 &value)
{
    if (dx.Failed())
        return;
    if (!dx.m_saveAndValidate) {
        control->setText(QString::number(value));
        return;
    }
    bool ok = false;
    const quint32 parsed = control->text().trimmed().toUInt(&ok, 10);
    if (!ok) {
        dx.Fail(control, QStringLiteral("整数を入力してください。"));
        return;
    }
    value = parsed;
}

CDialog::CDialog(QWidget *parent)
    : QDialog(parent ? parent : MainWindow())
{
}

int CDialog::DoModal()
{
    if (IsQuitting())
        return IDCANCEL;
    UpdateData(false);
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

bool CDialog::UpdateData(bool saveAndValidate)
{
    CDataExchange dx(saveAndValidate);
    DoDataExchange(dx);
    return !dx.Failed();
}

void CDialog::accept()
{
    if (UpdateData(true))
        QDialog::accept();
}

QRect CDialog::MapDialogRect(int x, int y, int width, int height) const
{
    const QFontMetrics metrics(font());
    const int baseX = (metrics.horizontalAdvance(
                           QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                           26 +
                       1) /
                      2;
    const int baseY = metrics.height();
    return QRect(x * baseX / 4, y * baseY / 8, width * baseX / 4, height * baseY / 8);
}

void AfxMessageBox(const QString &text, QWidget *parent)
{
    if (IsQuitting())
        return;
    QMessageBox box(QMessageBox::Warning, AppTitle(), text, QMessageBox::Ok,
                    parent ? parent : MainWindow());
    box.exec();
}
