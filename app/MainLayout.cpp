// The main window's controls: names, places, sizes, captions and colours.
#include "app/MainUnit.h"

using namespace platform::ui;

namespace {

// The numbers do not follow the tab order. Each constant names a sheet and is also the parent
// given to the controls on it, so the two must stay equal.
constexpr const char* kSheetHsSetting = "TabSheet3";
constexpr const char* kSheetHostSetting = "TabSheet2";
constexpr const char* kSheetHandsetStatus = "TabSheet1";
constexpr const char* kSheetTest = "TabSheet4";
constexpr const char* kSheetLabTest = "TabSheet5";

// Starts a style that the helpers below take by value and return changed, so calls nest from the
// inside out. An empty parent is used for controls that sit on the window itself.
ControlStyle At(const std::string& name, const std::string& parent, int left, int top, int width = 0, int height = 0)
{
    ControlStyle s;
    s.name = name;
    s.parent = parent;
    s.left = left;
    s.top = top;
    s.width = width;
    s.height = height;
    return s;
}

ControlStyle Text(ControlStyle s, const std::string& text)
{
    s.text = text;
    return s;
}

ControlStyle Heading(ControlStyle s, const std::string& text)
{
    s.text = text;
    s.font.bold = true;
    s.font.color = colors::Blue;
    s.font.pixelHeight = 13;
    return s;
}

// The read-only number displays: flat, silver, out of the tab order.
ControlStyle Display(ControlStyle s, const std::string& text, Color textColor)
{
    s.text = text;
    s.readOnly = true;
    s.background = colors::Silver;
    s.font.color = textColor;
    s.border = Border::None;
    s.tabStop = false;
    return s;
}

// Hidden at creation only: the constructor shows the bank controls again, and ToggleHiddenPage
// shows the two hidden tabs.
ControlStyle Hidden(ControlStyle s)
{
    s.visible = false;
    return s;
}

// What a screen reader calls a field: the caption of the label beside it.
ControlStyle Named(ControlStyle s, const std::string& accessibleName)
{
    s.accessibleName = accessibleName;
    return s;
}

} // namespace

