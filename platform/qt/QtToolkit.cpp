#include "platform/qt/QtToolkit.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QHash>
#include <QIcon>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolTip>
#include <QWheelEvent>

#include <xcb/xcb.h>

#include <algorithm>
#include <stdexcept>

#include "platform/Errors.h"
#include "platform/common/EdgeStack.h"
#include "platform/common/ErrorGuard.h"
#include "platform/common/TabSteps.h"
#include "platform/common/WindowFit.h"
#include "platform/qt/QtControls.h"
#include "platform/qt/QtDialogs.h"

// The resource's initialiser lives in the global namespace.
static void InitIconResource() { Q_INIT_RESOURCE(settool); }

namespace platform::qt {

using namespace platform::ui;

QColor ToQColor(Color c) { return QColor(c.r, c.g, c.b); }
Color FromQColor(const QColor& c)
{
    return Color{static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
                 static_cast<std::uint8_t>(c.blue())};
}

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The first of the candidates installed here, else "". The database lists
// some faces with their foundry ("Nimbus Sans [urw]"). Looked up in the list
// rather than by matching a font, which would load a face no control uses.
QString FirstInstalled(std::initializer_list<const char*> candidates)
{
    const QStringList installed = QFontDatabase::families();
    for (const char* c : candidates) {
        const QString name = QString::fromUtf8(c);
        for (const QString& family : installed)
            if (family.compare(name, Qt::CaseInsensitive) == 0 || family.startsWith(name + " [", Qt::CaseInsensitive))
                return name;
    }
    return {};
}

void ApplyTextColor(QWidget* w, Color color, std::optional<Color> background, bool fillBackground)
{
    QPalette p = w->palette();
    const QColor fg = ToQColor(color);
    // A disabled control keeps the window's grey text.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::WindowText, fg);
        p.setColor(group, QPalette::Text, fg);
        p.setColor(group, QPalette::ButtonText, fg);
    }
    if (background) {
        const QColor bg = ToQColor(*background);
        p.setColor(QPalette::Window, bg);
        p.setColor(QPalette::Base, bg);
        p.setColor(QPalette::Button, bg);
    }
    w->setPalette(p);
    w->setAutoFillBackground(background.has_value() && fillBackground);
}

} // namespace

QPalette DesignPalette(Color window)
{
    // Every role a control of the form draws with, in every state: a text
    // and the ground it sits on then never come from different sources, and
    // a dark or high-contrast desktop theme leaves the window as designed
    // instead of putting the theme's light text on the design's light grey.
    const QColor face = ToQColor(window);
    const QColor black(0, 0, 0), white(255, 255, 255), grayText(109, 109, 109);
    QPalette p;
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        const QColor text = disabled ? grayText : black;
        p.setColor(group, QPalette::Window, face);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, disabled ? face : white);
        p.setColor(group, QPalette::AlternateBase, QColor(247, 247, 247));
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::PlaceholderText, grayText);
        p.setColor(group, QPalette::Button, face);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::BrightText, white);
        // The classic three-dimensional edges.
        p.setColor(group, QPalette::Light, white);
        p.setColor(group, QPalette::Midlight, QColor(227, 227, 227));
        p.setColor(group, QPalette::Mid, QColor(160, 160, 160));
        p.setColor(group, QPalette::Dark, QColor(160, 160, 160));
        p.setColor(group, QPalette::Shadow, QColor(105, 105, 105));
        p.setColor(group, QPalette::Highlight, disabled ? QColor(191, 205, 219) : QColor(0, 120, 215));
        p.setColor(group, QPalette::HighlightedText, white);
        p.setColor(group, QPalette::ToolTipBase, ToQColor(colors::InfoBk));
        p.setColor(group, QPalette::ToolTipText, black);
        p.setColor(group, QPalette::Link, QColor(0, 0, 255));
        p.setColor(group, QPalette::LinkVisited, QColor(128, 0, 128));
    }
    return p;
}

namespace {

// Controls without a tab stop are still reachable by the mouse.
void ApplyTabStop(QWidget* w, bool tabStop)
{
    if (!tabStop)
        w->setFocusPolicy(Qt::ClickFocus);
}

} // namespace

