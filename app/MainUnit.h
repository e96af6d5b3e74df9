#pragma once
// The program's one window. Its behaviour lives in event handlers named after
// their control and event; each group of handlers is defined in the folder of
// the subsystem it belongs to (link/, keys/, companions/, app/).
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "companions/CompanionList.h"
#include "link/AnswerMix.h"
#include "link/Frames.h"
#include "platform/Application.h"
#include "platform/Services.h"

class TMainForm final : public platform::MainWindow {
public:
    static constexpr int kCells = 50;
    static constexpr int kFirstPort = 1;
    static constexpr int kLastPort = 24;

    explicit TMainForm(platform::Services& services);
    ~TMainForm() override;

    bool ShowOnStart() const override { return showOnStart_; }
    platform::ui::Form& Window() override { return *form_; }

    // --- receiver link (link/) ---
    void TimerStartTimer();
    void Button5Click(); // ReConnect
    void ScanForReceiver();
    bool FormCloseQuery();
    void FormClose();
    void Comm1ReceiveData(const std::uint8_t* buffer, std::uint16_t length);
    void Comm1PortLost();

    // --- key events (keys/) ---
    void HandleKeyEvent(std::uint16_t handset, char keyCode);

    // --- companions (companions/) ---
    bool StartupInit();
    void OnAppMessage(platform::MessageId message, std::uint32_t wParam, std::int32_t lParam);

    // --- setting commands and hidden pages (app/) ---
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void Button6Click();
    void CheckBox1Click();
    void ButtonTestClick();
    void ListSerialPorts();

    // State that the tests and the hidden pages look at.
    bool AwaitingReply = false;
    bool Connected = false;
    std::string ExeDir;
    const CompanionList& Companions() const { return companions_; }
    bool Scanning() const { return scanDepth_ > 0; }

private:
    // Layout (app/MainLayout.cpp).
    void CreateControls();
    void WireEvents();

    // Receive dispatch rows (link/, keys/, app/).
    void InfoReply(const wire::ChunkReader& chunk);
    void Challenge(const wire::ChunkReader& chunk);
    void AuthAccepted(const wire::ChunkReader& chunk);
    void HostBankAck(const wire::ChunkReader& chunk);
    void HostChannelAck(const wire::ChunkReader& chunk);
    void HandsetChannelAck(const wire::ChunkReader& chunk);
    void HandsetBankIdAck(const wire::ChunkReader& chunk);
    void KeyRecordBatch(const wire::ChunkReader& chunk);
    friend struct ReceiveDispatchTable;

    // Helpers.
    void Send(std::span<const std::uint8_t> frame);
    void ReleaseReceiver();
    void ShowConnected();
    void ShowDisconnected(const std::string& label);
    void BroadcastReceiverConnected();
    void ForwardKeyEvent(std::uint16_t handset, char keyCode);
    void LaunchVaskolin();
    void PortStep();
    std::int32_t ReadInteger(const platform::ui::Edit& edit) const;
    void ResetGrid();
    void ToggleHiddenPage(int index);

    platform::Services& s_;
    std::unique_ptr<platform::ui::Form> form_;
    bool showOnStart_ = true;
    int scanDepth_ = 0;
    bool closeRequested_ = false;
    bool closing_ = false;
    platform::MessageId linkMessage_ = 0;
    CompanionList companions_;
    wire::AnswerMix answerMix_ = wire::kDefaultAnswerMix;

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
        std::array<platform::ui::Shape*, kCells + 1> CellShape{};  // [n] = Shape(n+1)
        std::array<platform::ui::Label*, kCells + 1> CellLabel{};  // [n] = Label(n+11)
        platform::ui::Timer* TimerStart = nullptr;
    };
    const Controls& Ui() const { return ui_; }

private:
    Controls ui_;
};