// Creates the form first, since every other control is added through it, and keeps plain pointers
// in ui_ to those used later. The constructor calls this before WireEvents and before the link
// exists, because both work on these controls.
void TMainForm::CreateControls()
{
    ControlStyle window;
    window.name = "MainForm";
    window.text = "RF Host/Handset Setting";
    window.left = 235;
    window.top = 121;
    window.width = 335;
    window.height = 448;
    window.background = colors::BtnFace;
    form_ = s_.toolkit.CreateForm(window);
    auto& f = *form_;

    ControlStyle panel = Text(At("Panel1", "", 0, 0, 0, 19), "Host Information");
    panel.align = Align::Top;
    panel.background = colors::Gray;
    panel.font.color = colors::White;
    panel.border = Border::None;
    ui_.Panel1 = &f.AddPanel(panel);

    // Colour and accessible name start out as disconnected; ShowLamp later changes them together,
    // so they must agree here too.
    ControlStyle lamp = At("Shape1", "", 21, 24, 25, 25);
    lamp.shape = ShapeKind::Circle;
    lamp.background = colors::Red;
    lamp.penColor = colors::Silver;
    lamp.penWidth = 2;
    lamp.accessibleName = kLampDisconnected;
    ui_.Shape1 = &f.AddShape(lamp);

    ControlStyle label1 = Text(At("Label1", "", 56, 26, 153, 25), "Disconnect");
    label1.font.pixelHeight = 16;
    label1.announced = true;
    ui_.Label1 = &f.AddLabel(label1);

    ui_.Button5 = &f.AddButton(Text(At("Button5", "", 242, 24, 66, 25), "ReConnect"));
    f.AddLabel(Text(At("Label3", "", 22, 64), "CHANNEL"));
    // The index in ui_.Edit is the number in the control's name, so slot 0 stays null.
    ui_.Edit[7] = &f.AddEdit(Named(Display(At("Edit7", "", 80, 60, 41, 19), "0", colors::White), "CHANNEL"));
    f.AddLabel(Text(At("Label4", "", 150, 64), "BANK Number"));
    ui_.Edit[8] = &f.AddEdit(Named(Display(At("Edit8", "", 225, 60, 41, 19), "0", colors::White), "BANK Number"));

    // The status line is added before the pages so that it sits lowest.
    ControlStyle status = Text(At("Label2", "", 0, 0, 0, 25), "  Status");
    status.align = Align::Bottom;
    status.font.color = colors::Blue;
    status.font.pixelHeight = 13;
    status.announced = true;
    ui_.Label2 = &f.AddLabel(status);

    ControlStyle pages = At("PageControl1", "", 0, 108, 327, 281);
    pages.align = Align::Bottom;
    ui_.PageControl1 = &f.AddPageControl(pages);
    // The order of these calls fixes the page indexes: HS Setting is 0, Test is 3 and Lab Test is
    // 4. kTestPage and kLabTestPage repeat the last two, and ToggleHiddenPage falls back to 0, so
    // moving a page means changing them as well.
    f.AddTabSheet("PageControl1", Text(At(kSheetHsSetting, "PageControl1", 0, 0), "HS Setting"));
    f.AddTabSheet("PageControl1", Text(At(kSheetHostSetting, "PageControl1", 0, 0), "Host Setting"));
    f.AddTabSheet("PageControl1", Text(At(kSheetHandsetStatus, "PageControl1", 0, 0), "Handset Status"));
    f.AddTabSheet("PageControl1", Hidden(Text(At(kSheetTest, "PageControl1", 0, 0), "Test")));
    f.AddTabSheet("PageControl1", Hidden(Text(At(kSheetLabTest, "PageControl1", 0, 0), "Lab Test")));

    // HS Setting.
    f.AddLabel(Heading(At("Label9", kSheetHsSetting, 8, 0), "1. First Step"));
    ControlStyle hint = At("Memo1", kSheetHsSetting, 20, 18, 273, 55);
    hint.text = "    It will be able to reset a handset to an unprogrammed \n"
                "mode by click the button [5-E] 3 times when the battery is \n"
                "being put in.";
    hint.readOnly = true;
    hint.background = colors::Silver;
    hint.border = Border::None;
    hint.tabStop = false;
    hint.accessibleName = "1. First Step";
    ui_.Memo1 = &f.AddMemo(hint);
    f.AddLabel(Heading(At("Label10", kSheetHsSetting, 8, 88), "ID Setting"));
    ui_.Label7 = &f.AddLabel(Hidden(Text(At("Label7", kSheetHsSetting, 19, 110), "BANK")));
    ui_.Edit[4] = &f.AddEdit(Named(Hidden(Text(At("Edit4", kSheetHsSetting, 54, 104, 60, 21), "70")), "BANK"));
    f.AddLabel(Text(At("Label8", kSheetHsSetting, 11, 130), "        ID"));
    ui_.Edit[5] = &f.AddEdit(Named(Text(At("Edit5", kSheetHsSetting, 53, 127, 61, 21), "0"), "ID"));
    // The constructor replaces this caption once the bank field is shown.
    ui_.Button4 = &f.AddButton(Text(At("Button4", kSheetHsSetting, 119, 126, 114, 25), "Set HS ID"));
    f.AddLabel(Heading(At("Label11", kSheetHsSetting, 8, 160), "Channel Setting"));
    // No label stands beside the channel entries: the heading above, or the
    // button beside, says what they hold.
    ui_.Edit[3] = &f.AddEdit(Named(Text(At("Edit3", kSheetHsSetting, 54, 183, 59, 21), "1"), "Channel Setting"));
    // Button4Click reads Edit3 as well: it is the channel the host ends on after programming a
    // handset.
    ui_.Button3 = &f.AddButton(Text(At("Button3", kSheetHsSetting, 119, 182, 114, 25), "Set HS Channel"));

    // Host Setting.
    ui_.Edit[1] = &f.AddEdit(Named(Text(At("Edit1", kSheetHostSetting, 38, 56, 49, 21), "1"), "Host Channel"));
    ui_.Button1 = &f.AddButton(Text(At("Button1", kSheetHostSetting, 102, 55, 97, 25), "Set Host Channel"));
    ui_.Edit[2] = &f.AddEdit(Named(Hidden(Text(At("Edit2", kSheetHostSetting, 38, 96, 49, 21), "70")), "Host Bank"));
    ui_.Button2 = &f.AddButton(Hidden(Text(At("Button2", kSheetHostSetting, 103, 94, 97, 25), "Set Host Bank")));

    // Handset Status.
    f.AddLabel(Text(At("Label5", kSheetHandsetStatus, 72, 46), "Bank Number"));
    ui_.Edit[9] =
        &f.AddEdit(Named(Display(At("Edit9", kSheetHandsetStatus, 146, 43, 41, 19), "", colors::Blue), "Bank Number"));
    f.AddLabel(Text(At("Label6", kSheetHandsetStatus, 102, 70), "Card ID"));
    ui_.Edit[10] =
        &f.AddEdit(Named(Display(At("Edit10", kSheetHandsetStatus, 146, 68, 41, 19), "", colors::Blue), "Card ID"));
    // Filled only for presses routed to ShowKeyPress, while the two fields above are set for every
    // chunk of records.
    ControlStyle key = Display(At("Edit6", kSheetHandsetStatus, 88, 118, 121, 19), "", colors::Blue);
    key.border = Border::FlatSingle;
    key.font.pixelHeight = 32;
    key.accessibleName = "Key";
    ui_.Edit[6] = &f.AddEdit(key);

    // Test: the event log and the port listing button.
    ControlStyle log = At("Memo2", kSheetTest, 0, 0);
    log.align = Align::Client;
    log.accessibleName = "Key press log";
    // A log that grows without end would let a device that streams key
    // records take all the memory there is; the newest lines are what anyone
    // reads.
    log.maxLines = kLogMaxLines;
    ui_.Memo2 = &f.AddMemo(log);
    ui_.ButtonTest = &f.AddButton(Hidden(Text(At("ButtonTest", kSheetTest, 8, 224, 75, 25), "test")));

    // Lab Test: the 50-cell grid.
    ui_.CheckBox1 = &f.AddCheckBox(Text(At("CheckBox1", kSheetLabTest, 8, 8, 145, 17), "Enable Lab Test Mode"));
    f.AddLabel(Text(At("Label62", kSheetLabTest, 176, 8), "BaudRate"));
    ControlStyle baud = Named(Text(At("Edit11", kSheetLabTest, 229, 5, 52, 21), "115200"), "BaudRate");
    baud.readOnly = true;
    ui_.Edit[11] = &f.AddEdit(baud);
    ui_.Button6 = &f.AddButton(Text(At("Button6", kSheetLabTest, 520, 8, 105, 25), "Reset"));

    // The columns are not quite evenly spaced (193, not 192), so they are listed rather than
    // computed. Each label top is 7 below its cell top.
    static constexpr int kCellLeft[10] = {0, 64, 128, 193, 256, 320, 384, 448, 512, 576};
    static constexpr int kCellTop[5] = {56, 95, 136, 176, 216};
    static constexpr int kLabelTop[5] = {63, 102, 143, 183, 223};
    // Counts from 1 because ShowKeyPress uses the handset number directly as the index into both
    // arrays.
    for (int n = 1; n <= kCells; ++n) {
        // Ten cells to a row: 10 gives column 9 of row 0, and 11 gives column 0 of row 1. The
        // tables above hold 50 places, so a larger kCells needs longer ones.
        const int c = (n - 1) % 10;
        const int r = (n - 1) / 10;
        // Shape1 is the lamp, so the cells start at Shape2.
        ControlStyle cell = At("Shape" + std::to_string(n + 1), kSheetLabTest, kCellLeft[c], kCellTop[r], 57, 33);
        cell.shape = ShapeKind::Ellipse;
        cell.background = colors::InfoBk;
        ui_.CellShape[static_cast<std::size_t>(n)] = &f.AddShape(cell);

        // Label1 to Label11 are taken, so the counts run from Label12 to Label61. Cell 12, in
        // column 1 of row 1, becomes Label23 at left 60 and top 102, reading "12/0".
        ControlStyle count =
            Text(At("Label" + std::to_string(n + 11), kSheetLabTest, 64 * c - (r == 0 ? 6 : 4), kLabelTop[r], 64, 24),
                 std::to_string(n) + "/0");
        count.centered = true;
        // The label lies across its ellipse, and its own background would cover the colour that
        // marks a press.
        count.transparent = true;
        count.font.family = "Arial";
        count.font.pixelHeight = 16;
        count.font.color = colors::Blue;
        ui_.CellLabel[static_cast<std::size_t>(n)] = &f.AddLabel(count);
    }

    // The constructor enables this last, when the link exists. TimerStartTimer turns it off before
    // connecting, so a repeating timer starts only one connection attempt.
    ui_.TimerStart = &f.AddTimer("TimerStart", 500);
}