QIcon ProgramIcon()
{
    static const QIcon icon = [] {
        InitIconResource();
        // Sizes a desktop shows, no larger: every size goes into one X11
        // property, and with the 256-pixel original that property is more
        // than a plain X request may carry, so Qt leaves the window without.
        const QImage original(QStringLiteral(":/settool/settool.png"));
        QIcon sized;
        for (int side : {16, 22, 24, 32, 48, 64, 128})
            sized.addPixmap(QPixmap::fromImage(
                original.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        return sized;
    }();
    return icon;
}

QIcon TrayIcon(bool connected)
{
    static const auto draw = [](bool on) {
        const QIcon program = ProgramIcon();
        QIcon marked;
        for (int side : {16, 22, 24, 32, 48, 64}) {
            QPixmap pixmap = program.pixmap(side, side);
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            // A dot of some two fifths of the side, ringed in white so that it
            // stands out on a dark panel and on the icon's own dark case.
            const qreal diameter = side * 0.42;
            const QRectF dot(side - diameter - 0.5, side - diameter - 0.5, diameter, diameter);
            painter.setPen(QPen(Qt::white, std::max(1.0, side / 16.0)));
            painter.setBrush(ToQColor(on ? colors::Green : colors::Red));
            painter.drawEllipse(dot);
            painter.end();
            marked.addPixmap(pixmap);
        }
        return marked;
    };
    static const QIcon connectedIcon = draw(true);
    static const QIcon notConnectedIcon = draw(false);
    return connected ? connectedIcon : notConnectedIcon;
}

void UseFormStyle(QWidget* widget)
{
    // Some styles draw buttons and frames in colours of their own and take
    // only the text from the palette (Adwaita's high-contrast ones: black
    // captions on black buttons). Fusion draws everything from the palette,
    // so the form's controls, their inner parts included, are drawn by it.
    static QStyle* const style = [] {
        QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"));
        if (fusion)
            fusion->setParent(QCoreApplication::instance());
        return fusion;
    }();
    if (!style)
        return;
    widget->setStyle(style);
    for (QWidget* child : widget->findChildren<QWidget*>())
        child->setStyle(style);
}

QWidget* FirstTabStop(QWidget* within, QWidget* start)
{
    // The focus chain is the tab order: the order the controls were made.
    QWidget* window = within->window();
    QWidget* w = start;
    do {
        w = w->nextInFocusChain();
        if (within->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(window))
            return w;
    } while (w != start);
    return nullptr;
}

QFont MapFont(const Font& font)
{
    QString family = Q(font.family);
    const QString lower = family.toLower();
    // Every control asks, and each answer costs a font match: the window's
    // construction (and with it the start timer) would wait for ~150 of them.
    static QHash<QString, QString> mappedFamilies;
    const bool dialogFace = lower == "ms sans serif" || lower == "ms shell dlg" || lower == "tahoma" || lower.isEmpty();
    auto known = mappedFamilies.constFind(lower);
    if (known == mappedFamilies.constEnd()) {
        QString mapped;
        if (lower == "arial" || lower == "helvetica" || dialogFace)
            mapped = FirstInstalled({"Liberation Sans", "Arimo", "Nimbus Sans", "DejaVu Sans"});
        else if (FirstInstalled({font.family.c_str()}).isEmpty())
            mapped = FirstInstalled({"DejaVu Sans", "Liberation Sans", "Nimbus Sans"});
        known = mappedFamilies.insert(lower, mapped.isEmpty() ? family : mapped);
    }
    QFont f(*known);
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(std::max(1, font.pixelHeight));
    f.setBold(font.bold);
    // The dialog face is narrower than Arial and its metric twins at the same
    // height: at 11 px "a".."z" "A".."Z" runs 323 px in Wine's replica of it,
    // 333 px in Liberation Sans. Text laid out for it (the hint memo's lines
    // fill their box to a few pixels) wraps or is cut in the wider face, so
    // the substitute is drawn narrowed to match, a little on the safe side.
    if (dialogFace)
        f.setStretch(kDialogFaceStretch);
    return f;
}

// ---------------------------------------------------------------- layout

EdgeLayout::EdgeLayout(QWidget* parent) : parent_(parent) { parent->installEventFilter(this); }

void EdgeLayout::Add(QWidget* child, Align align, int height, const bool* visible)
{
    entries_.push_back({child, align, height, visible});
    Relayout();
}

void EdgeLayout::Relayout()
{
    std::vector<edges::Entry> stack;
    stack.reserve(entries_.size());
    for (const Entry& e : entries_) {
        const bool shown = e.widget && *e.visible;
        const bool edge = e.align == Align::Top || e.align == Align::Bottom;
        const int h = !shown || !edge ? 0 : e.height > 0 ? e.height : e.widget->sizeHint().height();
        stack.push_back({e.align, shown, h});
    }
    for (const edges::Placement& p : edges::Stack(stack, parent_->width(), parent_->height()))
        entries_[p.index].widget->setGeometry(p.left, p.top, p.width, p.height);
}

bool EdgeLayout::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parent_ && event->type() == QEvent::Resize)
        Relayout();
    return false;
}

// ---------------------------------------------------------------- controls

namespace {

// A control whose role a screen reader should hear differently from its
// widget's: a label whose every change is to be spoken is a status bar named
// by its caption (before Qt 6.8 there is no announcement event; a status
// bar's new name is what readers present), and a lamp is a picture named by
// what it shows rather than an anonymous filler.
class RoleAccessible final : public QAccessibleWidget {
public:
    RoleAccessible(QWidget* w, QAccessible::Role role) : QAccessibleWidget(w, role) {}
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            if (const auto* label = qobject_cast<const QLabel*>(widget()))
                return label->text().trimmed();
        return QAccessibleWidget::text(t);
    }
};

constexpr const char* kRoleProperty = "settoolAccessibleRole";

QAccessibleInterface* RoleFactory(const QString&, QObject* object)
{
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget)
        return nullptr;
    const QVariant role = widget->property(kRoleProperty);
    return role.isValid() ? new RoleAccessible(widget, static_cast<QAccessible::Role>(role.toInt())) : nullptr;
}

// Must be called before the widget's interface is first asked for.
void SetAccessibleRole(QWidget* widget, QAccessible::Role role)
{
    static const bool installed = [] {
        QAccessible::installFactory(RoleFactory);
        return true;
    }();
    (void)installed;
    widget->setProperty(kRoleProperty, static_cast<int>(role));
}

