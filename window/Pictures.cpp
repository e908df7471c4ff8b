// Icon, indicator and About pictures.
#include "Pictures.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

// One picture's colours and its mark. The mark points at a string literal, so a copy of the struct
// owns nothing and frees nothing.
struct BoxLook {
    QColor face;
    QColor ink;
    const char* mark;
};

// The same colours the style sheet gives the boxes of each kind, so the indicator shows at a
// glance which box the panel's buttons will act on.
BoxLook boxLook(int picture) {
    switch (picture) {
    case 0:
        return {QColor(0, 0, 0), QColor(0, 255, 255), "="};
    case 1:
        return {QColor(0xFE, 0xDF, 0x81), Qt::black, "Q"};
    case 2:
        return {QColor(0xDB, 0xFF, 0xDB), Qt::black, "2"};
    case 3:
        return {QColor(0x47, 0x4c, 0x52), QColor(0, 255, 255), "R"};
    case 4:
        return {QColor(0xFF, 0xFF, 0xC4), Qt::black, "1"};
    case 5:
        return {QColor(0xFF, 0x80, 0x40), Qt::black, "B"};
    case 6:
        return {QColor(0xFF, 0xAF, 0x88), Qt::black, "#"};
    case 7:
        return {QColor(0xFF, 0xC4, 0xC4), Qt::black, "#"};
    // NoBoxPicture (8) ends up here, and so does any other number outside 0..7, so a caller gets a
    // grey dash rather than an error.
    default:
        return {QColor(0x4a, 0x4e, 0x55), QColor(0x9a, 0xa0, 0xa8), "-"};
    }
}

} // namespace

QPixmap QuanzopIcon(int size) {
    QPixmap pix(size, size);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    // A floating-point size keeps the divisions below fractional: at size 16, s / 32 is 0.5, where
    // whole numbers would give 0.
    const qreal s = size;
    QLinearGradient face(0, 0, 0, s);
    face.setColorAt(0, QColor(0x5c, 0x63, 0x6b));
    face.setColorAt(1, QColor(0x2b, 0x2f, 0x34));
    p.setPen(QPen(QColor(0x16, 0x18, 0x1b), s / 32));
    p.setBrush(face);
    // The pen straddles the outline, so the inset keeps its outer half inside the picture: at size
    // 64 the rectangle runs from 2 to 62 and the 2-wide stroke from 1 to 63.
    p.drawRoundedRect(QRectF(s / 32, s / 32, s - s / 16, s - s / 16), s / 6, s / 6);
    // A "Q" ring with a plus: arbitrary precision, quickly told.
    p.setPen(QPen(QColor(0, 255, 255), s / 10, Qt::SolidLine, Qt::RoundCap));
    // Without this the ring would be filled with the gradient that is still set as the brush.
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(s * 0.16, s * 0.16, s * 0.5, s * 0.5));
    p.drawLine(QPointF(s * 0.52, s * 0.52), QPointF(s * 0.66, s * 0.66));
    p.setPen(QPen(QColor(0xFF, 0xFF, 0xC4), s / 12, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(s * 0.74, s * 0.62), QPointF(s * 0.74, s * 0.88));
    p.drawLine(QPointF(s * 0.61, s * 0.75), QPointF(s * 0.87, s * 0.75));
    return pix;
}

QPixmap BoxPicture(int picture) {
    const BoxLook look = boxLook(picture);
    QPixmap pix(36, 24);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x16, 0x18, 0x1b), 1));
    p.setBrush(look.face);
    // The half-pixel offset puts the 1-wide pen exactly on the outermost pixels: the left edge at
    // 0.5 covers 0 to 1, the right edge at 35.5 covers 35 to 36.
    p.drawRoundedRect(QRectF(0.5, 0.5, 35, 23), 4, 4);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    // The height is in pixels, not points, so the mark fits the fixed 36 by 24 picture at any
    // screen resolution.
    font.setPixelSize(14);
    p.setFont(font);
    p.setPen(look.ink);
    p.drawText(pix.rect(), Qt::AlignCenter, QString::fromLatin1(look.mark));
    return pix;
}

QPixmap AboutPicture() {
    QPixmap pix(96, 96);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.drawPixmap(0, 0, QuanzopIcon(96));
    return pix;
}
