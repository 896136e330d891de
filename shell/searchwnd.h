#pragma once

#include "conversation/searchindex.h"

#include <QDialog>
#include <QStyledItemDelegate>

#include <cstdint>
#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

/// Paints a result's line with the parts that match the search marked.
class CMatchDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter,
               const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
};

/// The window that searches every line the chat windows have shown: a search field and the
/// lines found, newest first, each with its window's title and the date and time it was
/// shown, the matches marked. A tool window of the main frame; the search runs on the
/// index's query thread, and typing replaces the search under way. User-interface thread.
class CSearchWnd : public QDialog
{
    Q_OBJECT

public:
    enum EColumn { ShownColumn = 0, TitleColumn = 1, LineColumn = 2 };
    /// The line column's matches: a QVariantList of QPoint(start, length), in the line.
    static constexpr int kMatchRole = Qt::UserRole + 1;

    /// index null: no history (switched off, or its file cannot be used: problem says why).
    CSearchWnd(std::shared_ptr<CSearchIndex> index, const QString &problem, QWidget *parent);
    ~CSearchWnd() override;

    QLineEdit *Field() const { return m_field; }
    QTreeWidget *Results() const { return m_results; }
    QLabel *Status() const { return m_status; }
    QPushButton *ClearButton() const { return m_clear; }

    /// The selected results as text, one a line: date and time, title and line, by tabs.
    QString SelectedText() const;
    /// Ctrl+C in the result list: SelectedText to the clipboard.
    void CopySelection();
    /// 「履歴の消去」: asks, then empties the index and the list.
    void ClearHistory();

    /// Where text occurs in line, ignoring case: QPoint(start, length) for each.
    static QVariantList Matches(const QString &line, const QString &text);

signals:
    /// The answer to the field's text is in the list (count results).
    void ResultsShown(int count);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void StartSearch();
    void ShowHits(std::uint64_t query, std::vector<CSearchIndex::CHit> hits);

    std::shared_ptr<CSearchIndex> m_index;
    QLineEdit *m_field = nullptr;
    QTreeWidget *m_results = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_clear = nullptr;
    std::uint64_t m_query = 0;
    QString m_queryText;
};