class QtLabel final : public ui::ControlOn<ui::Label, ControlCore> {
public:
    QtLabel(QWidget* parent, const ControlStyle& s)
        : ControlOn(new QLabel(parent), s), label_(static_cast<QLabel*>(widget_)),
          autoSize_(s.width <= 0 || s.height <= 0), announced_(s.announced)
    {
        if (announced_)
            SetAccessibleRole(label_, QAccessible::StatusBar);
        label_->setTextFormat(Qt::PlainText);
        label_->setAlignment(s.centered ? (Qt::AlignHCenter | Qt::AlignTop) : (Qt::AlignLeft | Qt::AlignTop));
        label_->setMargin(0);
        label_->setFont(MapFont(s.font));
        ApplyTextColor(label_, s.font.color, s.background, !s.transparent);
        SetCaption(s.text);
    }
    void SetDescription(const std::string& text) override
    {
        label_->setToolTip(Q(text));
        label_->setAccessibleDescription(Q(text));
    }
    std::string Description() const override { return label_->accessibleDescription().toStdString(); }
    void SetCaption(const std::string& text) override
    {
        // Key presses rewrite the same texts again and again; an unchanged
        // text needs no relayout or repaint.
        const QString q = Q(text);
        if (q == label_->text())
            return;
        label_->setText(q);
        if (autoSize_)
            label_->adjustSize();
        if (announced_)
            Announce(q);
    }
    std::string Caption() const override { return label_->text().toStdString(); }

private:
    // Qt's label reports the change of its name by itself; from Qt 6.8 on
    // the new text is also handed to the screen reader to be spoken.
    void Announce(const QString& text)
    {
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
        QAccessibleAnnouncementEvent spoken(label_, text.trimmed());
        QAccessible::updateAccessibility(&spoken);
#else
        (void)text;
#endif
    }

    QLabel* label_;
    bool autoSize_;
    bool announced_;
};

class QtEdit final : public ui::ControlOn<ui::Edit, ControlCore> {
public:
    QtEdit(QWidget* parent, const ControlStyle& s, ErrorGuard& guard)
        : ControlOn(new QLineEdit(parent), s), edit_(static_cast<QLineEdit*>(widget_))
    {
        QObject::connect(edit_, &QLineEdit::returnPressed, edit_, [this, &guard] {
            guard.Run([this] {
                if (OnEnter)
                    OnEnter();
            });
        });
        edit_->setFont(MapFont(s.font));
        edit_->setReadOnly(s.readOnly);
        ApplyTabStop(edit_, s.tabStop);
        ApplyTextColor(edit_, s.font.color, s.background, true);
        if (s.border == Border::None) {
            edit_->setFrame(false);
        } else if (s.border == Border::FlatSingle) {
            // A one-pixel line instead of the sunken frame.
            const Color bg = s.background.value_or(colors::White);
            edit_->setStyleSheet(
                QString("QLineEdit { border: 1px solid black; padding: 0px; background-color: %1; color: %2; "
                        "selection-background-color: #0078d7; selection-color: white; }")
                    .arg(ToQColor(bg).name(), ToQColor(s.font.color).name()));
        }
        edit_->setText(Q(s.text));
        edit_->setCursorPosition(0);
        // Single-line fields grow to fit their font, as auto-sized edits do:
        // the large key display would otherwise clip its 32-pixel caption.
        const int frame = s.border == Border::None ? 0 : 2;
        edit_->setMinimumHeight(QFontMetrics(edit_->font()).height() + 2 * frame);
    }
    void SetText(const std::string& text) override
    {
        const QString q = Q(text);
        if (q == edit_->text())
            return;
        edit_->setText(q);
        edit_->setCursorPosition(0);
    }
    std::string Text() const override { return edit_->text().toStdString(); }
    void SelectAll() override { edit_->selectAll(); }

private:
    QLineEdit* edit_;
};

// Enter presses the focused button, as Space does. A plain push button
// answers Enter only inside a dialog.
class FormButton final : public QPushButton {
public:
    explicit FormButton(QWidget* parent) : QPushButton(parent) {}

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && !e->isAutoRepeat() &&
            (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            click();
            return;
        }
        QPushButton::keyPressEvent(e);
    }
};

class QtButton final : public ui::ControlOn<ui::Button, ControlCore> {
public:
    QtButton(QWidget* parent, const ControlStyle& s, ErrorGuard& guard)
        : ControlOn(new FormButton(parent), s), button_(static_cast<QPushButton*>(widget_))
    {
        button_->setFont(MapFont(s.font));
        button_->setText(Q(s.text));
        ApplyTabStop(button_, s.tabStop);
        QObject::connect(button_, &QPushButton::clicked, button_, [this, &guard] {
            guard.Run([this] {
                if (OnClick)
                    OnClick();
            });
        });
    }
    void SetCaption(const std::string& text) override { button_->setText(Q(text)); }
    std::string Caption() const override { return button_->text().toStdString(); }

private:
    QPushButton* button_;
};

