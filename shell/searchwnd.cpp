#include "shell/searchwnd.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString kShownFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");
// A match further into its line than this is shown with the line's start cut off.
constexpr qsizetype kLeadBefore = 24;
constexpr qsizetype kLeadAfter = 40;

} // namespace

void CMatchDelegate::paint(QPainter *painter,
                           const QStyleOptionViewItem &option,
                           const QModelIndex &index) const
{
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    QString text = item.text;
    const QVariantList matches = index.data(CSearchWnd::kMatchRole).toList();
    // The background, selection and focus as the style draws them, without the text.
    item.text.clear();
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);

    qsizetype shift = 0;
    if (!matches.isEmpty()) {
        const qsizetype first = matches.front().toPoint().x();
        if (first > kLeadAfter) {
            shift = first - kLeadBefore;
            if (shift > 0 && text.at(shift).isLowSurrogate())
                --shift;
            text = QChar(0x2026) + text.mid(shift);
            shift -= 1; // the ellipsis stands where the cut was
        }
    }
    text.replace(QLatin1Char('\n'), QChar(0x21b5));
    text.replace(QLatin1Char('\r'), QChar(0x21b5));
    QList<QTextLayout::FormatRange> formats;
    for (const QVariant &match : matches) {
        const QPoint range = match.toPoint();
        const qsizetype start = range.x() - shift;
        if (start < 0 || start >= text.size())
            continue;
        QTextLayout::FormatRange format;
        format.start = int(start);
        format.length = int(std::min<qsizetype>(range.y(), text.size() - start));
        format.format.setBackground(QColor(0xff, 0xe0, 0x66));
        format.format.setForeground(QColor(Qt::black));
        format.format.setFontWeight(QFont::Bold);
        formats.append(format);
    }
    const QRect area =
        style->subElementRect(QStyle::SE_ItemViewItemText, &item, widget).adjusted(2, 0, -2, 0);
    QTextLayout layout(text, item.font);
    layout.setFormats(formats);
    QTextOption wrap;
    wrap.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(wrap);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid())
        line.setLineWidth(1e6);
    layout.endLayout();
    painter->save();
    painter->setClipRect(area);
    painter->setPen(item.palette.color(
        option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    const qreal top = area.top() + (area.height() - (line.isValid() ? line.height() : 0)) / 2;
    layout.draw(painter, QPointF(area.left(), top));
    painter->restore();
}

CSearchWnd::CSearchWnd(std::shared_ptr<CSearchIndex> index, const QString &problem, QWidget *parent)
    : QDialog(parent)
    , m_index(std::move(index))
    , m_field(new QLineEdit(this))
    , m_results(new QTreeWidget(this))
    , m_status(new QLabel(this))
    , m_clear(new QPushButton(QStringLiteral("履歴の消去"), this))
{
    setObjectName(QStringLiteral("SearchWindow"));
    setWindowTitle(QStringLiteral("履歴の検索"));
    setModal(false);
    setSizeGripEnabled(true);

    auto *label = new QLabel(QStringLiteral("検索する文字列(&N):"), this);
    label->setBuddy(m_field);
    m_field->setClearButtonEnabled(true);
    auto *fieldRow = new QHBoxLayout;
    fieldRow->addWidget(label);
    fieldRow->addWidget(m_field, 1);

    m_results->setColumnCount(3);
    m_results->setHeaderLabels(
        {QStringLiteral("日時"), QStringLiteral("ウィンドウ"), QStringLiteral("行")});
    m_results->setRootIsDecorated(false);
    m_results->setUniformRowHeights(true);
    m_results->setAllColumnsShowFocus(true);
    m_results->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_results->setItemDelegateForColumn(LineColumn, new CMatchDelegate(m_results));
    m_results->header()->setStretchLastSection(true);
    m_results->setColumnWidth(
        ShownColumn,
        m_results->fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00 00:00:00")) + 16);
    m_results->setColumnWidth(TitleColumn, 140);
    m_results->installEventFilter(this);

    auto *close = new QPushButton(QStringLiteral("閉じる"), this);
    // Enter in the field searches nothing more: no button is pressed by it.
    m_clear->setAutoDefault(false);
    close->setAutoDefault(false);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_status, 1);
    buttons->addWidget(m_clear);
    buttons->addWidget(close);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(fieldRow);
    layout->addWidget(m_results, 1);
    layout->addLayout(buttons);
    resize(720, 420);

    connect(m_field, &QLineEdit::textChanged, this, &CSearchWnd::StartSearch);
    connect(m_clear, &QPushButton::clicked, this, &CSearchWnd::ClearHistory);
    connect(close, &QPushButton::clicked, this, &QDialog::close);

    if (!m_index || !m_index->IsOpen()) {
        m_field->setEnabled(false);
        m_clear->setEnabled(false);
        m_status->setWordWrap(true);
        m_status->setText(m_index ? m_index->Problem() : problem);
    } else {
        m_status->setText(
            QStringLiteral("新しい順に %1 件まで表示します。").arg(CSearchIndex::kMaxHits));
    }
}

CSearchWnd::~CSearchWnd()
{
    // No answer reaches this window once it is gone.
    if (m_index)
        m_index->Cancel();
}

void CSearchWnd::StartSearch()
{
    if (!m_index)
        return;
    m_queryText = m_field->text();
    if (m_queryText.isEmpty()) {
        m_index->Cancel();
        ++m_query;
        m_results->clear();
        m_status->setText(
            QStringLiteral("新しい順に %1 件まで表示します。").arg(CSearchIndex::kMaxHits));
        emit ResultsShown(0);
        return;
    }
    // The answer comes on the query thread and is shown here, in this thread's turn.
    m_query = m_index->Search(m_queryText, [this](std::uint64_t query, auto hits) {
        auto shared = std::make_shared<std::vector<CSearchIndex::CHit>>(std::move(hits));
        QMetaObject::invokeMethod(
            this, [this, query, shared] { ShowHits(query, std::move(*shared)); },
            Qt::QueuedConnection);
    });
}

void CSearchWnd::ShowHits(std::uint64_t query, std::vector<CSearchIndex::CHit> hits)
{
    if (query != m_query)
        return; // a later search is under way
    m_results->setUpdatesEnabled(false);
    m_results->clear();
    QList<QTreeWidgetItem *> items;
    items.reserve(qsizetype(hits.size()));
    for (const CSearchIndex::CHit &hit : hits) {
        auto *item = new QTreeWidgetItem;
        item->setText(ShownColumn, hit.m_shown.toLocalTime().toString(kShownFormat));
        item->setText(TitleColumn, hit.m_title);
        item->setText(LineColumn, hit.m_text);
        item->setToolTip(LineColumn, hit.m_text.left(2000));
        item->setData(LineColumn, kMatchRole, Matches(hit.m_text, m_queryText));
        items.append(item);
    }
    m_results->addTopLevelItems(items);
    m_results->setUpdatesEnabled(true);
    if (hits.empty())
        m_status->setText(QStringLiteral("見つかりません。"));
    else if (hits.size() >= std::size_t(CSearchIndex::kMaxHits))
        m_status->setText(QStringLiteral("新しい順に %1 件を表示しています (それより前は省略)。")
                              .arg(hits.size()));
    else
        m_status->setText(QStringLiteral("%1 件見つかりました。").arg(hits.size()));
    emit ResultsShown(int(hits.size()));
}

QVariantList CSearchWnd::Matches(const QString &line, const QString &text)
{
    QVariantList matches;
    if (text.isEmpty())
        return matches;
    for (qsizetype at = line.indexOf(text, 0, Qt::CaseInsensitive); at >= 0;
         at = line.indexOf(text, at + text.size(), Qt::CaseInsensitive))
        matches.append(QPoint(int(at), int(text.size())));
    return matches;
}

QString CSearchWnd::SelectedText() const
{
    QStringList rows;
    for (int i = 0; i < m_results->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = m_results->topLevelItem(i);
        if (item->isSelected()) {
            rows.append(item->text(ShownColumn) + QLatin1Char('\t') + item->text(TitleColumn) +
                        QLatin1Char('\t') + item->text(LineColumn));
        }
    }
    return rows.join(QLatin1Char('\n'));
}

void CSearchWnd::CopySelection()
{
    const QString text = SelectedText();
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

void CSearchWnd::ClearHistory()
{
    if (!m_index)
        return;
    QMessageBox box(QMessageBox::Question, QStringLiteral("履歴の消去"),
                    QStringLiteral("これまでにチャット ウィンドウが表示した行の履歴をすべて消去"
                                   "しますか?"),
                    QMessageBox::NoButton, this);
    box.setInformativeText(QStringLiteral("消去した履歴は元に戻せません。"));
    QPushButton *erase = box.addButton(QStringLiteral("消去する"), QMessageBox::DestructiveRole);
    QPushButton *keep = box.addButton(QStringLiteral("キャンセル"), QMessageBox::RejectRole);
    // The safe answer is the one that Enter and Escape give.
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    if (box.clickedButton() != erase)
        return;
    m_index->Cancel();
    m_index->Clear();
    ++m_query;
    m_results->clear();
    m_status->setText(QStringLiteral("履歴を消去しました。"));
}

bool CSearchWnd::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_results && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent *>(event)->matches(QKeySequence::Copy)) {
        CopySelection();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
