#include "shell/windowmanager.h"

#include "framework/document.h"
#include "framework/mdichild.h"
#include "framework/mdiframe.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QMdiArea>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QString WindowText(const CMDIChildWndEx *window)
{
    QString title = window->windowTitle();
    if (title.isEmpty() && window->GetActiveDocument())
        title = window->GetActiveDocument()->GetTitle();
    return title;
}

} // namespace

CWindowManagerDlg::CWindowManagerDlg(CMDIFrameWndEx *frame,
                                     std::function<bool(CMDIChildWndEx *)> save,
                                     QWidget *parent)
    : QDialog(parent)
    , m_frame(frame)
    , m_saveWindow(std::move(save))
    , m_list(new QListWidget(this))
    , m_activate(new QPushButton(QStringLiteral("アクティブにする"), this))
    , m_save(new QPushButton(QStringLiteral("保存"), this))
    , m_close(new QPushButton(QStringLiteral("ウィンドウを閉じる"), this))
    , m_cascade(new QPushButton(QStringLiteral("重ねて表示"), this))
    , m_tile(new QPushButton(QStringLiteral("並べて表示"), this))
    , m_tabs(new QPushButton(QStringLiteral("タブ表示"), this))
    , m_ok(new QPushButton(QStringLiteral("OK"), this))
{
    setWindowTitle(QStringLiteral("ウィンドウ"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setModal(true);

    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setMinimumSize(260, 200);

    auto *buttons = new QVBoxLayout;
    for (QPushButton *button : {m_activate, m_ok, m_save, m_close, m_cascade, m_tile, m_tabs}) {
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    buttons->insertSpacing(2, 8);
    buttons->insertSpacing(5, 8);
    buttons->addStretch();
    m_ok->setDefault(true);

    auto *layout = new QHBoxLayout(this);
    layout->addWidget(m_list, 1);
    layout->addLayout(buttons);

    connect(m_list, &QListWidget::itemSelectionChanged, this, &CWindowManagerDlg::UpdateButtons);
    connect(m_list, &QListWidget::itemDoubleClicked, this, &CWindowManagerDlg::OnActivate);
    connect(m_activate, &QPushButton::clicked, this, &CWindowManagerDlg::OnActivate);
    connect(m_save, &QPushButton::clicked, this, &CWindowManagerDlg::OnSave);
    connect(m_close, &QPushButton::clicked, this, &CWindowManagerDlg::OnCloseWindows);
    connect(m_cascade, &QPushButton::clicked, this, &CWindowManagerDlg::OnCascade);
    connect(m_tile, &QPushButton::clicked, this, &CWindowManagerDlg::OnTile);
    connect(m_tabs, &QPushButton::clicked, this, &CWindowManagerDlg::OnTabs);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);

    QList<CMDIChildWndEx *> active;
    if (CMDIChildWndEx *window = m_frame->GetActiveFrame())
        active.append(window);
    Refresh(active);
    m_list->setFocus();
}

QList<CMDIChildWndEx *> CWindowManagerDlg::Windows() const
{
    QList<CMDIChildWndEx *> windows;
    for (const QPointer<CMDIChildWndEx> &window : m_windows) {
        if (window)
            windows.append(window);
    }
    return windows;
}

QList<CMDIChildWndEx *> CWindowManagerDlg::SelectedWindows() const
{
    QList<CMDIChildWndEx *> selected;
    for (int row = 0; row < m_list->count(); ++row) {
        if (m_list->item(row)->isSelected() && m_windows.value(row))
            selected.append(m_windows.value(row));
    }
    return selected;
}

void CWindowManagerDlg::SelectWindows(const QList<CMDIChildWndEx *> &windows)
{
    m_list->clearSelection();
    for (int row = 0; row < m_list->count(); ++row) {
        if (windows.contains(m_windows.value(row).data())) {
            m_list->item(row)->setSelected(true);
            m_list->setCurrentRow(row, QItemSelectionModel::Current);
        }
    }
    UpdateButtons();
}

void CWindowManagerDlg::OnActivate()
{
    const QList<CMDIChildWndEx *> selected = SelectedWindows();
    if (selected.size() != 1)
        return;
    m_frame->MdiArea()->setActiveSubWindow(selected.front());
    accept();
}

void CWindowManagerDlg::OnSave()
{
    const QList<CMDIChildWndEx *> selected = SelectedWindows();
    QList<QPointer<CMDIChildWndEx>> toSave(selected.begin(), selected.end());
    for (const QPointer<CMDIChildWndEx> &window : toSave) {
        // A save-as dialog in between may have let a window go.
        if (window && m_saveWindow && !m_saveWindow(window))
            break;
    }
    // Saving under a new name changes the title.
    Refresh(selected);
}

void CWindowManagerDlg::OnCloseWindows()
{
    const QList<CMDIChildWndEx *> selected = SelectedWindows();
    QList<QPointer<CMDIChildWndEx>> toClose(selected.begin(), selected.end());
    for (const QPointer<CMDIChildWndEx> &window : toClose) {
        // A window with unsaved changes asks first; cancelling there keeps it and
        // the rest of the selection open.
        if (window && !window->close())
            break;
    }
    Refresh(selected);
}

void CWindowManagerDlg::OnCascade()
{
    m_frame->MdiArea()->setViewMode(QMdiArea::SubWindowView);
    m_frame->MdiArea()->cascadeSubWindows();
    UpdateButtons();
}

void CWindowManagerDlg::OnTile()
{
    m_frame->MdiArea()->setViewMode(QMdiArea::SubWindowView);
    m_frame->MdiArea()->tileSubWindows();
    UpdateButtons();
}

void CWindowManagerDlg::OnTabs()
{
    m_frame->MdiArea()->setViewMode(QMdiArea::TabbedView);
    UpdateButtons();
}

void CWindowManagerDlg::Refresh(const QList<CMDIChildWndEx *> &selected)
{
    m_list->clear();
    m_windows.clear();
    // A closed window leaves the document area at once, before it is deleted.
    for (CMDIChildWndEx *window : m_frame->ChildFrames()) {
        m_windows.append(window);
        m_list->addItem(WindowText(window));
    }
    SelectWindows(selected);
    if (m_list->selectedItems().isEmpty() && m_list->count() > 0)
        m_list->setCurrentRow(0, QItemSelectionModel::Current);
}

void CWindowManagerDlg::UpdateButtons()
{
    const qsizetype selected = SelectedWindows().size();
    const bool windows = !m_windows.isEmpty();
    m_activate->setEnabled(selected == 1);
    m_save->setEnabled(selected > 0);
    m_close->setEnabled(selected > 0);
    m_cascade->setEnabled(windows);
    m_tile->setEnabled(windows);
    m_tabs->setEnabled(m_frame->MdiArea()->viewMode() != QMdiArea::TabbedView);
}