class QtCheckBox final : public ui::ControlOn<ui::CheckBox, ControlCore> {
public:
    QtCheckBox(QWidget* parent, const ControlStyle& s, ErrorGuard& guard)
        : ControlOn(new QCheckBox(parent), s), box_(static_cast<QCheckBox*>(widget_))
    {
        box_->setFont(MapFont(s.font));
        box_->setText(Q(s.text));
        ApplyTextColor(box_, s.font.color, s.background, true);
        ApplyTabStop(box_, s.tabStop);
        // clicked, unlike toggled, comes only from the operator.
        QObject::connect(box_, &QCheckBox::clicked, box_, [this, &guard] {
            guard.Run([this] {
                if (OnClick)
                    OnClick();
            });
        });
    }
    bool Checked() const override { return box_->isChecked(); }
    void SetChecked(bool checked) override { box_->setChecked(checked); }

private:
    QCheckBox* box_;
};

class QtPanel final : public ui::ControlOn<ui::Panel, ControlCore> {
public:
    QtPanel(QWidget* parent, const ControlStyle& s)
        : ControlOn(new QLabel(parent), s), label_(static_cast<QLabel*>(widget_))
    {
        label_->setTextFormat(Qt::PlainText);
        label_->setAlignment(Qt::AlignCenter);
        label_->setFrameShape(QFrame::NoFrame);
        label_->setFont(MapFont(s.font));
        ApplyTextColor(label_, s.font.color, s.background, true);
        label_->setText(Q(s.text));
    }
    void SetCaption(const std::string& text) override { label_->setText(Q(text)); }

private:
    QLabel* label_;
};

class QtShape final : public ui::ControlOn<ui::Shape, ControlCore> {
public:
    QtShape(QWidget* parent, const ControlStyle& s)
        : ControlOn(new ShapeWidget(parent, s), s), shape_(static_cast<ShapeWidget*>(widget_))
    {
        if (!s.accessibleName.empty())
            SetAccessibleRole(shape_, QAccessible::Graphic);
    }
    void SetBrushColor(Color c) override { shape_->SetBrush(c); }
    Color BrushColor() const override { return shape_->Brush(); }
    void SetAccessibleName(const std::string& n) override
    {
        // Every set tells a screen reader the name changed; only a change should.
        const QString q = Q(n);
        if (q != shape_->accessibleName())
            shape_->setAccessibleName(q);
    }
    std::string AccessibleName() const override { return shape_->accessibleName().toStdString(); }

private:
    ShapeWidget* shape_;
};

class QtTimer final : public ui::RepeatingTimer {
public:
    QtTimer(QObject* parent, const std::string& name, unsigned intervalMs, ErrorGuard& guard)
        : timer_(new QTimer(parent))
    {
        timer_->setObjectName(Q(name));
        // A coarse timer may tick up to 5% early or late: 25 ms either way on
        // the start timer, which sets when the first scan begins.
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setInterval(static_cast<int>(std::min<unsigned>(intervalMs, 0x7fffffff)));
        QObject::connect(timer_, &QTimer::timeout, timer_, [this, &guard] {
            guard.Run([this] {
                if (OnTimer)
                    OnTimer();
            });
        });
    }
    void SetEnabled(bool enabled) override
    {
        if (enabled)
            timer_->start();
        else
            timer_->stop();
    }
    bool Enabled() const override { return timer_->isActive(); }

private:
    QTimer* timer_;
};

} // namespace

// ---------------------------------------------------------------- shape

ShapeWidget::ShapeWidget(QWidget* parent, const ControlStyle& s)
    : QWidget(parent), kind_(s.shape), brush_(s.background.value_or(colors::White)), pen_(s.penColor),
      penWidth_(std::max(1, s.penWidth))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ShapeWidget::SetBrush(Color c)
{
    if (c == brush_)
        return;
    brush_ = c;
    update();
}

void ShapeWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r = rect();
    if (kind_ == ShapeKind::Circle) {
        const qreal d = std::min(r.width(), r.height());
        r = QRectF(r.center().x() - d / 2, r.center().y() - d / 2, d, d);
    }
    // The outline stays inside the control's box.
    const qreal inset = penWidth_ / 2.0;
    r.adjust(inset, inset, -inset, -inset);
    p.setPen(QPen(ToQColor(pen_), penWidth_));
    p.setBrush(ToQColor(brush_));
    p.drawEllipse(r);
}

// ---------------------------------------------------------------- memo

QtMemo::QtMemo(QWidget* parent, const ControlStyle& s)
    : ControlOn(new QPlainTextEdit(parent), s), edit_(static_cast<QPlainTextEdit*>(widget_)), maxLines_(s.maxLines)
{
    edit_->setFont(MapFont(s.font));
    edit_->setReadOnly(s.readOnly);
    // An undo history of a log that only grows would grow without end.
    edit_->setUndoRedoEnabled(false);
    edit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    edit_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    edit_->setTabChangesFocus(true);
    // The classic memo keeps only a pixel or two between border and text.
    edit_->document()->setDocumentMargin(1);
    ApplyTabStop(edit_, s.tabStop);
    ApplyTextColor(edit_, s.font.color, s.background, true);
    if (s.border != Border::Normal)
        edit_->setFrameShape(s.border == Border::None ? QFrame::NoFrame : QFrame::Box);
    if (s.border == Border::FlatSingle)
        edit_->setLineWidth(1);
    if (!s.text.empty())
        edit_->setPlainText(Q(s.text));
    KeepBound();
}

