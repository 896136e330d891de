#include "framework/mdiframe.h"

#include "framework/accessible.h"
#include "framework/cmdupdates.h"
#include "framework/document.h"
#include "framework/mdichild.h"

#include <QAbstractButton>
#include <QAction>
#include <QCloseEvent>
#include <QMdiArea>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>

#include <utility>

namespace {

// The close button of the current tab, drawn as the style draws a tab's close
// indicator (style sheets reach it as QTabBar::close-button).
class CTabCloseButton : public QAbstractButton
{
public:
    explicit CTabCloseButton(QTabBar *tabs)
        : QAbstractButton(tabs)
    {
        setObjectName(QStringLiteral("TabCloseButton"));
        setFocusPolicy(Qt::NoFocus);
        setToolTip(QStringLiteral("閉じる"));
        resize(sizeHint());
    }

    QSize sizeHint() const override
    {
        ensurePolished();
        return {style()->pixelMetric(QStyle::PM_TabCloseIndicatorWidth, nullptr, this),
                style()->pixelMetric(QStyle::PM_TabCloseIndicatorHeight, nullptr, this)};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void enterEvent(QEnterEvent *event) override
    {
        update();
        QAbstractButton::enterEvent(event);
    }
    void leaveEvent(QEvent *event) override
    {
        update();
        QAbstractButton::leaveEvent(event);
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        QStyleOption option;
        option.initFrom(this);
        if (isEnabled() && underMouse() && !isDown())
            option.state |= QStyle::State_Raised;
        if (isDown())
            option.state |= QStyle::State_Sunken;
        option.state |= QStyle::State_Selected; // it is only ever on the current tab
        style()->drawPrimitive(QStyle::PE_IndicatorTabClose, &option, &painter, this);
    }
};

QTabBar::ButtonPosition CloseSide(const QTabBar *tabs)
{
    return QTabBar::ButtonPosition(
        tabs->style()->styleHint(QStyle::SH_TabBar_CloseButtonPosition, nullptr, tabs));
}

} // namespace

CMDIFrameWndEx::CMDIFrameWndEx(QWidget *parent)
    : QMainWindow(parent)
    , m_mdiArea(new QMdiArea(this))
{
    // Screen readers find the tabs of the area as well as its windows.
    InstallDocumentAreaAccessibility();
    m_mdiArea->setViewMode(QMdiArea::TabbedView);
    // No close button on every tab: the current one gets one of its own.
    m_mdiArea->setTabsClosable(false);
    m_mdiArea->setTabsMovable(true);
    m_mdiArea->setDocumentMode(true);
    m_mdiArea->setObjectName(QStringLiteral("DocumentArea"));
    setCentralWidget(m_mdiArea);
    connect(m_mdiArea, &QMdiArea::subWindowActivated, this, &CMDIFrameWndEx::OnSubWindowActivated);
    // The area makes a new tab bar whenever it goes back to tabs.
    m_mdiArea->installEventFilter(this);
    WatchTabBar();
    CreateWindowKeys();
}

CMDIFrameWndEx::~CMDIFrameWndEx()
{
    // ~QWidget closes the sub-windows, and the area then announces a new active one:
    // by that time this is no longer a CMDIFrameWndEx, so no slot of it may run.
    disconnect(m_mdiArea, nullptr, this, nullptr);
    for (CMDIChildWndEx *frame : ChildFrames())
        disconnect(frame, nullptr, this, nullptr);
    m_mdiArea->removeEventFilter(this);
    if (QTabBar *tabs = WatchedTabBar()) {
        disconnect(tabs, nullptr, this, nullptr);
        tabs->removeEventFilter(this);
    }
}

CMDIChildWndEx *CMDIFrameWndEx::GetActiveFrame() const
{
    // currentSubWindow, not activeSubWindow: the latter is null whenever the main
    // window itself is not the active window (a dialog or another program on top).
    return qobject_cast<CMDIChildWndEx *>(m_mdiArea->currentSubWindow());
}

CDocument *CMDIFrameWndEx::GetActiveDocument() const
{
    CMDIChildWndEx *frame = GetActiveFrame();
    return frame ? frame->GetActiveDocument() : nullptr;
}

void CMDIFrameWndEx::AddChildFrame(CMDIChildWndEx *frame, bool makeVisible)
{
    m_mdiArea->addSubWindow(frame);
    if (CDocument *document = frame->GetActiveDocument())
        connect(document, &CDocument::TitleChanged, this, &CMDIFrameWndEx::UpdateFrameTitle);
    // The area sets a tab's text from its window's title first; the count goes after it.
    connect(frame, &QWidget::windowTitleChanged, this, [this, frame] { UpdateTabText(frame); });
    connect(frame, &CMDIChildWndEx::UnreadLinesChanged, this,
            [this, frame] { UpdateTabText(frame); });
    if (makeVisible) {
        frame->show();
        m_mdiArea->setActiveSubWindow(frame);
    }
    emit ChildFrameAdded(frame);
}

void CMDIFrameWndEx::NoteNewLines(CMDIChildWndEx *frame, int lines)
{
    if (frame != GetActiveFrame() && lines > 0)
        frame->SetUnreadLines(frame->UnreadLines() + lines);
}

void CMDIFrameWndEx::UpdateTabText(CMDIChildWndEx *frame)
{
    QTabBar *tabs = WatchedTabBar();
    // The area keeps its tabs in the order of its windows, moved tabs included.
    const qsizetype index = m_mdiArea->subWindowList().indexOf(frame);
    if (!tabs || index < 0 || index >= tabs->count())
        return;
    // The title as the area words it, the modified mark in place of its placeholder.
    QString text = frame->windowTitle();
    text.replace(QStringLiteral("[*]"),
                 frame->isWindowModified() ? QStringLiteral("*") : QString());
    if (frame->UnreadLines() > 0)
        text += QStringLiteral(" (%1)").arg(frame->UnreadLines());
    tabs->setTabText(int(index), text);
}

// The area's own Ctrl+Tab goes back and forth between the last two windows it activated, and
// only while the focus is in one of them: these shortcuts take the keys first.
void CMDIFrameWndEx::CreateWindowKeys()
{
    const std::pair<QList<QKeySequence>, int> keys[] = {
        {{QKeySequence(Qt::CTRL | Qt::Key_Tab)}, 1},
        {{QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab),
          QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab)},
         -1},
    };
    for (const auto &[sequences, step] : keys) {
        auto *action = new QAction(this);
        action->setShortcuts(sequences);
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this,
                [this, step = step] { ActivateNextFrame(step); });
        addAction(action);
    }
}

