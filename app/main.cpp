/*
 * Hands the platform a function that builds the main window from its services.
 */
#include "app/MainUnit.h"
#include "platform/Application.h"

int main(int argc, char** argv)
{
    return platform::RunApplication(argc, argv,
                                    [](platform::Services& services) { return std::make_unique<TMainForm>(services); });
}
