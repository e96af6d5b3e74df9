#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    // Widget tests never need a display; set before QApplication reads it.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A box that waited for a person would hang the run: record them all.
    setenv("SETTOOL_DIALOG_RECORD", "/dev/null", 0);
    unsetenv("SETTOOL_STATE_FILE");
    unsetenv("SETTOOL_TEST_CONTROL");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
