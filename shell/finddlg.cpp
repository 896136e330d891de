#include "shell/finddlg.h"

#include "framework/winapp.h"
#include "res/elide.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

namespace {

QTextDocument::FindFlags Flags(const CFindOptions &options)
{
    QTextDocument::FindFlags flags;
    if (options.m_matchCase)
        flags |= QTextDocument::FindCaseSensitively;
    if (options.m_wholeWord)
        flags |= QTextDocument::FindWholeWords;
    if (!options.m_searchDown)
        flags |= QTextDocument::FindBackward;
    return flags;
}

/// Whether the selection is exactly one match of the search.
bool IsMatch(const QTextCursor &selection, const CFindOptions &options)
{
    if (!selection.hasSelection())
        return false;
    CFindOptions forward = options;
    forward.m_searchDown = true;
    const QTextCursor found =
        selection.document()->find(options.m_findWhat, selection.selectionStart(), Flags(forward));
    return !found.isNull() && found.selectionStart() == selection.selectionStart() &&
           found.selectionEnd() == selection.selectionEnd();
}

} // namespace

CFindReplaceDlg::CFindReplaceDlg(bool replace, const CFindOptions &options, QWidget *parent)
    : QDialog(parent)
    , m_replace(replace)
    , m_findEdit(new QLineEdit(options.m_findWhat, this))
    , m_matchCase(new QCheckBox(QStringLiteral("大文字と小文字を区別する(&C)"), this))
    , m_wholeWord(new QCheckBox(QStringLiteral("単語単位で探す(&W)"), this))
    , m_up(new QRadioButton(QStringLiteral("上へ(&U)"), this))
    , m_down(new QRadioButton(QStringLiteral("下へ(&D)"), this))
    , m_findNext(new QPushButton(QStringLiteral("次を検索"), this))
    , m_cancel(new QPushButton(QStringLiteral("キャンセル"), this))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(replace ? QStringLiteral("置換") : QStringLiteral("検索"));
    setModal(false);

    auto *fields = new QGridLayout;
    auto *findLabel = new QLabel(QStringLiteral("検索する文字列(&N):"), this);
    findLabel->setBuddy(m_findEdit);
    fields->addWidget(findLabel, 0, 0);
    fields->addWidget(m_findEdit, 0, 1);
    if (replace) {
        m_replaceEdit = new QLineEdit(options.m_replaceWith, this);
        auto *replaceLabel = new QLabel(QStringLiteral("置換後の文字列(&P):"), this);
        replaceLabel->setBuddy(m_replaceEdit);
        fields->addWidget(replaceLabel, 1, 0);
        fields->addWidget(m_replaceEdit, 1, 1);
    }
    m_findEdit->setMinimumWidth(220);

    auto *direction = new QGroupBox(QStringLiteral("検索する方向"), this);
    auto *directionLayout = new QHBoxLayout(direction);
    directionLayout->addWidget(m_up);
    directionLayout->addWidget(m_down);
    (options.m_searchDown ? m_down : m_up)->setChecked(true);
    m_matchCase->setChecked(options.m_matchCase);
    m_wholeWord->setChecked(options.m_wholeWord);

    auto *checks = new QVBoxLayout;
    checks->addWidget(m_wholeWord);
    checks->addWidget(m_matchCase);
    checks->addStretch();
    auto *optionsRow = new QHBoxLayout;
    optionsRow->addLayout(checks);
    optionsRow->addWidget(direction);

    auto *left = new QVBoxLayout;
    left->addLayout(fields);
    left->addLayout(optionsRow);
    left->addStretch();

    auto *buttons = new QVBoxLayout;
    buttons->addWidget(m_findNext);
    if (replace) {
        m_replaceOne = new QPushButton(QStringLiteral("置換"), this);
        m_replaceAll = new QPushButton(QStringLiteral("すべて置換"), this);
        buttons->addWidget(m_replaceOne);
        buttons->addWidget(m_replaceAll);
    }
    buttons->addWidget(m_cancel);
    buttons->addStretch();
    for (QPushButton *button : {m_findNext, m_replaceOne, m_replaceAll, m_cancel}) {
        if (button)
            button->setAutoDefault(false);
    }
    m_findNext->setDefault(true);

    // Tab goes as the layout reads: the fields, the options, then the buttons (the
    // controls were made in another order).
    QWidget *previous = nullptr;
    for (QWidget *control : std::initializer_list<QWidget *>{
             m_findEdit, m_replaceEdit, m_wholeWord, m_matchCase, m_up, m_down, m_findNext,
             m_replaceOne, m_replaceAll, m_cancel}) {
        if (!control)
            continue;
        if (previous)
            QWidget::setTabOrder(previous, control);
        previous = control;
    }

    auto *layout = new QHBoxLayout(this);
    layout->addLayout(left, 1);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(m_findEdit, &QLineEdit::textChanged, this, &CFindReplaceDlg::UpdateButtons);
    connect(m_findNext, &QPushButton::clicked, this, &CFindReplaceDlg::FindNextRequested);
    if (replace) {
        connect(m_replaceOne, &QPushButton::clicked, this, &CFindReplaceDlg::ReplaceRequested);
        connect(m_replaceAll, &QPushButton::clicked, this, &CFindReplaceDlg::ReplaceAllRequested);
    }
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    UpdateButtons();
}

