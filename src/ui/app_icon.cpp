#include "ui/app_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// A shield with a signal bolt, in the product's blue.
QPixmap DrawIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QPainterPath shield;
    shield.moveTo(s * 0.5, s * 0.04);
    shield.lineTo(s * 0.9, s * 0.18);
    shield.cubicTo(s * 0.9, s * 0.6, s * 0.72, s * 0.84, s * 0.5, s * 0.96);
    shield.cubicTo(s * 0.28, s * 0.84, s * 0.1, s * 0.6, s * 0.1, s * 0.18);
    shield.closeSubpath();
    painter.fillPath(shield, QColor(0x1f, 0x5f, 0xa8));
    painter.setPen(QPen(QColor(0xff, 0xff, 0xff), s * 0.05));
    painter.drawPath(shield);
    QPainterPath bolt;
    bolt.moveTo(s * 0.56, s * 0.2);
    bolt.lineTo(s * 0.32, s * 0.56);
    bolt.lineTo(s * 0.48, s * 0.56);
    bolt.lineTo(s * 0.42, s * 0.82);
    bolt.lineTo(s * 0.68, s * 0.44);
    bolt.lineTo(s * 0.52, s * 0.44);
    bolt.closeSubpath();
    painter.fillPath(bolt, QColor(0xff, 0xc8, 0x2e));
    return pixmap;
}

}  // namespace

QIcon GetApplicationIcon() {
    static const QIcon icon = [] {
        QIcon drawn;
        for (const int size : {16, 22, 24, 32, 48, 64}) {
            drawn.addPixmap(DrawIcon(size));
        }
        return drawn;
    }();
    return icon;
}
