#pragma once
// Modal Qt message boxes captioned with the application title.
#include <functional>
#include <string>

#include "platform/Dialogs.h"

class QWidget;

namespace platform::qt {

class QtDialogs final : public Dialogs {
public:
    explicit QtDialogs(std::string title) : title_(std::move(title)) {}

    // Which window owns the message boxes (the main window once it exists).
    void SetOwner(std::function<QWidget*()> owner) { owner_ = std::move(owner); }
    const std::string& Title() const { return title_; }

    void MessageBox(const std::string& text, BoxIcon icon) override;
    void ShowMessage(const std::string& text) override;
    void ErrorBox(const std::string& text) override;

private:
    void Show(QWidget* parent, BoxIcon icon, const std::string& text);

    std::string title_;
    std::function<QWidget*()> owner_;
};

} // namespace platform::qt
