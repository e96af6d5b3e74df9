#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv)
{
    // Widget tests never need a display; set before QApplication reads it.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A box that waited for a person would hang the run: record them all,
    // in a file of our own (the recorder takes nothing else).
    char boxes[] = "/tmp/qt-tests-boxes-XXXXXX";
    const int fd = mkstemp(boxes);
    if (fd < 0)
        return 2;
    close(fd);
    setenv("SETTOOL_DIALOG_RECORD", boxes, 1);
    unsetenv("SETTOOL_STATE_FILE");
    unsetenv("SETTOOL_TEST_CONTROL");
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    unlink(boxes);
    return result;
}
