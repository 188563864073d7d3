#include "console/window/Pictures.h"

#include <QPainter>
#include <QPainterPath>

namespace qm {

namespace {

QPixmap blank(int width, int height) {
    QPixmap pixmap(width, height);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// A database drum: body, top ellipse and two bands.
void drawDrum(QPainter& p, const QRectF& box, const QColor& fill, const QColor& line) {
    const qreal capH = box.height() / 4;
    p.setPen(QPen(line, 2));
    p.setBrush(fill);
    QPainterPath body;
    body.moveTo(box.left(), box.top() + capH / 2);
    body.lineTo(box.left(), box.bottom() - capH / 2);
    body.arcTo(QRectF(box.left(), box.bottom() - capH, box.width(), capH), 180, 180);
    body.lineTo(box.right(), box.top() + capH / 2);
    p.drawPath(body);
    p.drawEllipse(QRectF(box.left(), box.top(), box.width(), capH));
    p.setBrush(Qt::NoBrush);
    for (int band = 1; band <= 2; ++band) {
        const qreal y = box.top() + band * (box.height() - capH) / 3;
        p.drawArc(QRectF(box.left(), y, box.width(), capH), 180 * 16, 180 * 16);
    }
}

void drawQuill(QPainter& p, const QPointF& tip, qreal length) {
    QPainterPath vane;
    vane.moveTo(tip);
    vane.cubicTo(tip + QPointF(length * 0.15, -length * 0.55), tip + QPointF(length * 0.7, -length),
                 tip + QPointF(length * 0.75, -length));
    vane.cubicTo(tip + QPointF(length * 0.55, -length * 0.6),
                 tip + QPointF(length * 0.3, -length * 0.2), tip);
    p.setPen(QPen(QColor(30, 60, 110), 1.5));
    p.setBrush(QColor(255, 255, 255));
    p.drawPath(vane);
    p.drawLine(tip, tip + QPointF(length * 0.55, -length * 0.7));
}

enum class Mark { Tick, Cross, Exclamation, Pause };

QPixmap statePicture(const QColor& fill, Mark mark) {
    QPixmap pixmap = blank(16, 16);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(fill.darker(140));
    p.setBrush(fill);
    p.drawEllipse(QRectF(1, 1, 14, 14));
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    switch (mark) {
        case Mark::Tick:
            p.drawPolyline(QPolygonF({QPointF(4.5, 8.5), QPointF(7, 11), QPointF(11.5, 5.5)}));
            break;
        case Mark::Cross:
            p.drawLine(QPointF(5, 5), QPointF(11, 11));
            p.drawLine(QPointF(11, 5), QPointF(5, 11));
            break;
        case Mark::Exclamation:
            p.drawLine(QPointF(8, 4), QPointF(8, 9));
            p.drawPoint(QPointF(8, 12));
            break;
        case Mark::Pause:
            p.drawLine(QPointF(6, 5), QPointF(6, 11));
            p.drawLine(QPointF(10, 5), QPointF(10, 11));
            break;
    }
    return pixmap;
}

}  // namespace

QIcon windowIconPicture() {
    QPixmap pixmap = blank(32, 32);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(75, 138, 207));
    p.drawRoundedRect(QRectF(0, 0, 32, 32), 6, 6);
    drawDrum(p, QRectF(6, 5, 16, 22), QColor(230, 240, 250), QColor(30, 60, 110));
    drawQuill(p, QPointF(16, 28), 16);
    return QIcon(pixmap);
}

QPixmap logoPicture() {
    QPixmap pixmap = blank(217, 96);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    drawDrum(p, QRectF(78, 14, 52, 68), QColor(230, 240, 250), QColor(30, 60, 110));
    drawQuill(p, QPointF(112, 86), 56);
    return pixmap;
}

QPixmap closePicture() {
    QPixmap pixmap = blank(52, 49);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // A power symbol: an open ring and a stroke through its gap.
    const QRectF ring(10, 9, 32, 32);
    p.drawArc(ring, 120 * 16, 300 * 16);
    p.drawLine(QPointF(26, 5), QPointF(26, 24));
    return pixmap;
}

QPixmap presentPicture() {
    return statePicture(QColor(40, 160, 60), Mark::Tick);
}

QPixmap missingPicture() {
    return statePicture(QColor(210, 40, 40), Mark::Cross);
}

QPixmap appliedPicture() {
    return statePicture(QColor(150, 150, 150), Mark::Tick);
}

QPixmap changedPicture() {
    return statePicture(QColor(235, 160, 20), Mark::Exclamation);
}

QPixmap interruptedPicture() {
    return statePicture(QColor(140, 60, 170), Mark::Pause);
}

}  // namespace qm
