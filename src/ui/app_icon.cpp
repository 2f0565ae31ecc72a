#include "ui/app_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include <functional>

namespace {

const QColor kShieldBlue(0x1f, 0x5f, 0xa8);
const QColor kShieldGrey(0x80, 0x80, 0x80);
const QColor kBoltYellow(0xff, 0xc8, 0x2e);
const QColor kBadgeRed(0xd3, 0x2f, 0x2f);
const QColor kOutline(0x14, 0x14, 0x14);
const QColor kHalo(0xff, 0xff, 0xff, 0xe0);

// A point given in fractions of the drawing square: a square of side `s`
// with a margin of `inset` of it on each side.
struct IconGrid {
    qreal s;
    qreal inset;
    QPointF operator()(qreal x, qreal y) const {
        const qreal w = s * (1 - 2 * inset);
        return QPointF(s * inset + w * x, s * inset + w * y);
    }
};

// The shield, in a square of side `s` starting at `inset` of it.
QPainterPath ShieldPath(qreal s, qreal inset) {
    const IconGrid at{s, inset};
    QPainterPath shield;
    shield.moveTo(at(0.5, 0.04));
    shield.lineTo(at(0.9, 0.18));
    shield.cubicTo(at(0.9, 0.6), at(0.72, 0.84), at(0.5, 0.96));
    shield.cubicTo(at(0.28, 0.84), at(0.1, 0.6), at(0.1, 0.18));
    shield.closeSubpath();
    return shield;
}

QPainterPath BoltPath(qreal s, qreal inset) {
    const IconGrid at{s, inset};
    QPainterPath bolt;
    bolt.moveTo(at(0.56, 0.2));
    bolt.lineTo(at(0.32, 0.56));
    bolt.lineTo(at(0.48, 0.56));
    bolt.lineTo(at(0.42, 0.82));
    bolt.lineTo(at(0.68, 0.44));
    bolt.lineTo(at(0.52, 0.44));
    bolt.closeSubpath();
    return bolt;
}

// A shield with a signal bolt, in the product's blue.
QPixmap DrawIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    const QPainterPath shield = ShieldPath(s, 0);
    painter.fillPath(shield, kShieldBlue);
    painter.setPen(QPen(QColor(0xff, 0xff, 0xff), s * 0.05));
    painter.drawPath(shield);
    painter.fillPath(BoltPath(s, 0), kBoltYellow);
    return pixmap;
}

// Fills `path` inside a dark outline inside a light halo. The outline is
// drawn over the fill, so that all of it shows even at 16 pixels.
void DrawOutlined(QPainter& painter, const QPainterPath& path, const QColor& fill, qreal s) {
    const qreal line = std::max<qreal>(1.5, s * 0.07);
    painter.strokePath(path, QPen(kHalo, line * 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.fillPath(path, fill);
    painter.strokePath(path, QPen(kOutline, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

QPixmap DrawStateIcon(int size, AgentIconState state) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // Room at the edges for the halo.
    const qreal inset = 0.06;
    const bool stopped = state == AgentIconState::kStopped;
    DrawOutlined(painter, ShieldPath(s, inset), stopped ? kShieldGrey : kShieldBlue, s);
    if (stopped) {
        // A pause sign: two bars.
        QPainterPath bars;
        bars.addRect(QRectF(s * 0.33, s * 0.3, s * 0.12, s * 0.38));
        bars.addRect(QRectF(s * 0.55, s * 0.3, s * 0.12, s * 0.38));
        painter.fillPath(bars, QColor(0xff, 0xff, 0xff));
    } else {
        painter.fillPath(BoltPath(s, inset), kBoltYellow);
    }
    if (state == AgentIconState::kFailing) {
        // A badge over the lower right corner with an exclamation mark: the
        // shape tells as much as the colour.
        QPainterPath badge;
        badge.addEllipse(QRectF(s * 0.46, s * 0.46, s * 0.5, s * 0.5));
        DrawOutlined(painter, badge, kBadgeRed, s);
        QPainterPath mark;
        mark.addRect(QRectF(s * 0.665, s * 0.54, s * 0.07, s * 0.2));
        mark.addRect(QRectF(s * 0.665, s * 0.78, s * 0.07, s * 0.07));
        painter.fillPath(mark, QColor(0xff, 0xff, 0xff));
    }
    return pixmap;
}

QIcon DrawnIcon(const std::function<QPixmap(int)>& draw) {
    QIcon drawn;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        drawn.addPixmap(draw(size));
    }
    return drawn;
}

}  // namespace

QIcon GetApplicationIcon() {
    static const QIcon icon = DrawnIcon(DrawIcon);
    return icon;
}

QIcon GetAgentStateIcon(AgentIconState state) {
    static const QIcon icons[] = {
        DrawnIcon([](int size) { return DrawStateIcon(size, AgentIconState::kForwarding); }),
        DrawnIcon([](int size) { return DrawStateIcon(size, AgentIconState::kStopped); }),
        DrawnIcon([](int size) { return DrawStateIcon(size, AgentIconState::kFailing); }),
    };
    return icons[static_cast<int>(state)];
}
