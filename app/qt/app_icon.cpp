#include "app/qt/app_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>

namespace tolvane {

namespace {

const QColor kChipBody(38, 50, 64);
const QColor kChipEdge(20, 28, 38);
const QColor kPin(176, 184, 194);
const QColor kArrow(0, 120, 215);  // the progress bar's blue
const QColor kArrowEdge(255, 255, 255);

}  // namespace

QImage DrawTolvaneIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Drawn on a 64-unit grid, scaled to the size.
    painter.scale(size / 64.0, size / 64.0);

    // Pins: fewer at small sizes, where four per side would merge into a bar.
    const int pins = size < 24 ? 2 : size < 48 ? 3 : 4;
    const double pinSpan = 36.0;
    const double pinHeight = std::min(5.0, pinSpan / (2.0 * pins));
    for (int i = 0; i < pins; ++i) {
        const double centre = 14.0 + pinSpan * (i + 0.5) / pins;
        painter.fillRect(QRectF(4.0, centre - pinHeight / 2, 9.0, pinHeight), kPin);
        painter.fillRect(QRectF(51.0, centre - pinHeight / 2, 9.0, pinHeight), kPin);
    }

    // The chip.
    painter.setPen(QPen(kChipEdge, 2.0));
    painter.setBrush(kChipBody);
    painter.drawRoundedRect(QRectF(12.0, 12.0, 40.0, 40.0), 5.0, 5.0);

    // The arrow, from above the chip down into it.
    QPolygonF arrow;
    arrow << QPointF(26.0, 2.0) << QPointF(38.0, 2.0) << QPointF(38.0, 28.0) << QPointF(47.0, 28.0)
          << QPointF(32.0, 45.0) << QPointF(17.0, 28.0) << QPointF(26.0, 28.0);
    painter.setPen(QPen(kArrowEdge, size < 32 ? 3.0 : 2.5, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    painter.setBrush(kArrow);
    painter.drawPolygon(arrow);
    painter.end();
    return image;
}

QIcon TolvaneIcon() {
    QIcon icon;
    for (int size : {16, 20, 24, 32, 40, 48, 64, 128, 256}) icon.addPixmap(QPixmap::fromImage(DrawTolvaneIcon(size)));
    return icon;
}

}  // namespace tolvane
