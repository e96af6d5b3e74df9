#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    // Widget tests never need a display; set before QApplication reads it.
    // A test run may give the offscreen platform a screen of its own
    // ("offscreen:configfile=...").
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform || std::strncmp(platform, "offscreen", 9) != 0)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The probe's variables of the shell that runs the tests mean nothing here.
    for (const char* name : {"SETTOOL_STATE_FILE", "SETTOOL_TEST_CONTROL", "SETTOOL_DIALOG_RECORD"})
        unsetenv(name);
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
