#include "ui/FormSupport.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>

namespace qr::ui {

namespace {

QFont BaseFont() {
    static const QString tahoma = QStringLiteral("Tahoma");
    // Fontconfig answers every family with some match, so ask whether Tahoma
    // itself is there rather than what a request for it resolves to.
    if (QFontDatabase::families().contains(tahoma))
        return QFont(tahoma);
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

} // namespace

QFont FormFont(int pointSize) {
    QFont font = BaseFont();
    font.setPointSize(pointSize);
    return font;
}

QFont FormFontPixels(int pixelSize) {
    QFont font = BaseFont();
    font.setPixelSize(pixelSize);
    return font;
}

void CentreOnScreen(QWidget& window) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    window.setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window.size(),
                                           screen->availableGeometry()));
}

} // namespace qr::ui
