#include "shell/finddlg.h"

#include "tests/support/modal.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextCursor>

using PalaverTest::CloseNextMessageBox;
using PalaverTest::PumpUntil;

namespace {

void Select(QPlainTextEdit &edit, int start, int end)
{
    QTextCursor cursor(edit.document());
    cursor.setPosition(start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    edit.setTextCursor(cursor);
}

std::pair<int, int> Selection(const QPlainTextEdit &edit)
{
    return {edit.textCursor().selectionStart(), edit.textCursor().selectionEnd()};
}

CFindOptions
Options(const char *what, bool down = true, bool matchCase = false, bool wholeWord = false)
{
    CFindOptions options;
    options.m_findWhat = QString::fromUtf8(what);
    options.m_searchDown = down;
    options.m_matchCase = matchCase;
    options.m_wholeWord = wholeWord;
    return options;
}

struct FindRow
{
    const char *name;
    const char *text;
    int selStart, selEnd; // selection before the search
    CFindOptions options;
    int foundStart; // -1: not found, selection unchanged
};

void PrintTo(const FindRow &row, std::ostream *os)
{
    *os << row.name;
}

class FindInTest : public ::testing::TestWithParam<FindRow>
{
};

TEST_P(FindInTest, SelectsTheNextMatchOrLeavesTheSelection)
{
    const FindRow &row = GetParam();
    QPlainTextEdit edit;
    edit.setPlainText(QString::fromUtf8(row.text));
    Select(edit, row.selStart, row.selEnd);
    const bool found = CFindController::FindIn(&edit, row.options);
    if (row.foundStart < 0) {
        EXPECT_FALSE(found);
        EXPECT_EQ(Selection(edit), std::make_pair(row.selStart, row.selEnd));
    } else {
        EXPECT_TRUE(found);
        const int length = int(row.options.m_findWhat.size());
        EXPECT_EQ(Selection(edit), std::make_pair(row.foundStart, row.foundStart + length));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows,
    FindInTest,
    ::testing::Values(
        FindRow{"FromTheStart", "abc abc abc", 0, 0, Options("abc"), 0},
        FindRow{"AfterTheSelection", "abc abc abc", 0, 3, Options("abc"), 4},
        FindRow{"FromInsideAMatch", "abc abc abc", 1, 1, Options("abc"), 4},
        FindRow{"WrapsToTheStart", "abc abc abc", 8, 11, Options("abc"), 0},
        FindRow{"UpFromTheEnd", "abc abc abc", 11, 11, Options("abc", false), 8},
        FindRow{"UpBeforeTheSelection", "abc abc abc", 4, 7, Options("abc", false), 0},
        FindRow{"UpWrapsToTheEnd", "abc abc abc", 0, 3, Options("abc", false), 8},
        FindRow{"OnlyMatchIsTheSelection", "xx abc xx", 3, 6, Options("abc"), 3},
        FindRow{"IgnoresCase", "ABC abc", 0, 0, Options("abc"), 0},
        FindRow{"MatchCase", "ABC abc", 0, 0, Options("abc", true, true), 4},
        FindRow{"MatchCaseUp", "abc ABC", 7, 7, Options("abc", false, true), 0},
        FindRow{"WholeWord", "abcd xabc abc", 0, 0, Options("abc", true, false, true), 10},
        FindRow{"NextLine", "first\nsecond abc", 0, 0, Options("abc"), 13},
        FindRow{"Japanese", "こんにちは世界、世界", 6, 6, Options("世界"), 8},
        FindRow{"NotFound", "abc abc", 1, 2, Options("xyz"), -1},
        FindRow{"NotFoundUp", "abc abc", 1, 2, Options("xyz", false), -1},
        FindRow{"WholeWordNotFound", "abcd", 0, 0, Options("abc", true, false, true), -1},
        FindRow{"EmptyText", "", 0, 0, Options("abc"), -1},
        FindRow{"NothingToFind", "abc", 0, 1, Options(""), -1}),
    [](const ::testing::TestParamInfo<FindRow> &info) { return std::string(info.param.name); });

// The controller on one text edit, with its dialogs as a user drives them.
class FindControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_edit.setPlainText(QStringLiteral("Hello world\nhello again\nHELLO"));
        m_edit.show();
    }

    CFindReplaceDlg *Dialog() const { return m_controller.Dialog(); }

    void Type(const QString &findWhat, const QString &replaceWith = {})
    {
        ASSERT_NE(Dialog(), nullptr);
        Dialog()->FindEdit()->setText(findWhat);
        if (Dialog()->ReplaceEdit())
            Dialog()->ReplaceEdit()->setText(replaceWith);
    }

    QString SelectedText() const { return m_edit.textCursor().selectedText(); }

    QWidget m_owner;
    QPlainTextEdit m_edit;
    QPlainTextEdit *m_target = &m_edit;
    CFindController m_controller{&m_owner, [this] { return m_target; }};
};

TEST_F(FindControllerTest, FindDialogFindsAndF3RepeatsAfterItIsClosed)
{
    m_controller.Find();
    ASSERT_NE(Dialog(), nullptr);
    EXPECT_FALSE(Dialog()->isModal());
    EXPECT_TRUE(Dialog()->isVisible());
    EXPECT_EQ(Dialog()->windowTitle(), QStringLiteral("検索"));
    EXPECT_EQ(Dialog()->ReplaceEdit(), nullptr);
    EXPECT_EQ(Dialog()->ReplaceButton(), nullptr);
    EXPECT_FALSE(Dialog()->FindNextButton()->isEnabled());

    Type(QStringLiteral("hello"));
    EXPECT_TRUE(Dialog()->FindNextButton()->isEnabled());
    Dialog()->FindNextButton()->click();
    EXPECT_EQ(Selection(m_edit), std::make_pair(0, 5));
    Dialog()->MatchCaseBox()->setChecked(true);
    Dialog()->FindNextButton()->click();
    EXPECT_EQ(Selection(m_edit), std::make_pair(12, 17));

    Dialog()->CancelButton()->click();
    EXPECT_TRUE(PumpUntil([this] { return Dialog() == nullptr; }));
    // F3: the same search, matching case, wraps past "HELLO" back to the only "hello".
    Select(m_edit, 0, 0);
    EXPECT_TRUE(m_controller.FindNext());
    EXPECT_EQ(Selection(m_edit), std::make_pair(12, 17));
    EXPECT_TRUE(m_controller.FindNext());
    EXPECT_EQ(Selection(m_edit), std::make_pair(12, 17));
    EXPECT_EQ(Dialog(), nullptr);
}

TEST_F(FindControllerTest, UpFromTheDialogAndF3KeepsTheDirection)
{
    m_controller.Find();
    Type(QStringLiteral("hello"));
    Dialog()->UpButton()->setChecked(true);
    Select(m_edit, 12, 17);
    Dialog()->FindNextButton()->click();
    EXPECT_EQ(Selection(m_edit), std::make_pair(0, 5));
    EXPECT_TRUE(m_controller.FindNext());
    EXPECT_EQ(Selection(m_edit), std::make_pair(24, 29));
    EXPECT_EQ(SelectedText(), QStringLiteral("HELLO"));
}

TEST_F(FindControllerTest, NotFoundSaysSoAndKeepsTheSelection)
{
    m_controller.Find();
    Type(QStringLiteral("さようなら"));
    Select(m_edit, 2, 4);
    QString seen;
    CloseNextMessageBox(&seen);
    Dialog()->FindNextButton()->click();
    EXPECT_EQ(seen, QStringLiteral("「さようなら」が見つかりません。"));
    EXPECT_EQ(Selection(m_edit), std::make_pair(2, 4));

    seen.clear();
    CloseNextMessageBox(&seen);
    EXPECT_FALSE(m_controller.FindNext());
    EXPECT_EQ(seen, QStringLiteral("「さようなら」が見つかりません。"));
}

TEST_F(FindControllerTest, F3WithoutASearchOpensTheFindDialog)
{
    EXPECT_FALSE(m_controller.FindNext());
    ASSERT_NE(Dialog(), nullptr);
    EXPECT_FALSE(Dialog()->IsReplace());
}

TEST_F(FindControllerTest, NoActiveViewDoesNothing)
{
    m_controller.Find();
    Type(QStringLiteral("hello"));
    m_target = nullptr;
    Dialog()->FindNextButton()->click();
    EXPECT_FALSE(m_controller.FindNext());
    EXPECT_FALSE(m_edit.textCursor().hasSelection());
}

TEST_F(FindControllerTest, TheDialogStartsWithTheSelectedTextOrTheLastSearch)
{
    Select(m_edit, 6, 11);
    m_controller.Find();
    EXPECT_EQ(Dialog()->FindEdit()->text(), QStringLiteral("world"));
    Dialog()->WholeWordBox()->setChecked(true);
    Dialog()->FindNextButton()->click();

    // A selection across lines is no search text: the last search stays.
    Select(m_edit, 0, 14);
    m_controller.Replace();
    ASSERT_TRUE(Dialog()->IsReplace());
    EXPECT_EQ(Dialog()->windowTitle(), QStringLiteral("置換"));
    EXPECT_EQ(Dialog()->FindEdit()->text(), QStringLiteral("world"));
    EXPECT_TRUE(Dialog()->WholeWordBox()->isChecked());
}

TEST_F(FindControllerTest, ReplaceReplacesTheMatchThenSelectsTheNext)
{
    m_controller.Replace();
    Type(QStringLiteral("hello"), QStringLiteral("bye"));
    Select(m_edit, 0, 0);

    // The selection is no match yet: the first press only finds.
    Dialog()->ReplaceButton()->click();
    EXPECT_EQ(SelectedText(), QStringLiteral("Hello"));
    EXPECT_EQ(m_edit.toPlainText(), QStringLiteral("Hello world\nhello again\nHELLO"));

    Dialog()->ReplaceButton()->click();
    EXPECT_EQ(m_edit.toPlainText(), QStringLiteral("bye world\nhello again\nHELLO"));
    EXPECT_EQ(Selection(m_edit), std::make_pair(10, 15));
    Dialog()->ReplaceButton()->click();
    EXPECT_EQ(SelectedText(), QStringLiteral("HELLO"));

    // The last replacement finds nothing further and says so.
    QString seen;
    CloseNextMessageBox(&seen);
    Dialog()->ReplaceButton()->click();
    EXPECT_EQ(m_edit.toPlainText(), QStringLiteral("bye world\nbye again\nbye"));
    EXPECT_EQ(seen, QStringLiteral("「hello」が見つかりません。"));
}

TEST_F(FindControllerTest, ReplacingUpwardsNeverFindsInsideTheReplacement)
{
    m_edit.setPlainText(QStringLiteral("a a"));
    m_controller.Replace();
    Type(QStringLiteral("a"), QStringLiteral("aa"));
    Dialog()->UpButton()->setChecked(true);
    Select(m_edit, 2, 3);
    Dialog()->ReplaceButton()->click();
    EXPECT_EQ(m_edit.toPlainText(), QStringLiteral("a aa"));
    EXPECT_EQ(Selection(m_edit), std::make_pair(0, 1));
}

struct ReplaceAllRow
{
    const char *name;
    const char *text;
    CFindOptions options;
    const char *replaceWith;
    const char *expected;
    int count;
};

void PrintTo(const ReplaceAllRow &row, std::ostream *os)
{
    *os << row.name;
}

class ReplaceAllTest : public ::testing::TestWithParam<ReplaceAllRow>
{
};

TEST_P(ReplaceAllTest, ReplacesEveryMatchAsOneUndoableStep)
{
    const ReplaceAllRow &row = GetParam();
    QPlainTextEdit edit;
    edit.setPlainText(QString::fromUtf8(row.text));
    Select(edit, 1, 1);
    CFindOptions options = row.options;
    options.m_replaceWith = QString::fromUtf8(row.replaceWith);
    EXPECT_EQ(CFindController::ReplaceAllIn(&edit, options), row.count);
    EXPECT_EQ(edit.toPlainText(), QString::fromUtf8(row.expected));
    if (row.count > 0) {
        EXPECT_TRUE(edit.document()->isModified());
        edit.undo();
        EXPECT_EQ(edit.toPlainText(), QString::fromUtf8(row.text));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows,
    ReplaceAllTest,
    ::testing::Values(
        ReplaceAllRow{"Every", "cat Cat\ncat", Options("cat"), "dog", "dog dog\ndog", 3},
        ReplaceAllRow{"WholeTextWhateverTheDirection", "cat cat", Options("cat", false), "dog",
                      "dog dog", 2},
        ReplaceAllRow{"MatchCase", "cat Cat", Options("cat", true, true), "dog", "dog Cat", 1},
        ReplaceAllRow{"WholeWord", "cat cats cat", Options("cat", true, false, true), "dog",
                      "dog cats dog", 2},
        ReplaceAllRow{"ReplacementContainsTheText", "a a", Options("a"), "aa", "aa aa", 2},
        ReplaceAllRow{"Remove", "xaxax", Options("x"), "", "aa", 3},
        ReplaceAllRow{"Adjacent", "aaaa", Options("aa"), "b", "bb", 2},
        ReplaceAllRow{"Japanese", "こんにちは、こんにちは", Options("こんにちは"), "今晩は",
                      "今晩は、今晩は", 2},
        ReplaceAllRow{"None", "cat", Options("dog"), "cat", "cat", 0}),
    [](const ::testing::TestParamInfo<ReplaceAllRow> &info) {
        std::string name = info.param.name;
        std::erase(name, ' ');
        return name;
    });

TEST_F(FindControllerTest, ReplaceAllFromTheDialogReportsWhenThereIsNothing)
{
    m_controller.Replace();
    Type(QStringLiteral("hello"), QStringLiteral("やあ"));
    Dialog()->ReplaceAllButton()->click();
    EXPECT_EQ(m_edit.toPlainText(), QStringLiteral("やあ world\nやあ again\nやあ"));

    QString seen;
    CloseNextMessageBox(&seen);
    Dialog()->ReplaceAllButton()->click();
    EXPECT_EQ(seen, QStringLiteral("「hello」が見つかりません。"));
    m_edit.undo();
    EXPECT_EQ(m_edit.toPlainText(), QStringLiteral("Hello world\nhello again\nHELLO"));
}

TEST_F(FindControllerTest, AReadOnlyViewIsSearchedButNeverChanged)
{
    m_edit.setReadOnly(true);
    m_controller.Replace();
    Type(QStringLiteral("hello"), QStringLiteral("bye"));
    Select(m_edit, 0, 5);
    Dialog()->ReplaceButton()->click();
    Dialog()->ReplaceAllButton()->click();
    EXPECT_EQ(m_edit.toPlainText(), QStringLiteral("Hello world\nhello again\nHELLO"));
    Dialog()->FindNextButton()->click();
    EXPECT_EQ(Selection(m_edit), std::make_pair(12, 17));
}

} // namespace

// Tab moves through the replace dialog as its layout reads: the find field, the
// replace field, the options, then the buttons, and from キャンセル back to the start.
TEST_F(FindControllerTest, ReplaceDialogTabOrderFollowsTheLayout)
{
    m_controller.Replace();
    Type(QStringLiteral("hello"), QStringLiteral("bye"));
    CFindReplaceDlg *dlg = Dialog();
    dlg->activateWindow();
    ASSERT_TRUE(PumpUntil([&] { return QApplication::activeWindow() == dlg; }));
    dlg->FindEdit()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(PumpUntil([&] { return dlg->FindEdit()->hasFocus(); }));

    QList<QWidget *> reached{dlg->FindEdit()};
    for (int i = 0; i < 12; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        if (QApplication::focusWidget() == dlg->FindEdit())
            break;
        reached.append(QApplication::focusWidget());
    }
    const QList<QWidget *> options{dlg->WholeWordBox(), dlg->MatchCaseBox(), dlg->UpButton(),
                                   dlg->DownButton()};
    const QList<QWidget *> buttons{dlg->FindNextButton(), dlg->ReplaceButton(),
                                   dlg->ReplaceAllButton(), dlg->CancelButton()};
    ASSERT_GE(reached.size(), 2 + 2 + buttons.size());
    EXPECT_EQ(reached[0], dlg->FindEdit());
    EXPECT_EQ(reached[1], dlg->ReplaceEdit());
    // The checked direction at least; the options before every button.
    const QList<QWidget *> after = reached.mid(2);
    const qsizetype firstButton = after.indexOf(dlg->FindNextButton());
    ASSERT_GE(firstButton, 2);
    for (qsizetype i = 0; i < firstButton; ++i)
        EXPECT_TRUE(options.contains(after[i])) << i;
    EXPECT_EQ(after.mid(0, 2), (QList<QWidget *>{dlg->WholeWordBox(), dlg->MatchCaseBox()}));
    EXPECT_EQ(after.mid(firstButton), buttons);
}
