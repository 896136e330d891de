#pragma once

#include "framework/dialog.h"

class QLineEdit;
class QPushButton;

/// Asks for the host and port a new client window connects to.
class CDlgClient : public CDialog
{
    Q_OBJECT

public:
    explicit CDlgClient(QWidget *parent = nullptr);

    QString m_host;
    QString m_port;

    QLineEdit *HostEdit() const { return m_editHost; }
    QLineEdit *PortEdit() const { return m_editPort; }

protected:
    void DoDataExchange(CDataExchange &dx) override;

private:
    QPushButton *m_ok;
    QPushButton *m_cancel;
    QLineEdit *m_editPort;
    QLineEdit *m_editHost;
};