void CMDIFrameWndEx::ActivateNextFrame(int step)
{
    const QList<QMdiSubWindow *> windows = m_mdiArea->subWindowList();
    const auto count = windows.size();
    if (count == 0)
        return;
    const auto at = windows.indexOf(m_mdiArea->currentSubWindow());
    const auto next = at < 0 ? (step > 0 ? 0 : count - 1) : ((at + step) % count + count) % count;
    m_mdiArea->setActiveSubWindow(windows[next]);
}

QList<CMDIChildWndEx *> CMDIFrameWndEx::ChildFrames() const
{
    QList<CMDIChildWndEx *> frames;
    for (QMdiSubWindow *window : m_mdiArea->subWindowList()) {
        if (auto *frame = qobject_cast<CMDIChildWndEx *>(window))
            frames.append(frame);
    }
    return frames;
}

void CMDIFrameWndEx::SetAppTitle(const QString &title)
{
    m_appTitle = title;
    UpdateFrameTitle();
}

QTabBar *CMDIFrameWndEx::TabBar() const
{
    if (m_mdiArea->viewMode() != QMdiArea::TabbedView)
        return nullptr;
    return m_mdiArea->findChild<QTabBar *>(QString(), Qt::FindDirectChildrenOnly);
}

void CMDIFrameWndEx::SetTabColours(std::function<QColor(int index, bool current)> colour)
{
    m_tabColour = std::move(colour);
    if (QTabBar *tabs = WatchedTabBar())
        tabs->update();
}

void CMDIFrameWndEx::WatchTabBar()
{
    QTabBar *tabs = TabBar();
    if (tabs == WatchedTabBar())
        return;
    m_tabBar = tabs;
    m_tabBarAlive = tabs;
    if (!tabs)
        return;
    tabs->installEventFilter(this);
    connect(tabs, &QTabBar::currentChanged, this, &CMDIFrameWndEx::PlaceCloseButton);
    PlaceCloseButton();
    for (CMDIChildWndEx *frame : ChildFrames()) {
        if (frame->UnreadLines() > 0)
            UpdateTabText(frame);
    }
}

