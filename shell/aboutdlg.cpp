#include "shell/aboutdlg.h"

#include "res/icons.h"
#include "res/resource.h"

#include <QLabel>
#include <QPushButton>

CAboutDlg::CAboutDlg(QWidget *parent)
    : CDialog(parent)
{
    setWindowTitle(QStringLiteral("バージョン情報 Palaver"));
    auto *icon = new QLabel(this);
    icon->setPixmap(LoadIcon(IDR_MAINFRAME).pixmap(32, 32));
    icon->setGeometry(MapDialogRect(14, 14, 21, 20));
    auto *name = new QLabel(QStringLiteral("Palaver, Version 1.0"), this);
    name->setTextFormat(Qt::PlainText);
    name->setGeometry(MapDialogRect(42, 14, 114, 8));
    auto *line = new QLabel(QStringLiteral("LAN のためのチャット"), this);
    line->setGeometry(MapDialogRect(42, 26, 114, 8));
    auto *ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setGeometry(MapDialogRect(113, 41, 50, 14));
    ok->setDefault(true);
    ok->setFocus();
    connect(ok, &QPushButton::clicked, this, &CDialog::accept);
    setFixedSize(MapDialogRect(0, 0, 170, 62).size());
}
