#pragma once

#include "framework/dialog.h"

#include <QMarginsF>
#include <QPageLayout>

class QComboBox;
class QDoubleSpinBox;
class QPrinter;
class QRadioButton;

/// The page set-up of a printer: paper size, orientation and margins in millimetres, over
/// its QPageLayout. Qt's own page set-up dialog serves native printers only; this one serves
/// any, a PDF printer included. User-interface thread only.
class CPageSetupDlg : public CDialog
{
    Q_OBJECT

public:
    enum Edge { Left, Top, Right, Bottom };

    explicit CPageSetupDlg(QWidget *parent = nullptr);

    /// The printer's page layout into the dialog, the dialog, and the layout chosen back
    /// onto the printer after OK; the dialog's result.
    int DoModal(QPrinter *printer);

    /// What the dialog shows and, after OK, what was chosen.
    QPageLayout m_layout;

    QComboBox *PaperSize() const { return m_paper; }
    QRadioButton *Portrait() const { return m_portrait; }
    QRadioButton *Landscape() const { return m_landscape; }
    QDoubleSpinBox *Margin(Edge edge) const { return m_margins[edge]; }

protected:
    void DoDataExchange(CDataExchange &dx) override;

private:
    void SelectPaper(const QPageSize &size);

    QComboBox *m_paper;
    QRadioButton *m_portrait;
    QRadioButton *m_landscape;
    QDoubleSpinBox *m_margins[4];
};