void QtMemo::InsertLineAtTop(const std::string& line)
{
    QTextDocument* doc = edit_->document();
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::Start);
    // One edit block: the plain-text layout then sees a single change at the
    // top. Inserted as separate changes, the split of the first block makes
    // it re-measure every line to find the widest, which costs time in
    // proportion to the lines already held.
    cursor.beginEditBlock();
    const bool wasEmpty = doc->isEmpty();
    cursor.insertText(Q(line));
    if (!wasEmpty)
        cursor.insertBlock();
    cursor.endEditBlock();
    KeepBound();
}

void QtMemo::InsertLinesAtTop(const std::vector<std::string>& lines)
{
    if (lines.empty())
        return;
    // One insertion for the whole batch: a chunk of key records costs one
    // layout change instead of one per line.
    QString text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            text += QChar::ParagraphSeparator;
        text += Q(lines[i]);
    }
    QTextDocument* doc = edit_->document();
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::Start);
    cursor.beginEditBlock();
    const bool wasEmpty = doc->isEmpty();
    cursor.insertText(text);
    if (!wasEmpty)
        cursor.insertBlock();
    cursor.endEditBlock();
    KeepBound();
}

void QtMemo::KeepBound()
{
    // The document's own maximum block count would drop the top lines, which
    // here are the newest: the oldest sit at the bottom and go instead. The
    // cut is a change of its own, after the insertion's edit block: within
    // it, a change at the top and one at the bottom merge into one change
    // over the whole document, which the layout then measures line by line.
    QTextDocument* doc = edit_->document();
    if (maxLines_ == 0 || doc->isEmpty() || static_cast<std::size_t>(doc->blockCount()) <= maxLines_)
        return;
    QTextCursor cut(doc->findBlockByNumber(static_cast<int>(maxLines_) - 1));
    cut.movePosition(QTextCursor::EndOfBlock);
    cut.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cut.removeSelectedText();
}

void QtMemo::Clear() { edit_->clear(); }

std::size_t QtMemo::LineCount() const
{
    const QTextDocument* doc = edit_->document();
    return doc->isEmpty() ? 0 : static_cast<std::size_t>(doc->blockCount());
}

std::string QtMemo::Line(std::size_t index) const
{
    if (index >= LineCount())
        return {};
    return edit_->document()->findBlockByNumber(static_cast<int>(index)).text().toStdString();
}

// ---------------------------------------------------------------- pages

namespace {

// The tab bar's own arrow keys and wheel walk into tabs that are hidden;
// they are turned into steps over the shown ones.
class TabBarSteps final : public QObject {
public:
    TabBarSteps(QTabBar* bar, std::function<void(int, bool)> step) : QObject(bar), step_(std::move(step))
    {
        bar->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* bar = static_cast<QTabBar*>(watched);
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->modifiers() & ~Qt::KeypadModifier)
                return false;
            const int forward = bar->isRightToLeft() ? -1 : +1;
            switch (key->key()) {
            case Qt::Key_Left:
            case Qt::Key_Up: step_(-forward, false); return true;
            case Qt::Key_Right:
            case Qt::Key_Down: step_(forward, false); return true;
            default: return false;
            }
        }
        if (event->type() == QEvent::Wheel) {
            const int delta = static_cast<QWheelEvent*>(event)->angleDelta().y();
            if (delta != 0)
                step_(delta > 0 ? -1 : +1, false);
            return true;
        }
        return false;
    }

private:
    std::function<void(int, bool)> step_;
};

} // namespace

QtPageControl::QtPageControl(QWidget* parent, const ControlStyle& s)
    : ControlOn(new QTabWidget(parent), s), tabs_(static_cast<QTabWidget*>(widget_))
{
    tabs_->setFont(MapFont(s.font));
    tabs_->tabBar()->setFocusPolicy(Qt::TabFocus);
    new TabBarSteps(tabs_->tabBar(), [this](int direction, bool wrap) { Step(direction, wrap); });
}

QWidget* QtPageControl::AddPage(const ControlStyle& s)
{
    auto* page = new QWidget;
    page->setObjectName(Q(s.name));
    page->setFont(MapFont(s.font));
    if (s.background) {
        QPalette p = page->palette();
        p.setColor(QPalette::Window, ToQColor(*s.background));
        page->setPalette(p);
        page->setAutoFillBackground(true);
    }
    const int index = tabs_->addTab(page, Q(s.text));
    tabs_->setTabVisible(index, s.visible);
    return page;
}

void QtPageControl::SetTabVisible(int index, bool visible)
{
    if (index >= 0 && index < tabs_->count())
        tabs_->setTabVisible(index, visible);
}

bool QtPageControl::TabVisible(int index) const
{
    return index >= 0 && index < tabs_->count() && tabs_->isTabVisible(index);
}

void QtPageControl::SetCurrentIndex(int index)
{
    // Qt would select a page whose tab is hidden; the operator could then
    // never leave it by the tabs.
    if (!TabVisible(index))
        return;
    tabs_->setCurrentIndex(index);
    KeepFocusOnShownPage();
}

