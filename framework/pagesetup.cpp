#include "framework/pagesetup.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPageSize>
#include <QPrinter>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

// The papers offered, in the order of the list.
struct CPaper
{
    QPageSize::PageSizeId m_id;
    const char *m_name;
};
constexpr CPaper kPapers[] = {
    {QPageSize::A3, "A3"},          {QPageSize::A4, "A4"},          {QPageSize::A5, "A5"},
    {QPageSize::JisB4, "B4 (JIS)"}, {QPageSize::JisB5, "B5 (JIS)"}, {QPageSize::Letter, "レター"},
    {QPageSize::Legal, "リーガル"},
};

// No margin may be wider than this; whether the margins leave room on the paper is
// checked when OK is pressed.
constexpr double kLargestMarginMm = 200.0;

} // namespace

CPageSetupDlg::CPageSetupDlg(QWidget *parent)
    : CDialog(parent)
    , m_layout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF())
{
    setWindowTitle(QStringLiteral("ページ設定"));

    auto *paperBox = new QGroupBox(QStringLiteral("用紙"), this);
    m_paper = new QComboBox(paperBox);
    m_paper->setObjectName(QStringLiteral("PaperSize"));
    for (const CPaper &paper : kPapers)
        m_paper->addItem(QString::fromUtf8(paper.m_name), QPageSize(paper.m_id).key());
    auto *paperForm = new QFormLayout(paperBox);
    paperForm->addRow(QStringLiteral("サイズ(&Z):"), m_paper);

    auto *orientationBox = new QGroupBox(QStringLiteral("印刷の向き"), this);
    m_portrait = new QRadioButton(QStringLiteral("縦(&O)"), orientationBox);
    m_landscape = new QRadioButton(QStringLiteral("横(&A)"), orientationBox);
    auto *orientationLayout = new QVBoxLayout(orientationBox);
    orientationLayout->addWidget(m_portrait);
    orientationLayout->addWidget(m_landscape);

    auto *marginBox = new QGroupBox(QStringLiteral("余白"), this);
    auto *marginForm = new QFormLayout(marginBox);
    const char *const labels[] = {"左(&L):", "上(&T):", "右(&R):", "下(&B):"};
    for (int edge = Left; edge <= Bottom; ++edge) {
        auto *spin = new QDoubleSpinBox(marginBox);
        spin->setRange(0.0, kLargestMarginMm);
        spin->setDecimals(1);
        spin->setSingleStep(1.0);
        spin->setSuffix(QStringLiteral(" mm"));
        m_margins[edge] = spin;
        marginForm->addRow(QString::fromUtf8(labels[edge]), spin);
    }

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("OK"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("キャンセル"));
    connect(buttons, &QDialogButtonBox::accepted, this, &CDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CDialog::reject);

    auto *columns = new QHBoxLayout;
    auto *leftColumn = new QVBoxLayout;
    leftColumn->addWidget(paperBox);
    leftColumn->addWidget(orientationBox);
    leftColumn->addStretch();
    columns->addLayout(leftColumn);
    columns->addWidget(marginBox);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(columns);
    layout->addWidget(buttons);
}

int CPageSetupDlg::DoModal(QPrinter *printer)
{
    m_layout = printer->pageLayout();
    const int result = CDialog::DoModal();
    if (result == IDOK) {
        // One by one, so that a printer that cannot print as near to the edge as the margins
        // ask still takes the paper and its orientation.
        printer->setPageSize(m_layout.pageSize());
        printer->setPageOrientation(m_layout.orientation());
        printer->setPageMargins(m_layout.margins(), m_layout.units());
    }
    return result;
}

void CPageSetupDlg::SelectPaper(const QPageSize &size)
{
    int index = m_paper->findData(size.key());
    if (index < 0) {
        // A paper of the printer's own that the list does not offer stays choosable.
        m_paper->addItem(size.name(), size.key());
        index = m_paper->count() - 1;
    }
    m_paper->setCurrentIndex(index);
}

void CPageSetupDlg::DoDataExchange(CDataExchange &dx)
{
    if (!dx.m_saveAndValidate) {
        SelectPaper(m_layout.pageSize());
        (m_layout.orientation() == QPageLayout::Landscape ? m_landscape : m_portrait)
            ->setChecked(true);
        const QMarginsF mm = m_layout.margins(QPageLayout::Millimeter);
        const double values[] = {mm.left(), mm.top(), mm.right(), mm.bottom()};
        for (int edge = Left; edge <= Bottom; ++edge)
            m_margins[edge]->setValue(values[edge]);
        return;
    }
    const QString key = m_paper->currentData().toString();
    QPageSize size = m_layout.pageSize();
    for (const CPaper &paper : kPapers) {
        if (QPageSize(paper.m_id).key() == key)
            size = QPageSize(paper.m_id);
    }
    const QPageLayout::Orientation orientation =
        m_landscape->isChecked() ? QPageLayout::Landscape : QPageLayout::Portrait;
    const QMarginsF margins(m_margins[Left]->value(), m_margins[Top]->value(),
                            m_margins[Right]->value(), m_margins[Bottom]->value());
    // The paper as it lies, and what the margins leave of it to print on.
    QSizeF paper = size.size(QPageSize::Millimeter);
    if (orientation == QPageLayout::Landscape)
        paper.transpose();
    if (margins.left() + margins.right() >= paper.width()) {
        dx.Fail(m_margins[Left], QStringLiteral("左右の余白が用紙の幅より大きくなっています。"));
        return;
    }
    if (margins.top() + margins.bottom() >= paper.height()) {
        dx.Fail(m_margins[Top], QStringLiteral("上下の余白が用紙の高さより大きくなっています。"));
        return;
    }
    m_layout = QPageLayout(size, orientation, margins, QPageLayout::Millimeter);
}
