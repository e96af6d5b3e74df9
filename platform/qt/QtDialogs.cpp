/*
 * All three public calls end in one blocking Show, which returns only once the box is dismissed.
 */
#include "platform/qt/QtDialogs.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

namespace platform::qt {

void QtDialogs::Show(QWidget* parent, BoxIcon icon, const std::string& text)
{
    QMessageBox box(icon == BoxIcon::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
                    QString::fromStdString(title_), QString::fromStdString(text), QMessageBox::Ok, parent);
    // Otherwise Qt guesses the format, and a message holding tags could be rendered as rich text.
    box.setTextFormat(Qt::PlainText);
    // With no parent to centre over, the box is sized first, because its rect gives the offset.
    if (!parent) {
        box.adjustSize();
        if (QScreen* screen = QGuiApplication::primaryScreen())
            box.move(screen->availableGeometry().center() - box.rect().center());
    }
    box.exec();
}

void QtDialogs::MessageBox(const std::string& text, BoxIcon icon)
{
    Show(owner_ ? owner_() : nullptr, icon, text);
}

void QtDialogs::ShowMessage(const std::string& text)
{
    Show(nullptr, BoxIcon::None, text);
}

void QtDialogs::ErrorBox(const std::string& text)
{
    Show(owner_ ? owner_() : nullptr, BoxIcon::Error, text);
}

} // namespace platform::qt
