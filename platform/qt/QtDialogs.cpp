#include "platform/qt/QtDialogs.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

namespace platform::qt {

std::string EscapeLine(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

bool QtDialogs::Record(const char* kind, BoxIcon icon, const std::string& text)
{
    const char* path = std::getenv("SETTOOL_DIALOG_RECORD");
    if (!path || !*path)
        return false;
    const std::string line = std::string(kind) + '\t' + (icon == BoxIcon::Error ? "Error" : "None") + '\t'
        + EscapeLine(text) + '\n';
    if (FILE* f = std::fopen(path, "a")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    } else {
        std::fprintf(stderr, "cannot record a message box in %s: %s", path, line.c_str());
    }
    return true;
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
