#pragma once
// The program's one window. It lays out the controls and binds them to the
// logic: the receiver link, key routing and the companion channel report
// through the view interfaces below, and control events become calls.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "companions/CompanionChannel.h"
#include "keys/KeyPress.h"
#include "link/ReceiverLink.h"
#include "platform/Application.h"
#include "platform/Services.h"

class TMainForm final : public platform::MainWindow,
                        private settool::link::LinkView,
                        private settool::link::LinkClient {
public:
    static constexpr int kCells = keys::kCells;
    // The lamp's name for a screen reader: the state its colour shows.
    static constexpr const char* kLampDisconnected = "Receiver disconnected";
    static constexpr const char* kLampConnected = "Receiver connected";
    // The event log keeps its newest lines only: 100,000 log lines hold some
    // 20 MiB in the Qt build (a million took about 200 MiB).
    static constexpr std::size_t kLogMaxLines = 100'000;

    explicit TMainForm(platform::Services& services);
    ~TMainForm() override;

    bool ShowOnStart() const override { return showOnStart_; }
    platform::ui::Form& Window() override { return *form_; }

    // --- control events ---
    void TimerStartTimer();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void Button5Click(); // ReConnect
    void Button6Click();
    void CheckBox1Click();
    void ButtonTestClick();
    bool FormCloseQuery();

    bool StartupInit();
    void ListSerialPorts();

    // The logic behind the window, for the hidden pages and for tests.
    std::string ExeDir;
    settool::link::ReceiverLink& Link() { return *link_; }
    const settool::link::ReceiverLink& Link() const { return *link_; }
    companions::CompanionChannel& Channel() { return *channel_; }
    const companions::CompanionList& Companions() const { return channel_->Companions(); }

private:
    // Layout (app/MainLayout.cpp).
    void CreateControls();
    void WireEvents();

    // settool::link::LinkView
    void ShowConnection(const std::string& text) override;
    void ShowLamp(bool connected) override;
    void ShowHostChannel(std::uint8_t channel) override;
    void ShowHostBank(std::uint16_t bank) override;
    void ShowStatus(const std::string& text) override;
    void ReceiverNotFound(const std::string& why, const std::string& inFull) override;
    // The status line's own text while it shows why no receiver was found.
    void PutBackStatus();
    // The notification icon's picture and tooltip, after the lamp.
    void ShowTrayState(bool connected);
    // settool::link::LinkClient
    void PortStepStarting() override;
    void ReceiverConnected() override;
    void KeyRecordsArrived(const settool::link::KeyRecords& records) override;
    void ReadyToClose() override;

    void ShowKeyPress(const keys::KeyPress& press);
    std::int32_t ReadInteger(const platform::ui::Edit& edit) const;
    void ResetGrid();
    void ToggleHiddenPage(int index);

    platform::Services& s_;
    std::unique_ptr<platform::ui::Form> form_;
    std::unique_ptr<companions::CompanionChannel> channel_;
    std::unique_ptr<settool::link::ReceiverLink> link_;
    bool showOnStart_ = true;
    std::optional<std::string> statusUnderReason_;

public:
    // Controls, by their names in the layout.
    struct Controls {
        platform::ui::Panel* Panel1 = nullptr;
        platform::ui::Shape* Shape1 = nullptr;
        platform::ui::Label* Label1 = nullptr;
        platform::ui::Label* Label2 = nullptr;
        platform::ui::Label* Label7 = nullptr;
        platform::ui::Button* Button1 = nullptr;
        platform::ui::Button* Button2 = nullptr;
        platform::ui::Button* Button3 = nullptr;
        platform::ui::Button* Button4 = nullptr;
        platform::ui::Button* Button5 = nullptr;
        platform::ui::Button* Button6 = nullptr;
        platform::ui::Button* ButtonTest = nullptr;
        platform::ui::CheckBox* CheckBox1 = nullptr;
        std::array<platform::ui::Edit*, 12> Edit{}; // Edit[1] .. Edit[11]
        platform::ui::Memo* Memo1 = nullptr;
        platform::ui::Memo* Memo2 = nullptr;
        platform::ui::PageControl* PageControl1 = nullptr;
        std::array<platform::ui::Shape*, kCells + 1> CellShape{}; // [n] = Shape(n+1)
        std::array<platform::ui::Label*, kCells + 1> CellLabel{}; // [n] = Label(n+11)
        platform::ui::RepeatingTimer* TimerStart = nullptr;
    };
    const Controls& Ui() const { return ui_; }

private:
    Controls ui_;
};
