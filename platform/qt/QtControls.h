#pragma once
// Widgets and control objects behind QtForm. Internal to the Qt layer (and
// its tests).
#include <QAbstractNativeEventFilter>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>

#include <string>
#include <vector>

#include "platform/Toolkit.h"
#include "platform/common/ControlBase.h"
#include "platform/qt/QtToolkit.h"

namespace platform::qt {

QColor ToQColor(ui::Color c);
ui::Color FromQColor(const QColor& c);

// Stacks the Top- and Bottom-aligned children of one parent at its edges, in
// the order they were added (the first bottom one lowest), across the full
// width, again whenever the parent is resized or one of them shows or hides.
class EdgeLayout final : public QObject {
public:
    explicit EdgeLayout(QWidget* parent);
    void Add(QWidget* child, ui::Align align, int height, const bool* visible);
    void Relayout();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry {
        QPointer<QWidget> widget;
        ui::Align align;
        int height;
        const bool* visible;
    };
    QWidget* parent_;
    std::vector<Entry> entries_;
};

// What every control shares: its widget, its own visibility flag (not its
// parents') and the layout that may stack it.
class ControlCore {
public:
    ControlCore(QWidget* widget, const ui::ControlStyle& style) : widget_(widget), visible_(style.visible) {}
    void SetVisibleCore(bool visible)
    {
        visible_ = visible;
        widget_->setVisible(visible);
        if (layout_)
            layout_->Relayout();
    }
    bool VisibleCore() const { return visible_; }
    const bool* VisibleFlag() const { return &visible_; }
    QWidget* CoreWidget() const { return widget_; }
    void SetLayout(EdgeLayout* layout) { layout_ = layout; }

protected:
    QWidget* widget_;
    bool visible_;
    EdgeLayout* layout_ = nullptr;
};

class ShapeWidget final : public QWidget {
public:
    ShapeWidget(QWidget* parent, const ui::ControlStyle& style);
    void SetBrush(ui::Color c);
    ui::Color Brush() const { return brush_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ui::ShapeKind kind_;
    ui::Color brush_;
    ui::Color pen_;
    int penWidth_;
};

// The top-level window: the client area of the classic form.
class FormWidget final : public QWidget {
public:
    explicit FormWidget(QtForm& form) : form_(form) {}

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QtForm& form_;
};

// Tells the form when anyone (a window manager, another client) unmaps or
// maps its X11 window: Qt's own visibility flag does not change then.
class MapWatcher final : public QAbstractNativeEventFilter {
public:
    MapWatcher(QWidget* window, std::function<void(bool unmapped)> onChange)
        : window_(window), onChange_(std::move(onChange))
    {
    }
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    QPointer<QWidget> window_;
    std::function<void(bool)> onChange_;
};

// An editable plain-text memo with the newest line on top.
class QtMemo final : public ui::ControlOn<ui::Memo, ControlCore> {
public:
    QtMemo(QWidget* parent, const ui::ControlStyle& style);
    void InsertLineAtTop(const std::string& line) override;
    void InsertLinesAtTop(const std::vector<std::string>& lines) override;
    void Clear() override;
    std::size_t LineCount() const override;
    std::string Line(std::size_t index) const override;
    QPlainTextEdit* Widget() const { return edit_; }

private:
    void KeepBound();

    QPlainTextEdit* edit_;
    std::size_t maxLines_; // 0: no bound
};

class QtPageControl final : public ui::ControlOn<ui::PageControl, ControlCore> {
public:
    QtPageControl(QWidget* parent, const ui::ControlStyle& style);
    int PageCount() const override { return tabs_->count(); }
    void SetTabVisible(int index, bool visible) override;
    bool TabVisible(int index) const override;
    void SetCurrentIndex(int index) override;
    int CurrentIndex() const override { return tabs_->currentIndex(); }
    // A new page; returns it so that controls can be placed on it.
    QWidget* AddPage(const ui::ControlStyle& style);
    // The next (+1) or previous (-1) page whose tab is shown; past the last
    // page round to the first when `wrap`, else nowhere.
    void Step(int direction, bool wrap = true);

private:
    void KeepFocusOnShownPage();

    QTabWidget* tabs_;
};

} // namespace platform::qt
