// The probe's Qt part: controls are found by their object names under the
// form's window, the state file is written on a 20 ms tick, and the control
// channel is a FIFO watched by the event loop.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/qt/QtToolkit.h"
#include "tests/support/probe/PosixFiles.h"
#include "tests/support/probe/Probe.h"

namespace probe {

namespace {

QWidget* WindowOf(ui::Form& form)
{
    auto* qt = dynamic_cast<platform::qt::QtForm*>(&form);
    return qt ? qt->Widget() : nullptr;
}

template <class W> W* Named(ui::Form& form, const std::string& name)
{
    QWidget* window = WindowOf(form);
    return window ? window->findChild<W*>(QString::fromStdString(name)) : nullptr;
}

// Boxes that reach the screen though the program's dialogs record them:
// every box the program itself shows goes through its Dialogs, which the
// probe replaces, so the only ones left are those of the error guard, which
// holds the real dialogs (an error escaping a handler, or the window's
// construction). Each is recorded as the ErrorBox it is and closed, so that
// a test never waits for a person. It lives as long as the application:
// the box of a failed construction comes after the probe is gone.
class BoxCatcher final : public QObject {
public:
    explicit BoxCatcher(QObject* parent) : QObject(parent) {}
    void SetFile(std::string recordFile) { recordFile_ = std::move(recordFile); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Show)
            return false;
        auto* box = qobject_cast<QMessageBox*>(watched);
        if (!box || box->property(kCaught).toBool())
            return false;
        box->setProperty(kCaught, true);
        RecordBox(recordFile_, "ErrorBox",
                  box->icon() == QMessageBox::Critical ? platform::BoxIcon::Error : platform::BoxIcon::None,
                  box->text().toStdString());
        QPointer<QMessageBox> shown(box);
        QMetaObject::invokeMethod(
            box,
            [shown] {
                if (shown)
                    shown->done(QMessageBox::Ok);
            },
            Qt::QueuedConnection);
        return false;
    }

private:
    static constexpr const char* kCaught = "settoolProbeRecorded";
    std::string recordFile_;
};

class QtNative final : public QObject, public Native {
public:
    QtNative(Probe& probe, const std::string& controlFile) : probe_(probe)
    {
        auto* tick = new QTimer(this);
        tick->setInterval(20);
        connect(tick, &QTimer::timeout, this, [this] { probe_.Flush(); });
        tick->start();
        if (!controlFile.empty()) {
            // Opened for writing too, so that a test closing its end does not
            // leave us with an endless end-of-file. Only a FIFO: a regular
            // file is always readable and would keep the loop busy at its end.
            std::string why;
            fifo_ = files::OpenOwn(controlFile, O_RDWR | O_NONBLOCK, S_IFIFO, why);
            if (fifo_ < 0) {
                std::fprintf(stderr, "settool: test control %s refused: %s\n", controlFile.c_str(), why.c_str());
                std::fflush(stderr);
            } else {
                notifier_ = new QSocketNotifier(fifo_, QSocketNotifier::Read, this);
                connect(notifier_, &QSocketNotifier::activated, this, [this] { ReadFifo(); });
            }
        }
    }
    ~QtNative() override
    {
        delete notifier_;
        if (fifo_ >= 0)
            ::close(fifo_);
    }

    bool Click(ui::Form& form, const std::string& name) override
    {
        auto* button = Named<QAbstractButton>(form, name);
        if (!button)
            return false;
        button->click();
        return true;
    }
    void Hide(ui::Form& form) override
    {
        if (QWidget* w = WindowOf(form))
            w->hide();
    }
    void Minimize(ui::Form& form) override
    {
        if (QWidget* w = WindowOf(form))
            w->showMinimized();
    }
    bool ClickTray(ui::Form& form) override
    {
        QWidget* window = WindowOf(form);
        auto* tray = window ? window->findChild<QSystemTrayIcon*>() : nullptr;
        if (!tray)
            return false;
        emit tray->activated(QSystemTrayIcon::Trigger);
        return true;
    }
    bool ChooseTrayItem(ui::Form& form, const std::string& caption) override
    {
        QWidget* window = WindowOf(form);
        auto* tray = window ? window->findChild<QSystemTrayIcon*>() : nullptr;
        QMenu* menu = tray ? tray->contextMenu() : nullptr;
        if (!menu)
            return false;
        // What the menu says as it opens.
        emit menu->aboutToShow();
        for (QAction* action : menu->actions()) {
            if (action->text().toStdString() == caption && action->isEnabled()) {
                action->trigger();
                return true;
            }
        }
        return false;
    }
    std::optional<std::string> Caption(ui::Form& form, const std::string& name) override
    {
        if (auto* box = Named<QCheckBox>(form, name))
            return box->text().toStdString();
        if (auto* label = Named<QLabel>(form, name))
            return label->text().toStdString();
        return std::nullopt;
    }
    void DescribeForm(ui::Form& form, std::string& out) override
    {
        QWidget* window = WindowOf(form);
        out += "\tvisible=";
        out += window && window->isVisible() ? '1' : '0';
        auto* tray = window ? window->findChild<QSystemTrayIcon*>() : nullptr;
        if (!tray)
            return;
        // Docked: Qt's window for the icon is shown, which it is only in a
        // notification area that took it.
        bool docked = false;
        for (QWidget* top : QApplication::topLevelWidgets())
            docked = docked || (top->objectName() == QLatin1String("QSystemTrayIconSys") && top->isVisible());
        out += "\ttray=";
        out += docked ? '1' : '0';
        out += "\ttrayTip=" + EscapeLine(tray->toolTip().toStdString());
        // The colour in the middle of the icon's lower right quarter, where
        // its dot is.
        const QImage image = tray->icon().pixmap(22, 22).toImage();
        char dot[8];
        const QColor c = image.isNull() ? QColor() : image.pixelColor(image.width() * 3 / 4, image.height() * 3 / 4);
        std::snprintf(dot, sizeof dot, "#%02x%02x%02x", c.red(), c.green(), c.blue());
        out += "\ttrayDot=";
        out += dot;
    }

    // The window that has the keyboard, by its form's name, while one has.
    std::string ExtraLines() override
    {
        QWidget* active = QApplication::activeWindow();
        return active ? "Desk\tactive=" + EscapeLine(active->objectName().toStdString()) + "\n" : std::string();
    }

private:
    void ReadFifo()
    {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fifo_, buf, sizeof buf);
            if (n <= 0)
                break;
            probe_.Feed(buf, static_cast<std::size_t>(n));
        }
    }

    Probe& probe_;
    int fifo_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace

std::unique_ptr<Native> MakeNative(Probe& probe, const std::string& controlFile)
{
    if (probe.Dialogs().Recording()) {
        static QPointer<BoxCatcher> catcher;
        if (!catcher) {
            catcher = new BoxCatcher(QCoreApplication::instance());
            QCoreApplication::instance()->installEventFilter(catcher);
        }
        catcher->SetFile(probe.Dialogs().File());
    }
    return std::make_unique<QtNative>(probe, controlFile);
}

} // namespace probe