void QtPageControl::Step(int direction, bool wrap)
{
    // Qt's own Ctrl+Tab walks into pages whose tabs are hidden.
    std::vector<bool> shown;
    for (int i = 0; i < tabs_->count(); ++i)
        shown.push_back(TabVisible(i));
    const int index = tabs::NextShown(shown, tabs_->currentIndex(), direction, wrap);
    if (index >= 0)
        SetCurrentIndex(index);
}

void QtPageControl::KeepFocusOnShownPage()
{
    QWidget* window = tabs_->window();
    QWidget* page = tabs_->currentWidget();
    if (!page)
        return;
    // Focus on the tabs themselves, or already on the page, stays. Anywhere
    // else (a control outside the pages, a page just left) it goes to the
    // shown page's first control, so the keyboard works on what is shown.
    QWidget* focus = window->focusWidget();
    if (focus && focus->isVisibleTo(window) && (focus == tabs_->tabBar() || page->isAncestorOf(focus)))
        return;
    if (QWidget* first = FirstTabStop(page, page))
        first->setFocus(Qt::TabFocusReason);
    else
        tabs_->tabBar()->setFocus(Qt::TabFocusReason);
}

// ---------------------------------------------------------------- window

void FormWidget::closeEvent(QCloseEvent* event)
{
    if (form_.QueryClose()) {
        event->accept();
        // The main window's close ends the program, even while other windows
        // (a tray icon's menu, a message box) exist.
        QCoreApplication::exit(0);
    } else {
        event->ignore();
    }
}

bool MapWatcher::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (!window_ || eventType != "xcb_generic_event_t" || !message)
        return false;
    const auto* ev = static_cast<const xcb_generic_event_t*>(message);
    const std::uint8_t type = ev->response_type & 0x7f;
    if (type != XCB_UNMAP_NOTIFY && type != XCB_MAP_NOTIFY)
        return false;
    const WId id = window_->internalWinId();
    if (!id)
        return false;
    const xcb_window_t window = type == XCB_UNMAP_NOTIFY ? reinterpret_cast<const xcb_unmap_notify_event_t*>(ev)->window
                                                         : reinterpret_cast<const xcb_map_notify_event_t*>(ev)->window;
    if (window == static_cast<xcb_window_t>(id))
        onChange_(type == XCB_UNMAP_NOTIFY);
    return false; // Qt needs these events too
}

QtForm::QtForm(QtToolkit& toolkit, const ControlStyle& style)
    : toolkit_(toolkit), widget_(new FormWidget(*this)), registry_(style.name, Named{widget_, nullptr})
{
    widget_->setObjectName(Q(style.name));
    widget_->setWindowTitle(Q(style.text));
    widget_->setFont(MapFont(style.font));
    // Set on the window, every role passes down to its controls, which
    // change only their own text and background roles.
    const QPalette design = DesignPalette(style.background.value_or(colors::BtnFace));
    widget_->setPalette(design);
    UseFormStyle(widget_);
    QToolTip::setPalette(design);
    widget_->setWindowIcon(ProgramIcon());
    widget_->setAutoFillBackground(true);
    widget_->move(style.left, style.top);
    if (style.width > 0 && style.height > 0)
        SetSize(style.width, style.height);

    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        mapWatcher_ = std::make_unique<MapWatcher>(widget_, [this](bool unmapped) { SetUnmapped(unmapped); });
        QCoreApplication::instance()->installNativeEventFilter(mapWatcher_.get());
    }
}

QtForm::~QtForm()
{
    toolkit_.Unregister(this);
    if (mapWatcher_)
        QCoreApplication::instance()->removeNativeEventFilter(mapWatcher_.get());
    // Widgets go first: their signal connections refer to the control objects.
    delete widget_;
    widget_ = nullptr;
}

QWidget* QtForm::Widget() const { return widget_; }

QWidget* QtForm::ParentFor(const ControlStyle& style) const { return registry_.ParentOf(style).widget; }

void QtForm::Place(QWidget* widget, const ControlStyle& style, const bool* visibleFlag)
{
    widget->setObjectName(Q(style.name));
    if (!style.accessibleName.empty())
        widget->setAccessibleName(Q(style.accessibleName));
    if (style.align == Align::None) {
        if (style.width > 0 && style.height > 0)
            widget->setGeometry(style.left, style.top, style.width, style.height);
        else
            widget->move(style.left, style.top);
    }
    widget->setVisible(style.visible);
    if (style.align != Align::None) {
        QWidget* parent = widget->parentWidget();
        auto& layout = edgeLayouts_[parent];
        if (!layout)
            layout = std::make_unique<EdgeLayout>(parent);
        layout->Add(widget, style.align, style.height, visibleFlag);
    }
}

template <class T> T& QtForm::Keep(std::unique_ptr<T> control)
{
    T& ref = *control;
    controls_.push_back(std::move(control));
    return ref;
}

template <class T, class... Args> T& QtForm::AddControl(forms::Kind kind, const ControlStyle& style, Args&&... args)
{
    registry_.CheckNew(style.name);
    auto control = std::make_unique<T>(ParentFor(style), style, std::forward<Args>(args)...);
    QWidget* w = control->CoreWidget();
    UseFormStyle(w);
    Place(w, style, control->VisibleFlag());
    if (style.align != Align::None)
        control->SetLayout(edgeLayouts_[w->parentWidget()].get());
    registry_.Add(style, kind, {w, control.get()});
    return Keep(std::move(control));
}

