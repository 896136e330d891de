#pragma once

#include <QDialog>

class QLineEdit;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

/// One exchange between a dialog's fields and its controls. A failed exchange
/// stops the rest, tells the user, puts the focus on the control, and keeps the
/// dialog open.
class CDataExchange
{
public:
    explicit CDataExchange(bool saveAndValidate)
        : m_saveAndValidate(saveAndValidate)
    {
    }

    /// true: controls to fields (OK); false: fields to controls (opening).
    const bool m_saveAndValidate;

    bool Failed() const { return m_failed; }
    /// Reports a failed exchange on control with message.
    void Fail(QWidget *control, const QString &message);

private:
    bool m_failed = false;
};

/// Text exchange: the field as typed, no checks.
void ExchangeText(CDataExchange &dx, QLineEdit *control, QString &value);
/// Integer exchange: decimal text, a whole number from 0 to 4294967295; anything
/// else (an empty field included) fails with the prompt to enter an integer.
void ExchangeText(CDataExchange &dx, QLineEdit *control, quint32 &value);

/// A modal dialog with data exchange. User-interface thread only.
class CDialog : public QDialog
{
    Q_OBJECT

public:
    explicit CDialog(QWidget *parent = nullptr);

    /// Fills the controls from the fields, runs the dialog, and returns IDOK once
    /// OK read the controls back into the fields, IDCANCEL otherwise (at once
    /// while quitting).
    int DoModal();
    /// Runs the exchange in one direction; false if it failed.
    bool UpdateData(bool saveAndValidate = true);

    void accept() override;

    /// Dialog units (a quarter of the font's average character width, an eighth of
    /// its height) to pixels, as dialog templates lay out their controls.
    QRect MapDialogRect(int x, int y, int width, int height) const;

protected:
    virtual void DoDataExchange(CDataExchange &dx) = 0;
};

/// A message box with an OK button and the application's title as caption;
/// nothing while quitting.
void AfxMessageBox(const QString &text, QWidget *parent = nullptr);
