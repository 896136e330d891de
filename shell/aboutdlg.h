#pragma once

#include "framework/dialog.h"

/// The about box: the application icon, "Palaver, Version 1.0" and OK.
class CAboutDlg : public CDialog
{
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget *parent = nullptr);

protected:
    void DoDataExchange(CDataExchange &) override {}
};
