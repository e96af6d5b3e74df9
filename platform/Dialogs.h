#pragma once
// Modal boxes shown to the operator. All are captioned with the application
// title, which the implementation is given when it is built.
#include <string>

namespace platform {

enum class BoxIcon { None, Error };

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // A modal message box owned by the main window ("Receiver not found").
    // Its own modal loop keeps delivering received chunks.
    virtual void MessageBox(const std::string& text, BoxIcon icon) = 0;
    // The plain dialog: one OK button, no icon, centred on the screen.
    virtual void ShowMessage(const std::string& text) = 0;
    // The standard error box: error icon, one OK button. The text is shown
    // as given; the caller has already applied the full-stop rule.
    virtual void ErrorBox(const std::string& text) = 0;
};

} // namespace platform
