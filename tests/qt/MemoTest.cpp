#include <QPlainTextEdit>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <ctime>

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
    EXPECT_EQ(log.Line(0), "");
    log.InsertLineAtTop("1, 0001 --- a");
    log.InsertLineAtTop("2, 0002 --- b");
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
    log.InsertLineAtTop("again");
    EXPECT_EQ(log.LineCount(), 1u);
    EXPECT_EQ(w2->toPlainText(), "again");
}

// Processor time of this thread only: time spent waiting for a core while
// other tests run beside this one does not count.
double ThreadMicros()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct InsertRun {
    int inserted = 0;
    double microsPerLine = 0;
};

// Inserts up to `count` lines, giving up once `budgetMicros` is spent, so an
// insert that has become slow fails the test in seconds rather than hours.
// The rate is that of the lines inserted, whether or not the budget ran out.
InsertRun TimeInserts(Memo& memo, int count, double budgetMicros)
{
    InsertRun run;
    const double start = ThreadMicros();
    double spent = 0;
    while (run.inserted < count && spent <= budgetMicros) {
        memo.InsertLineAtTop("12, 0040 --- 2026-12-15 06:48:32.123");
        ++run.inserted;
        spent = ThreadMicros() - start;
    }
    run.microsPerLine = spent / run.inserted;
    return run;
}

// The event log only grows: an insert must not slow down with its size.
// A batch lands exactly as the same lines inserted one by one would.
TEST_F(MemoTest, BatchInsertMatchesLineByLine)
{
    auto form = MakeForm();
    auto& one = form->AddMemo(Style("One", 0, 0, 300, 200));
    auto& batch = form->AddMemo(Style("Batch", 0, 0, 300, 200));
    batch.InsertLinesAtTop({});
    EXPECT_EQ(batch.LineCount(), 0u);
    for (const std::vector<std::string>& lines :
         {std::vector<std::string>{"c", "b", "a"}, std::vector<std::string>{"f", "", "d"}, std::vector<std::string>{"g"}}) {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            one.InsertLineAtTop(*it);
        batch.InsertLinesAtTop(lines);
    }
    ASSERT_EQ(batch.LineCount(), one.LineCount());
    EXPECT_EQ(batch.LineCount(), 7u);
    for (std::size_t i = 0; i < one.LineCount(); ++i)
        EXPECT_EQ(batch.Line(i), one.Line(i)) << i;
    EXPECT_EQ(batch.Line(0), "g");
    EXPECT_EQ(batch.Line(6), "a");
}

TEST_F(MemoTest, InsertAtTopStaysCheapWithAMillionLines)
{
    constexpr int kInserts = 10000;
    constexpr int kBig = 1000000;
    auto form = MakeForm();
    auto& empty = form->AddMemo(Style("MemoEmpty", 0, 0, 300, 200));
    auto& full = form->AddMemo(Style("MemoFull", 0, 0, 300, 200));
    form->Show();

    QString text;
    text.reserve(kBig * 12);
    for (int i = 0; i < kBig; ++i) {
        if (i)
            text += u'\n';
        text += QString::number(i);
    }
    Find<QPlainTextEdit>(*form, "MemoFull")->setPlainText(text);
    ASSERT_EQ(full.LineCount(), static_cast<std::size_t>(kBig));

    // An insert that walks the whole log costs about a thousand times more at
    // this size than in an empty memo; the allowance sits far below that and
    // far above the twofold swings of a loaded shared machine. The exact ratio
    // is bench_throughput's business, not a pass mark.
    constexpr double kAllowance = 10.0;
    constexpr int kRounds = 5;
    constexpr double kRoundBudget = 2e6; // microseconds; bounds the run when inserts are slow
    double small = 1e9, big = 1e9;
    int insertedIntoFull = 0;
    for (int round = 0; round < kRounds; ++round) {
        empty.Clear();
        small = std::min(small, TimeInserts(empty, kInserts, kRoundBudget).microsPerLine);
        const InsertRun run = TimeInserts(full, kInserts, std::min(kRoundBudget, kAllowance * small * kInserts));
        insertedIntoFull += run.inserted;
        big = std::min(big, run.microsPerLine);
    }
    std::printf("memo insert: %.2f us/line into an empty memo, %.2f us/line into one holding %d+ lines\n", small,
                big, kBig);
    EXPECT_EQ(full.LineCount(), static_cast<std::size_t>(kBig + insertedIntoFull));
    EXPECT_EQ(full.Line(static_cast<std::size_t>(insertedIntoFull)), "0");
    EXPECT_LE(big, kAllowance * small);
}

} // namespace
} // namespace settool_test
