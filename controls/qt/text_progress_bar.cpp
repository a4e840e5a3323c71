#include "controls/qt/text_progress_bar.h"

#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include "controls/text_progress_layout.h"

namespace tolvane {

namespace {

const QColor kFrameShadow(160, 160, 160);
const QColor kFrameLight(255, 255, 255);

QColor ToQColor(const Rgb& rgb) { return QColor(rgb.red, rgb.green, rgb.blue); }

QRect ToQRect(const PixelRect& rect) { return QRect(rect.left, rect.top, rect.Width(), rect.Height()); }

}  // namespace

CTextProgressCtrl::CTextProgressCtrl(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    // Every pixel is painted in paintEvent; Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CTextProgressCtrl::SetRange(int low, int high) {
    m_low = low;
    m_high = high;
    update();
}

void CTextProgressCtrl::SetPos(int position) {
    m_position = position;
    update();
}

void CTextProgressCtrl::SetText(const QString& text) {
    m_text = text;
    update();
}

void CTextProgressCtrl::paintEvent(QPaintEvent*) {
    const int width = this->width();
    const int height = this->height();
    if (width <= 0 || height <= 0) return;

    const qreal ratio = devicePixelRatioF();
    QImage image(QSize(width, height) * ratio, QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);

    const QFontMetrics metrics(font());
    const TextProgressLayout layout = LayOutTextProgress({0, 0, width, height}, m_low, m_high, m_position,
                                                         metrics.horizontalAdvance(m_text), metrics.height());
    {
        QPainter painter(&image);
        painter.fillRect(QRect(0, 0, width, height), ToQColor(PROGRESS_BACKGROUND_COLOUR));

        // fillRect rather than drawLine, so no pen width or antialiasing can spread a line.
        painter.fillRect(QRect(0, 0, width, 1), kFrameShadow);               // top
        painter.fillRect(QRect(0, 0, 1, height), kFrameShadow);              // left
        painter.fillRect(QRect(0, height - 1, width, 1), kFrameLight);       // bottom
        painter.fillRect(QRect(width - 1, 1, 1, height - 1), kFrameLight);   // right

        const QRect bar = ToQRect(layout.bar);
        if (!bar.isEmpty()) painter.fillRect(bar, ToQColor(PROGRESS_BAR_COLOUR));

        painter.setFont(font());
        const QPoint baseline(layout.text.left, layout.text.top + metrics.ascent());
        painter.setPen(ToQColor(PROGRESS_TEXT_COLOUR));
        painter.drawText(baseline, m_text);
        if (!bar.isEmpty()) {
            painter.setClipRect(bar);
            painter.setPen(ToQColor(PROGRESS_TEXT_ON_BAR_COLOUR));
            painter.drawText(baseline, m_text);
        }
    }
    QPainter(this).drawImage(0, 0, image);
}

}  // namespace tolvane