CFindOptions CFindReplaceDlg::Options() const
{
    CFindOptions options;
    options.m_findWhat = m_findEdit->text();
    if (m_replaceEdit)
        options.m_replaceWith = m_replaceEdit->text();
    options.m_matchCase = m_matchCase->isChecked();
    options.m_wholeWord = m_wholeWord->isChecked();
    options.m_searchDown = m_down->isChecked();
    return options;
}

void CFindReplaceDlg::SetFindWhat(const QString &text)
{
    m_findEdit->setText(text);
    m_findEdit->selectAll();
    m_findEdit->setFocus();
}

void CFindReplaceDlg::UpdateButtons()
{
    const bool any = !m_findEdit->text().isEmpty();
    for (QPushButton *button : {m_findNext, m_replaceOne, m_replaceAll}) {
        if (button)
            button->setEnabled(any);
    }
}

CFindController::CFindController(QWidget *owner, std::function<QPlainTextEdit *()> target)
    : QObject(owner)
    , m_owner(owner)
    , m_target(std::move(target))
{
}

CFindController::~CFindController()
{
    delete m_dialog;
}

void CFindController::Find()
{
    OpenDialog(false);
}

void CFindController::Replace()
{
    OpenDialog(true);
}

bool CFindController::FindNext()
{
    if (m_last.m_findWhat.isEmpty()) {
        Find();
        return false;
    }
    QPlainTextEdit *edit = m_target();
    if (!edit)
        return false;
    const bool found = FindIn(edit, m_last);
    if (!found)
        ReportNotFound();
    return found;
}

bool CFindController::FindIn(QPlainTextEdit *edit, const CFindOptions &options)
{
    if (!edit || options.m_findWhat.isEmpty())
        return false;
    QTextDocument *doc = edit->document();
    const QTextDocument::FindFlags flags = Flags(options);
    QTextCursor found = doc->find(options.m_findWhat, edit->textCursor(), flags);
    if (found.isNull()) {
        // Once around: from the other end up to where the search began.
        QTextCursor from(doc);
        if (!options.m_searchDown)
            from.movePosition(QTextCursor::End);
        found = doc->find(options.m_findWhat, from, flags);
    }
    if (found.isNull())
        return false;
    edit->setTextCursor(found);
    edit->ensureCursorVisible();
    return true;
}

