#pragma once
// The window toolkit on Qt Widgets. Each control is a Qt widget whose object
// name is the control's name; handlers run inside the error guard.
#include "platform/common/ErrorGuard.h"
#include "platform/common/FormRegistry.h"
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Toolkit.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace platform::qt {

class QtForm;
class QtToolkit;

// The local face closest to the designed one, at the same pixel height;
// the dialog face's substitute is narrowed to this percentage of its width.
inline constexpr int kDialogFaceStretch = 96;
QFont MapFont(const ui::Font& font);

// The design's colours for every palette role and state; a form's controls
// take them whatever the desktop's theme.
QPalette DesignPalette(ui::Color window);

// Draws `widget` and every widget inside it with the one style that takes
// all its colours from the palette.
void UseFormStyle(QWidget* widget);

// settool's own icon, for the window and the notification area.
QIcon ProgramIcon();

// The notification icon's picture: the program's icon with the lamp's dot in
// its lower right corner, green for a connected receiver and red for none.
QIcon TrayIcon(bool connected);

// The first control after `start` in the tab order that lies inside
// `within` and can take the keyboard focus, or null.
QWidget* FirstTabStop(QWidget* within, QWidget* start);

class QtToolkit final : public ui::Toolkit {
public:
    explicit QtToolkit(ErrorGuard& guard);
    ~QtToolkit() override;

    std::unique_ptr<ui::Form> CreateForm(const ui::ControlStyle& style) override;

    // The first form still alive (the main window), or null.
    QtForm* MainForm() const;
    QWidget* MainWidget() const;
    ErrorGuard& Guard() const { return guard_; }

private:
    friend class QtForm;
    void Unregister(QtForm* form);

    ErrorGuard& guard_;
    std::vector<QtForm*> forms_;
};

class FormWidget;
class EdgeLayout;

class QtForm final : public ui::Form {
public:
    QtForm(QtToolkit& toolkit, const ui::ControlStyle& style);
    ~QtForm() override;

    ui::Panel& AddPanel(const ui::ControlStyle& style) override;
    ui::Label& AddLabel(const ui::ControlStyle& style) override;
    ui::Edit& AddEdit(const ui::ControlStyle& style) override;
    ui::Memo& AddMemo(const ui::ControlStyle& style) override;
    ui::Button& AddButton(const ui::ControlStyle& style) override;
    ui::CheckBox& AddCheckBox(const ui::ControlStyle& style) override;
    ui::Shape& AddShape(const ui::ControlStyle& style) override;
    ui::PageControl& AddPageControl(const ui::ControlStyle& style) override;
    void AddTabSheet(const std::string& pageControl, const ui::ControlStyle& style) override;
    ui::RepeatingTimer& AddTimer(const std::string& name, unsigned intervalMs) override;

    void SetSize(int width, int height) override;
    int Width() const override;
    int Height() const override;

    void Show() override;
    bool IsVisibleToUser() const override;
    void Close() override;

    void AddShortcut(const std::string& keys, std::function<void()> action) override;
    bool InstallTrayToggle(const std::string& tooltip, std::function<void()> reconnect) override;
    void SetTrayState(bool connected, const std::string& tooltip) override;

    // The classic frame: 4-pixel borders and a 26-pixel caption.
    static constexpr int kFrameWidth = 8;
    static constexpr int kFrameHeight = 34;

    QWidget* Widget() const;

private:
    friend class FormWidget;
    bool QueryClose();
    void SetUnmapped(bool unmapped) { unmapped_ = unmapped; }
    QWidget* ParentFor(const ui::ControlStyle& style) const;
    // Places a new control: absolute, or stacked at its parent's edge.
    void Place(QWidget* widget, const ui::ControlStyle& style, const bool* visibleFlag);
    template <class T> T& Keep(std::unique_ptr<T> control);
    template <class T, class... Args> T& AddControl(forms::Kind kind, const ui::ControlStyle& style, Args&&... args);
    void ToggleFromTray();
    void UpdateTrayMenu();
    // Fits the window into its screen's available area (platform/common/WindowFit.h).
    void KeepOnScreen();
    class QtPageControl* PageControlForKeys() const;

    QtToolkit& toolkit_;
    FormWidget* widget_;
    bool unmapped_ = false;
    // A container's widget; a control's widget and the control.
    struct Named {
        QWidget* widget = nullptr;
        ui::Control* control = nullptr;
    };
    forms::FormRegistry<Named> registry_;
    bool pageKeys_ = false; // the window's Ctrl+Tab shortcuts are made
    std::map<QWidget*, std::unique_ptr<EdgeLayout>> edgeLayouts_;
    std::vector<std::unique_ptr<ui::Control>> controls_; // in the order added
    std::vector<std::unique_ptr<ui::RepeatingTimer>> timers_;
    std::unique_ptr<class MapWatcher> mapWatcher_;
    QSystemTrayIcon* tray_ = nullptr; // a child of the window
    QMenu* trayMenu_ = nullptr;
    QAction* trayShowHide_ = nullptr;
    std::function<void()> trayReconnect_;
    bool trayConnected_ = false;
    std::string trayTip_;
};

} // namespace platform::qt
