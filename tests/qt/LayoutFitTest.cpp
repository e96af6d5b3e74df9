// The real window's layout in the local faces: every caption and text fits
// its control whole, and the hint memo keeps its three lines inside its box.
#include <QAbstractTextDocumentLayout>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTabBar>
#include <QTextBlock>

#include "TestSupport.h"
#include "app/MainUnit.h"
#include "tests/support/fake/FakeServices.h"

namespace settool_test {
namespace {

// Fixture that builds the real main form on fake services and shows it, so that each test measures
// controls as they are laid out on screen.
class LayoutFitTest : public QtFixture {
protected:
    void SetUp() override
    {
        QtFixture::SetUp();
        form = std::make_unique<TMainForm>(services);
        form->Window().Show();
        root = Q(form->Window()).Widget();
    }
    void TearDown() override
    {
        // The form goes before the base fixture is torn down, since it was built on the toolkit.
        // From here on root dangles, as the window owned that widget.
        form.reset();
        QtFixture::TearDown();
    }

    // Lines the memo's text takes when laid out at the memo's width, and the
    // height they need with the document's margins.
    static std::pair<int, qreal> LaidOut(QPlainTextEdit* memo)
    {
        QTextDocument* doc = memo->document();
        auto* layout = doc->documentLayout();
        int lines = 0;
        // The margin counts twice, above and below the text: with a margin of 4, three lines of 15
        // need 8 + 45 = 53.
        qreal height = 2 * doc->documentMargin();
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
            height += layout->blockBoundingRect(b).height(); // lays the block out
            // Must follow the blockBoundingRect call, because a block that is not laid out yet
            // reports no lines. A wrapped block adds more than one.
            lines += b.layout()->lineCount();
        }
        return {lines, height};
    }

    // Declared before services, which is initialised from its members, and form comes after both
    // so that it is destroyed first.
    platform::fake::FakeEnvironment env;
    platform::Services services{toolkit,      env.comm,  env.clock, env.pump, env.dialogs,           env.messaging,
                                env.registry, env.shell, env.ports, {},       "/opt/settool/settool"};
    std::unique_ptr<TMainForm> form;
    QWidget* root = nullptr;
};

TEST_F(LayoutFitTest, TheHintKeepsItsThreeLinesInsideItsBox)
{
    auto* memo = root->findChild<QPlainTextEdit*>("Memo1");
    ASSERT_NE(memo, nullptr);
    EXPECT_EQ(memo->size(), QSize(273, 55));
    const auto [lines, height] = LaidOut(memo);
    EXPECT_EQ(lines, 3) << memo->font().family().toStdString() << " " << memo->font().pixelSize() << " px";
    // The viewport is the area inside the frame, so passing here means the text shows without
    // scrolling.
    EXPECT_LE(height, memo->viewport()->height());
}

TEST_F(LayoutFitTest, EveryCaptionFitsItsControl)
{
    int checked = 0;
    // Counts before it checks, and uses EXPECT, so one run reports all captions that are too wide
    // or too tall.
    const auto fits = [&](QWidget* w, const QString& text, int room, int height) {
        const QFontMetrics m(w->font());
        ++checked;
        EXPECT_LE(m.horizontalAdvance(text), room)
            << w->objectName().toStdString() << " \"" << text.toStdString() << "\"";
        EXPECT_LE(m.height(), height) << w->objectName().toStdString() << " \"" << text.toStdString() << "\"";
    };
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty()) {
            fits(label, label->text(), label->contentsRect().width(), label->contentsRect().height());
        } else if (auto* box = qobject_cast<QCheckBox*>(w)) {
            // A check box spends part of its width on the indicator and the gap after it; only the
            // rest is room for the text.
            const int indicator = box->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) +
                box->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box);
            fits(box, box->text(), box->width() - indicator, box->height());
        } else if (auto* button = qobject_cast<QPushButton*>(w)) {
            // Holds back 4 pixels of the width: a caption on a 75 pixel button may take 71.
            fits(button, button->text(), button->width() - 4, button->height());
        } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            fits(edit, edit->text(), edit->contentsRect().width(), edit->contentsRect().height());
        } else if (auto* tabs = qobject_cast<QTabBar*>(w)) {
            // A tab bar counts once per visible tab. Hidden tabs are skipped, as their text is not
            // on screen.
            for (int i = 0; i < tabs->count(); ++i)
                if (tabs->isTabVisible(i))
                    fits(tabs, tabs->tabText(i), tabs->tabRect(i).width(), tabs->tabRect(i).height());
        }
    }
    // The window's labels, buttons, fields, box and tabs, and the 50 cells.
    EXPECT_GT(checked, 70);
}

} // namespace
} // namespace settool_test