bool CFindController::ReplaceIn(QPlainTextEdit *edit, const CFindOptions &options)
{
    if (!edit || options.m_findWhat.isEmpty())
        return false;
    QTextCursor selection = edit->textCursor();
    if (!edit->isReadOnly() && IsMatch(selection, options)) {
        const int start = selection.selectionStart();
        selection.insertText(options.m_replaceWith);
        // The replacement stays selected, so that the next search starts beyond
        // it in either direction and never finds inside it.
        selection.setPosition(start);
        selection.setPosition(start + int(options.m_replaceWith.size()), QTextCursor::KeepAnchor);
        edit->setTextCursor(selection);
    }
    return FindIn(edit, options);
}

int CFindController::ReplaceAllIn(QPlainTextEdit *edit, const CFindOptions &options)
{
    if (!edit || edit->isReadOnly() || options.m_findWhat.isEmpty())
        return 0;
    QTextDocument *doc = edit->document();
    CFindOptions forward = options;
    forward.m_searchDown = true;
    const QTextDocument::FindFlags flags = Flags(forward);

    int count = 0;
    QTextCursor block(doc);
    block.beginEditBlock();
    // Each search starts after the previous replacement, so a replacement that
    // contains the searched text is not searched again.
    QTextCursor found = doc->find(options.m_findWhat, 0, flags);
    while (!found.isNull()) {
        found.insertText(options.m_replaceWith);
        ++count;
        found = doc->find(options.m_findWhat, found, flags);
    }
    block.endEditBlock();
    return count;
}

void CFindController::OpenDialog(bool replace)
{
    QString seed = m_last.m_findWhat;
    if (QPlainTextEdit *edit = m_target()) {
        const QString selected = edit->textCursor().selectedText();
        // A selection across lines is no single-line search text.
        if (!selected.isEmpty() && !selected.contains(QChar::ParagraphSeparator) &&
            !selected.contains(QChar::LineSeparator))
            seed = selected;
    }
    if (m_dialog && m_dialog->IsReplace() != replace) {
        TakeOptions();
        delete m_dialog;
    }
    if (!m_dialog) {
        m_dialog = new CFindReplaceDlg(replace, m_last, m_owner);
        connect(m_dialog, &CFindReplaceDlg::FindNextRequested, this, &CFindController::OnFindNext);
        connect(m_dialog, &CFindReplaceDlg::ReplaceRequested, this, &CFindController::OnReplace);
        connect(m_dialog, &CFindReplaceDlg::ReplaceAllRequested, this,
                &CFindController::OnReplaceAll);
    }
    m_dialog->SetFindWhat(seed);
    m_dialog->show();
    m_dialog->raise();
    m_dialog->activateWindow();
}

void CFindController::OnFindNext()
{
    TakeOptions();
    QPlainTextEdit *edit = m_target();
    if (edit && !FindIn(edit, m_last))
        ReportNotFound();
}

QPlainTextEdit *CFindController::WritableTarget() const
{
    QPlainTextEdit *edit = m_target();
    if (edit && edit->isReadOnly()) {
        QApplication::beep();
        return nullptr;
    }
    return edit;
}

void CFindController::OnReplace()
{
    TakeOptions();
    QPlainTextEdit *edit = WritableTarget();
    if (edit && !ReplaceIn(edit, m_last))
        ReportNotFound();
}

void CFindController::OnReplaceAll()
{
    TakeOptions();
    QPlainTextEdit *edit = WritableTarget();
    if (edit && ReplaceAllIn(edit, m_last) == 0)
        ReportNotFound();
}

void CFindController::TakeOptions()
{
    if (m_dialog)
        m_last = m_dialog->Options();
}

void CFindController::ReportNotFound()
{
    QWidget *parent =
        m_dialog && m_dialog->isVisible() ? static_cast<QWidget *>(m_dialog) : m_owner;
    QMessageBox box(
        QMessageBox::Information, AppTitle(),
        QStringLiteral("「%1」が見つかりません。").arg(ElideForMessage(m_last.m_findWhat)),
        QMessageBox::Ok, parent);
    box.exec();
}
