#include "platform/qt/QtDialogs.h"

#include "platform/common/DialogRecord.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

namespace platform::qt {

bool QtDialogs::Record(const char* kind, BoxIcon icon, const std::string& text)
{
    return RecordDialog(kind, icon, text);
}

void QtDialogs::Show(QWidget* parent, BoxIcon icon, const std::string& text)
{
    QMessageBox box(icon == BoxIcon::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
                    QString::fromStdString(title_), QString::fromStdString(text), QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    if (!parent) {
        box.adjustSize();
        if (QScreen* screen = QGuiApplication::primaryScreen())
            box.move(screen->availableGeometry().center() - box.rect().center());
    }
    box.exec();
}

void QtDialogs::MessageBox(const std::string& text, BoxIcon icon)
{
    if (Record("MessageBox", icon, text))
        return;
    Show(owner_ ? owner_() : nullptr, icon, text);
}

void QtDialogs::ShowMessage(const std::string& text)
{
    if (Record("ShowMessage", BoxIcon::None, text))
        return;
    Show(nullptr, BoxIcon::None, text);
}

void QtDialogs::ErrorBox(const std::string& text)
{
    if (Record("ErrorBox", BoxIcon::Error, text))
        return;
    Show(owner_ ? owner_() : nullptr, BoxIcon::Error, text);
}

} // namespace platform::qt
