#pragma once

#include "framework/dialog.h"

class QLineEdit;
class QPushButton;

/// Asks for the name that the say pane puts before every message; empty: none.
class CDlgName : public CDialog
{
    Q_OBJECT

public:
    explicit CDlgName(QWidget *parent = nullptr);

    QString m_name;

    QLineEdit *NameEdit() const { return m_editName; }

protected:
    void DoDataExchange(CDataExchange &dx) override;

private:
    QPushButton *m_ok;
    QPushButton *m_cancel;
    QLineEdit *m_editName;
};