QTabBar *CMDIFrameWndEx::WatchedTabBar() const
{
    return m_tabBarAlive ? m_tabBar : nullptr;
}

void CMDIFrameWndEx::PlaceCloseButton()
{
    QTabBar *tabs = WatchedTabBar();
    if (!tabs)
        return;
    const QTabBar::ButtonPosition side = CloseSide(tabs);
    const int current = tabs->currentIndex();
    // A button goes with its tab when the tab is removed, so none is ever handed on:
    // the other tabs lose theirs, and the current one gets a new one if it has none.
    for (int i = 0; i < tabs->count(); ++i) {
        QWidget *button = tabs->tabButton(i, side);
        if (i != current && dynamic_cast<CTabCloseButton *>(button)) {
            tabs->setTabButton(i, side, nullptr);
            button->deleteLater();
        }
    }
    if (current < 0 || dynamic_cast<CTabCloseButton *>(tabs->tabButton(current, side)))
        return;
    auto *button = new CTabCloseButton(tabs);
    connect(button, &QAbstractButton::clicked, tabs, [tabs, button, side] {
        for (int i = 0; i < tabs->count(); ++i) {
            if (tabs->tabButton(i, side) == button) {
                // The area closes the window of the tab.
                emit tabs->tabCloseRequested(i);
                return;
            }
        }
    });
    tabs->setTabButton(current, side, button);
}

void CMDIFrameWndEx::PaintTabColours(QTabBar *tabs, const QRegion &region) const
{
    QPainter painter(tabs);
    painter.setClipRegion(region);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_Multiply);
    const int current = tabs->currentIndex();
    for (int i = 0; i < tabs->count(); ++i) {
        const QColor colour = m_tabColour(i, i == current);
        if (!colour.isValid())
            continue;
        // Inside the tab's frame; the tabs behind the current one start lower.
        const QRectF inside = QRectF(tabs->tabRect(i)).adjusted(1, i == current ? 1 : 3, -2, 0);
        // Rounded at the top only, as tabs are.
        const qreal r = 3;
        QPainterPath shape(inside.bottomLeft());
        shape.lineTo(inside.left(), inside.top() + r);
        shape.quadTo(inside.topLeft(), QPointF(inside.left() + r, inside.top()));
        shape.lineTo(inside.right() - r, inside.top());
        shape.quadTo(inside.topRight(), QPointF(inside.right(), inside.top() + r));
        shape.lineTo(inside.bottomRight());
        shape.closeSubpath();
        painter.fillPath(shape, colour);
    }
}

bool CMDIFrameWndEx::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_mdiArea && event->type() == QEvent::ChildPolished) {
        WatchTabBar();
    } else if (watched == m_tabBarAlive.data() && event->type() == QEvent::Paint && m_tabColour) {
        // The tab bar paints itself first; the colours go over what it drew.
        watched->event(event);
        PaintTabColours(m_tabBar, static_cast<QPaintEvent *>(event)->region());
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void CMDIFrameWndEx::closeEvent(QCloseEvent *event)
{
    // Closing the main window closes every document window first; one that
    // refuses keeps the program open.
    for (QMdiSubWindow *window : m_mdiArea->subWindowList()) {
        if (!window->close()) {
            event->ignore();
            return;
        }
    }
    QMainWindow::closeEvent(event);
}

void CMDIFrameWndEx::OnSubWindowActivated(QMdiSubWindow *window)
{
    WatchTabBar();
    if (auto *frame = qobject_cast<CMDIChildWndEx *>(window))
        frame->SetUnreadLines(0);
    PlaceCloseButton();
    UpdateFrameTitle();
    emit ActiveFrameChanged(qobject_cast<CMDIChildWndEx *>(window));
    CCommandUpdates::UpdateAll();
}

void CMDIFrameWndEx::UpdateFrameTitle()
{
    const CDocument *document = GetActiveDocument();
    if (document && !document->GetTitle().isEmpty())
        setWindowTitle(m_appTitle + QStringLiteral(" - ") + document->GetTitle());
    else
        setWindowTitle(m_appTitle);
}
