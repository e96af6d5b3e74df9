/*
 * Supplies what the Qt tests share: a short way to fill control styles, lookup of the real widgets
 * by name, and the path an error takes. The guard hands an error to the recording dialogs, which
 * write a line to a file in a temporary folder, and ReadLines brings it back for comparison.
 */
#pragma once
// Shared fixture: a toolkit whose error boxes go to a record file.
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/common/ErrorGuard.h"
#include "platform/qt/QtDialogs.h"
#include "platform/qt/QtToolkit.h"
#include "tests/support/probe/Probe.h"

namespace settool_test {

using platform::ui::ControlStyle;

inline ControlStyle Style(const std::string& name, int left, int top, int width = 0, int height = 0,
                          const std::string& text = {}, const std::string& parent = {})
{
    ControlStyle s;
    s.name = name;
    s.parent = parent;
    s.left = left;
    s.top = top;
    s.width = width;
    s.height = height;
    s.text = text;
    return s;
}

// A file that cannot be opened gives an empty list, so a test can poll before the first box is
// recorded.
inline std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class QtFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    std::unique_ptr<platform::ui::Form> MakeForm(const std::string& name = "MainForm")
    {
        ControlStyle s = Style(name, 235, 121, 335, 448, "RF Host/Handset Setting");
        return toolkit.CreateForm(s);
    }
    static platform::qt::QtForm& Q(platform::ui::Form& f) { return static_cast<platform::qt::QtForm&>(f); }
    // Searches by Qt object name and widget type; null means no such child.
    template <class W = QWidget> static W* Find(platform::ui::Form& f, const char* name)
    {
        return Q(f).Widget()->findChild<W*>(QString::fromLatin1(name));
    }

    // Declaration order matters: later members take earlier ones in their initialisers and are
    // destroyed before them.
    QTemporaryDir dir;
    std::string record = dir.filePath("boxes.txt").toStdString();
    platform::qt::QtDialogs shownDialogs{"Settool"};
    // A box that waited for a person would hang the run.
    probe::RecordingDialogs dialogs{shownDialogs, record};
    platform::ErrorGuard guard{dialogs};
    platform::qt::QtToolkit toolkit{guard};
};

} // namespace settool_test