using forms::Kind;

Panel& QtForm::AddPanel(const ControlStyle& style) { return AddControl<QtPanel>(Kind::Panel, style); }
Label& QtForm::AddLabel(const ControlStyle& style) { return AddControl<QtLabel>(Kind::Label, style); }
Edit& QtForm::AddEdit(const ControlStyle& style) { return AddControl<QtEdit>(Kind::Edit, style, toolkit_.Guard()); }
Memo& QtForm::AddMemo(const ControlStyle& style) { return AddControl<QtMemo>(Kind::Memo, style); }
Button& QtForm::AddButton(const ControlStyle& style)
{
    return AddControl<QtButton>(Kind::Button, style, toolkit_.Guard());
}
CheckBox& QtForm::AddCheckBox(const ControlStyle& style)
{
    return AddControl<QtCheckBox>(Kind::CheckBox, style, toolkit_.Guard());
}
Shape& QtForm::AddShape(const ControlStyle& style) { return AddControl<QtShape>(Kind::Shape, style); }

PageControl& QtForm::AddPageControl(const ControlStyle& style)
{
    auto& pages = AddControl<QtPageControl>(Kind::PageControl, style);
    if (!pageKeys_) {
        pageKeys_ = true;
        // Ctrl+Tab anywhere in the window turns the pages; a shortcut comes
        // before the tab widget's own handling, which would open hidden pages.
        // Shift+Tab arrives as Backtab.
        const auto step = [this](int direction) {
            return [this, direction] {
                if (QtPageControl* target = PageControlForKeys())
                    toolkit_.Guard().Run([target, direction] { target->Step(direction); });
            };
        };
        const std::pair<QKeySequence, int> keys[] = {
            {QKeySequence(Qt::CTRL | Qt::Key_Tab), +1},
            {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), -1},
            {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), -1},
        };
        for (const auto& [sequence, direction] : keys) {
            auto* shortcut = new QShortcut(sequence, widget_);
            shortcut->setContext(Qt::WindowShortcut);
            QObject::connect(shortcut, &QShortcut::activated, shortcut, step(direction));
        }
    }
    return pages;
}

QtPageControl* QtForm::PageControlForKeys() const
{
    // The pages the focus is in; else the first, as a window has one.
    QWidget* focus = widget_->focusWidget();
    QtPageControl* first = nullptr;
    for (const auto& control : controls_) {
        auto* pages = dynamic_cast<QtPageControl*>(control.get());
        if (!pages || !pages->CoreWidget()->isVisibleTo(widget_))
            continue;
        if (focus && pages->CoreWidget()->isAncestorOf(focus))
            return pages;
        if (!first)
            first = pages;
    }
    return first;
}

void QtForm::AddTabSheet(const std::string& pageControl, const ControlStyle& style)
{
    auto* pages = static_cast<QtPageControl*>(registry_.PageControlFor(pageControl, style.name).handle.control);
    registry_.CheckNew(style.name);
    QWidget* page = pages->AddPage(style);
    UseFormStyle(page);
    registry_.AddTabSheet(pageControl, style.name, {page, nullptr});
}

RepeatingTimer& QtForm::AddTimer(const std::string& name, unsigned intervalMs)
{
    registry_.CheckNew(name);
    timers_.push_back(std::make_unique<QtTimer>(widget_, name, intervalMs, toolkit_.Guard()));
    registry_.AddTimer(name, {});
    return *timers_.back();
}

void QtForm::SetSize(int width, int height)
{
    widget_->resize(std::max(0, width - kFrameWidth), std::max(0, height - kFrameHeight));
    if (widget_->isVisible())
        KeepOnScreen();
    // A hidden window gets its resize event only when shown; the stacked
    // controls must follow now.
    if (auto it = edgeLayouts_.find(widget_); it != edgeLayouts_.end())
        it->second->Relayout();
}

int QtForm::Width() const { return widget_->width() + kFrameWidth; }
int QtForm::Height() const { return widget_->height() + kFrameHeight; }

