/*
 * Checks the toolkit's memo from both sides: what the memo object reports through LineCount and
 * Line, and what the Qt widget behind it really holds. Each test makes a form, adds memos to it
 * and looks up the widget by the name given in the style. Lines go in at the top, so index 0 is
 * the newest, and the tests compare the two views after single inserts, batches, a clear and a
 * line bound.
 */
#include <QPlainTextEdit>

#include "TestSupport.h"

namespace settool_test {
namespace {

using namespace platform::ui;

class MemoTest : public QtFixture {};

TEST_F(MemoTest, NewestLineOnTopAndClearEmptiesIt)
{
    auto form = MakeForm();
    ControlStyle hint = Style("Memo1", 20, 18, 273, 55, "first\nsecond\nthird");
    hint.readOnly = true;
    hint.border = Border::None;
    auto& m1 = form->AddMemo(hint);
    auto& log = form->AddMemo(Style("Memo2", 0, 0, 300, 200));

    EXPECT_EQ(m1.LineCount(), 3u);
    EXPECT_EQ(m1.Line(0), "first");
    EXPECT_EQ(m1.Line(2), "third");
    auto* w1 = Find<QPlainTextEdit>(*form, "Memo1");
    ASSERT_NE(w1, nullptr);
    EXPECT_TRUE(w1->isReadOnly());
    EXPECT_EQ(w1->geometry(), QRect(20, 18, 273, 55));

    auto* w2 = Find<QPlainTextEdit>(*form, "Memo2");
    ASSERT_NE(w2, nullptr);
    EXPECT_FALSE(w2->isReadOnly());
    EXPECT_EQ(w2->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(w2->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    EXPECT_EQ(log.LineCount(), 0u);
    // Reading past the end gives an empty string rather than failing, here with index 0 of an
    // empty memo and below with index 4 of four lines.
    EXPECT_EQ(log.Line(0), "");
    log.InsertLineAtTop("1, 0001 --- a");
    log.InsertLineAtTop("2, 0002 --- b");
    // An empty string is a line of its own: it counts in LineCount and shows as the double line
    // break in the widget's text.
    log.InsertLineAtTop("");
    log.InsertLineAtTop("3, 0004 --- c");
    EXPECT_EQ(log.LineCount(), 4u);
    EXPECT_EQ(log.Line(0), "3, 0004 --- c");
    EXPECT_EQ(log.Line(1), "");
    EXPECT_EQ(log.Line(2), "2, 0002 --- b");
    EXPECT_EQ(log.Line(3), "1, 0001 --- a");
    EXPECT_EQ(log.Line(4), "");
    EXPECT_EQ(w2->toPlainText(), "3, 0004 --- c\n\n2, 0002 --- b\n1, 0001 --- a");

    log.Clear();
    EXPECT_EQ(log.LineCount(), 0u);
    EXPECT_EQ(log.Line(0), "");
    // The first insert after Clear must leave one line, with no empty line left over below it.
    log.InsertLineAtTop("again");
    EXPECT_EQ(log.LineCount(), 1u);
    EXPECT_EQ(w2->toPlainText(), "again");
}

// A batch lands exactly as the same lines inserted one by one would.
TEST_F(MemoTest, BatchInsertMatchesLineByLine)
{
    auto form = MakeForm();
    auto& one = form->AddMemo(Style("One", 0, 0, 300, 200));
    auto& batch = form->AddMemo(Style("Batch", 0, 0, 300, 200));
    // An empty batch must not leave a blank line behind, unlike a batch that holds one empty
    // string.
    batch.InsertLinesAtTop({});
    EXPECT_EQ(batch.LineCount(), 0u);
    for (const std::vector<std::string>& lines :
         {std::vector<std::string>{"c", "b", "a"}, std::vector<std::string>{"f", "", "d"},
          std::vector<std::string>{"g"}}) {
        // A batch is given top line first, so the single inserts run backwards: a, b, c one at a
        // time leave c, b, a from the top, as the batch does.
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            one.InsertLineAtTop(*it);
        batch.InsertLinesAtTop(lines);
    }
    // Fatal on a mismatch, because the loop below indexes both memos by the one count. The batches
    // add up to 3 + 3 + 1 = 7 lines.
    ASSERT_EQ(batch.LineCount(), one.LineCount());
    EXPECT_EQ(batch.LineCount(), 7u);
    for (std::size_t i = 0; i < one.LineCount(); ++i)
        EXPECT_EQ(batch.Line(i), one.Line(i)) << i;
    EXPECT_EQ(batch.Line(0), "g");
    EXPECT_EQ(batch.Line(6), "a");
}

// A bounded memo keeps its newest lines, the top ones, whichever way they
// came in; the widget holds exactly what the memo reports.
TEST_F(MemoTest, BoundedMemoDropsTheOldestLines)
{
    auto form = MakeForm();
    ControlStyle style = Style("Log", 0, 0, 300, 200);
    style.maxLines = 3;
    auto& log = form->AddMemo(style);
    auto* widget = Find<QPlainTextEdit>(*form, "Log");
    ASSERT_NE(widget, nullptr);

    for (const char* line : {"1", "2", "3"})
        log.InsertLineAtTop(line);
    EXPECT_EQ(widget->toPlainText(), "3\n2\n1");
    log.InsertLineAtTop("4");
    EXPECT_EQ(widget->toPlainText(), "4\n3\n2");
    // The memo holds 4, 3, 2. Two new lines on top make five, so 3 and 2 fall off the bottom and
    // 6, 5, 4 stay.
    log.InsertLinesAtTop({"6", "5"});
    EXPECT_EQ(widget->toPlainText(), "6\n5\n4");
    // A batch longer than the bound keeps only its own first lines.
    log.InsertLinesAtTop({"c", "b", "a", "9", "8", "7"});
    EXPECT_EQ(log.LineCount(), 3u);
    EXPECT_EQ(widget->toPlainText(), "c\nb\na");
    // An empty line takes up one of the three places too, and pushes out a.
    log.InsertLineAtTop("");
    EXPECT_EQ(widget->toPlainText(), "\nc\nb");
    EXPECT_EQ(log.Line(0), "");
    EXPECT_EQ(log.Line(2), "b");

    // Text given when the memo is made is bounded too.
    style.name = "Hint";
    // Four lines against a bound of three: the cut is at the bottom here as well, so lowest goes
    // and low is last.
    style.text = "top\nmiddle\nlow\nlowest";
    auto& hint = form->AddMemo(style);
    EXPECT_EQ(hint.LineCount(), 3u);
    EXPECT_EQ(hint.Line(2), "low");
}

} // namespace
} // namespace settool_test
