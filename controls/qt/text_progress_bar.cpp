#include "controls/qt/text_progress_bar.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include "controls/middle_elision.h"
#include "controls/text_progress_layout.h"

namespace tolvane {

namespace {

const QColor kFrameShadow(160, 160, 160);
const QColor kFrameLight(255, 255, 255);

QColor ToQColor(const Rgb& rgb) { return QColor(rgb.red, rgb.green, rgb.blue); }

QRect ToQRect(const PixelRect& rect) { return QRect(rect.left, rect.top, rect.Width(), rect.Height()); }

// A desktop palette whose windows are dark: a dark or a high-contrast theme.
bool IsDarkPalette(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

// Screen readers' view of the bar: a progress bar, named by its text, with its value.
class TextProgressAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit TextProgressAccessible(CTextProgressCtrl* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name) return Bar()->Text();
        if (kind == QAccessible::Value) return QString::number(Bar()->Pos());
        return QAccessibleWidget::text(kind);
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QVariant currentValue() const override { return Bar()->Pos(); }
    void setCurrentValue(const QVariant&) override {}  // the worker moves it, not the user
    QVariant maximumValue() const override { return Bar()->High(); }
    QVariant minimumValue() const override { return Bar()->Low(); }
    QVariant minimumStepSize() const override { return 1; }

private:
    CTextProgressCtrl* Bar() const { return static_cast<CTextProgressCtrl*>(widget()); }
};

QAccessibleInterface* TextProgressFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("tolvane::CTextProgressCtrl") && object != nullptr && object->isWidgetType()) {
        return new TextProgressAccessible(static_cast<CTextProgressCtrl*>(object));
    }
    return nullptr;
}

}  // namespace

void InstallTextProgressAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(TextProgressFactory);
        return true;
    }();
    (void)installed;
}

CTextProgressCtrl::CTextProgressCtrl(QWidget* parent) : QWidget(parent) {
    InstallTextProgressAccessibility();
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
    if (position == m_position) return;
    m_position = position;
    update();
    QAccessibleValueChangeEvent changed(this, position);
    QAccessible::updateAccessibility(&changed);
}

void CTextProgressCtrl::SetText(const QString& text) {
    m_text = text;
    setToolTip(text);  // the whole path, when the bar shows it elided
    update();
    QAccessibleEvent named(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&named);
}

QString CTextProgressCtrl::ShownText() const {
    const int room = width() - 2 * PROGRESS_FRAME_WIDTH;
    const QFontMetrics metrics(font());
    const QString ellipsis(QChar(0x2026));
    const auto elidedForm = [&](size_t head, size_t tail) {
        return m_text.left(static_cast<qsizetype>(head)) + ellipsis + m_text.right(static_cast<qsizetype>(tail));
    };
    const MiddleElision elision =
        ElideInTheMiddle(static_cast<size_t>(m_text.size()), metrics.horizontalAdvance(m_text), room,
                         [&](size_t head, size_t tail) { return metrics.horizontalAdvance(elidedForm(head, tail)); });
    return elision.elided ? elidedForm(elision.head, elision.tail) : m_text;
}

CTextProgressCtrl::Colours CTextProgressCtrl::PaintColours() const {
    const QPalette& desktop = palette();
    if (IsDarkPalette(desktop)) {
        return {desktop.color(QPalette::Highlight), desktop.color(QPalette::Base), desktop.color(QPalette::Text),
                desktop.color(QPalette::HighlightedText)};
    }
    return {ToQColor(PROGRESS_BAR_COLOUR), ToQColor(PROGRESS_BACKGROUND_COLOUR), ToQColor(PROGRESS_TEXT_COLOUR),
            ToQColor(PROGRESS_TEXT_ON_BAR_COLOUR)};
}

void CTextProgressCtrl::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) update();
    QWidget::changeEvent(event);
}

void CTextProgressCtrl::paintEvent(QPaintEvent*) {
    const int width = this->width();
    const int height = this->height();
    if (width <= 0 || height <= 0) return;

    const qreal ratio = devicePixelRatioF();
    QImage image(QSize(width, height) * ratio, QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);

    const QFontMetrics metrics(font());
    const QString shown = ShownText();
    const Colours colours = PaintColours();
    const TextProgressLayout layout = LayOutTextProgress({0, 0, width, height}, m_low, m_high, m_position,
                                                         metrics.horizontalAdvance(shown), metrics.height());
    {
        QPainter painter(&image);
        painter.fillRect(QRect(0, 0, width, height), colours.background);

        // fillRect rather than drawLine, so no pen width or antialiasing can spread a line.
        painter.fillRect(QRect(0, 0, width, 1), kFrameShadow);              // top
        painter.fillRect(QRect(0, 0, 1, height), kFrameShadow);             // left
        painter.fillRect(QRect(0, height - 1, width, 1), kFrameLight);      // bottom
        painter.fillRect(QRect(width - 1, 1, 1, height - 1), kFrameLight);  // right

        const QRect bar = ToQRect(layout.bar);
        if (!bar.isEmpty()) painter.fillRect(bar, colours.bar);

        painter.setFont(font());
        const QPoint baseline(layout.text.left, layout.text.top + metrics.ascent());
        painter.setPen(colours.text);
        painter.drawText(baseline, shown);
        if (!bar.isEmpty()) {
            painter.setClipRect(bar);
            painter.setPen(colours.textOnBar);
            painter.drawText(baseline, shown);
        }
    }
    QPainter(this).drawImage(0, 0, image);
}

}  // namespace tolvane