void QtForm::KeepOnScreen()
{
    QScreen* screen = QGuiApplication::screenAt(widget_->pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The window manager's frame once it has drawn one; until then (and
    // where none is drawn) the classic frame is assumed, which is at least
    // as large as most.
    const QRect client = widget_->geometry();
    QRect outer = widget_->frameGeometry();
    if (outer.size() == client.size())
        outer = QRect(widget_->pos(), QSize(Width(), Height()));
    const QSize frame = outer.size() - client.size();
    const QRect area = screen->availableGeometry();
    const fit::Rect inside = fit::Inside({outer.x(), outer.y(), outer.width(), outer.height()},
                                         {area.x(), area.y(), area.width(), area.height()});
    if (inside.width != outer.width() || inside.height != outer.height())
        widget_->resize(std::max(0, inside.width - frame.width()), std::max(0, inside.height - frame.height()));
    // A window's position is its frame's.
    if (QPoint(inside.left, inside.top) != outer.topLeft())
        widget_->move(inside.left, inside.top);
}

void QtForm::Show()
{
    if (widget_->isMinimized()) {
        widget_->showNormal();
    } else {
        if (!widget_->isVisible())
            KeepOnScreen();
        widget_->show();
    }
    // The keyboard starts on the first control, whatever the window manager
    // does about focus.
    if (!widget_->focusWidget())
        if (QWidget* first = FirstTabStop(widget_, widget_))
            first->setFocus(Qt::TabFocusReason);
    widget_->activateWindow();
    // Hidden and shown again before Qt's windowing layer let the keyboard
    // go: it still holds the window as focused, so no activation follows,
    // and the widgets would stay inactive and take no keys.
    if (QGuiApplication::focusWindow() == widget_->windowHandle() && QApplication::activeWindow() != widget_)
        QApplication::setActiveWindow(widget_);
}

bool QtForm::IsVisibleToUser() const { return widget_->isVisible() && !widget_->isMinimized() && !unmapped_; }

void QtForm::Close() { widget_->close(); }

bool QtForm::QueryClose()
{
    bool allow = false;
    // An error in the query keeps the window open, as a refusal would.
    toolkit_.Guard().Run([&] { allow = OnCloseQuery ? OnCloseQuery() : true; });
    return allow;
}

void QtForm::AddShortcut(const std::string& keys, std::function<void()> action)
{
    const QKeySequence sequence(Q(keys), QKeySequence::PortableText);
    bool unknown = sequence.isEmpty();
    for (int i = 0; i < sequence.count(); ++i)
        unknown = unknown || sequence[i].key() == Qt::Key_unknown;
    if (unknown)
        throw platform::Error("Unknown key sequence " + keys);
    auto* shortcut = new QShortcut(sequence, widget_);
    shortcut->setContext(Qt::WindowShortcut);
    ErrorGuard& guard = toolkit_.Guard();
    QObject::connect(shortcut, &QShortcut::activated, shortcut,
                     [&guard, action = std::move(action)] { guard.Run(action); });
}

void QtForm::ToggleFromTray()
{
    if (IsVisibleToUser()) {
        widget_->hide();
    } else {
        widget_->showNormal();
        widget_->raise();
        widget_->activateWindow();
    }
}

void QtForm::UpdateTrayMenu()
{
    trayShowHide_->setText(IsVisibleToUser() ? QStringLiteral("Hide") : QStringLiteral("Show"));
}

bool QtForm::InstallTrayToggle(const std::string& tooltip, std::function<void()> reconnect)
{
    trayReconnect_ = std::move(reconnect);
    if (!tray_) {
        if (trayTip_.empty())
            trayTip_ = tooltip;
        ErrorGuard& guard = toolkit_.Guard();
        tray_ = new QSystemTrayIcon(TrayIcon(trayConnected_), widget_);
        tray_->setToolTip(Q(trayTip_));
        QObject::connect(tray_, &QSystemTrayIcon::activated, tray_,
                         [this, &guard](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                                 guard.Run([this] { ToggleFromTray(); });
                         });
        trayMenu_ = new QMenu(widget_);
        trayShowHide_ = trayMenu_->addAction(QStringLiteral("Hide"));
        QObject::connect(trayShowHide_, &QAction::triggered, tray_,
                         [this, &guard] { guard.Run([this] { ToggleFromTray(); }); });
        QObject::connect(trayMenu_->addAction(QStringLiteral("ReConnect")), &QAction::triggered, tray_, [this, &guard] {
            guard.Run([this] {
                if (trayReconnect_)
                    trayReconnect_();
            });
        });
        // As the window's close button: the close query runs, and the
        // receiver is released before the program ends.
        QObject::connect(trayMenu_->addAction(QStringLiteral("Quit")), &QAction::triggered, tray_, [this] { Close(); });
        QObject::connect(trayMenu_, &QMenu::aboutToShow, tray_, [this] { UpdateTrayMenu(); });
        tray_->setContextMenu(trayMenu_);
        // Shown even while no notification area exists: Qt docks a shown
        // icon in a tray whose manager appears later (it follows the
        // _NET_SYSTEM_TRAY_S<screen> selection's owner), as a panel that
        // starts after the program does at login.
        tray_->show();
    }
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void QtForm::SetTrayState(bool connected, const std::string& tooltip)
{
    const bool changed = connected != trayConnected_;
    trayConnected_ = connected;
    trayTip_ = tooltip;
    if (!tray_)
        return;
    if (changed)
        tray_->setIcon(TrayIcon(connected));
    tray_->setToolTip(Q(tooltip));
}

// ---------------------------------------------------------------- toolkit

QtToolkit::QtToolkit(ErrorGuard& guard) : guard_(guard) {}

QtToolkit::~QtToolkit() = default;

std::unique_ptr<Form> QtToolkit::CreateForm(const ControlStyle& style)
{
    auto form = std::make_unique<QtForm>(*this, style);
    forms_.push_back(form.get());
    return form;
}

void QtToolkit::Unregister(QtForm* form)
{
    forms_.erase(std::remove(forms_.begin(), forms_.end(), form), forms_.end());
}

QtForm* QtToolkit::MainForm() const { return forms_.empty() ? nullptr : forms_.front(); }

QWidget* QtToolkit::MainWidget() const
{
    QtForm* form = MainForm();
    return form ? form->Widget() : nullptr;
}

} // namespace platform::qt
