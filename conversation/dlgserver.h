#pragma once

#include "framework/dialog.h"

class QLineEdit;
class QPushButton;

/// Asks for the port a new server window listens on.
class CDlgServer : public CDialog
{
    Q_OBJECT

public:
    explicit CDlgServer(QWidget *parent = nullptr);

    /// The port as the user typed it; the caller presets it.
    quint32 m_port;

    QLineEdit *PortEdit() const { return m_editPort; }

protected:
    void DoDataExchange(CDataExchange &dx) override;

private:
    QPushButton *m_ok;
    QPushButton *m_cancel;
    QLineEdit *m_editPort;
};
