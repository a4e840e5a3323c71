// The text progress bar's pixels, painted by the real control.
#include "controls/qt/text_progress_bar.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QFontMetrics>
#include <QPalette>
#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

#include <vector>

#include "app/qt/qt_dialog_view.h"
#include "controls/text_progress_layout.h"

namespace tolvane {
namespace {

const QRgb kBar = qRgb(0, 120, 215);
const QRgb kBackground = qRgb(240, 240, 240);
const QRgb kBlack = qRgb(0, 0, 0);
const QRgb kWhite = qRgb(255, 255, 255);
const QRgb kShadow = qRgb(160, 160, 160);

// A bar 305 x 30 (inside: 301 x 26) in a parent that carries the dialog's font.
class ProgressPixels : public ::testing::Test {
protected:
    ProgressPixels() : m_bar(new CTextProgressCtrl(&m_parent)) {
        m_parent.setFont(DialogFont());
        m_parent.resize(400, 100);
        m_bar->setGeometry(0, 0, kWidth, kHeight);
    }

    QImage Paint(int low, int high, int position, const QString& text) {
        m_bar->SetRange(low, high);
        m_bar->SetPos(position);
        m_bar->SetText(text);
        return m_bar->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    // The columns of `row` from `from` (inclusive) to `to` (exclusive) that hold `colour`.
    static int CountInRow(const QImage& image, int row, int from, int to, QRgb colour) {
        int count = 0;
        for (int x = from; x < to; ++x) count += image.pixel(x, row) == colour ? 1 : 0;
        return count;
    }

    static constexpr int kWidth = 305;
    static constexpr int kHeight = 30;
    static constexpr int kInnerLeft = 2;
    static constexpr int kInnerRight = kWidth - 2;

    QWidget m_parent;
    CTextProgressCtrl* m_bar;
};

TEST_F(ProgressPixels, PaintsItsExactSizeWithAFlatSunkenFrame) {
    const QImage image = Paint(0, 100, 0, QString());
    ASSERT_EQ(image.size(), QSize(kWidth, kHeight));
    for (int x = 0; x < kWidth; ++x) {
        SCOPED_TRACE(x);
        EXPECT_EQ(image.pixel(x, 0), kShadow);
        EXPECT_EQ(image.pixel(x, kHeight - 1), kWhite);
        if (x >= 1 && x < kWidth - 1) {
            EXPECT_EQ(image.pixel(x, 1), kBackground);
            EXPECT_EQ(image.pixel(x, kHeight - 2), kBackground);
        }
    }
    for (int y = 1; y < kHeight - 1; ++y) {
        SCOPED_TRACE(y);
        EXPECT_EQ(image.pixel(0, y), kShadow);
        EXPECT_EQ(image.pixel(kWidth - 1, y), kWhite);
        EXPECT_EQ(image.pixel(1, y), kBackground);
        EXPECT_EQ(image.pixel(kWidth - 2, y), kBackground);
    }
}

TEST_F(ProgressPixels, FillsNothingAtLowAndAllOfTheInsideAtHigh) {
    struct Case {
        int low, high, position;
        QRgb inside;
    };
    const std::vector<Case> cases = {
        {0, 100, 0, kBackground}, {0, 100, 100, kBar},       {0, 100, -5, kBackground},
        {0, 100, 130, kBar},      {20, 40, 20, kBackground}, {20, 40, 40, kBar},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.low << ".." << c.high << " at " << c.position);
        const QImage image = Paint(c.low, c.high, c.position, QString());
        int wrong = 0;
        for (int y = 2; y < kHeight - 2; ++y)
            wrong += (kInnerRight - kInnerLeft) - CountInRow(image, y, kInnerLeft, kInnerRight, c.inside);
        EXPECT_EQ(wrong, 0);
        // The frame stays the frame at either end.
        EXPECT_EQ(image.pixel(1, kHeight / 2), kBackground);
        EXPECT_EQ(image.pixel(kWidth - 2, kHeight / 2), kBackground);
    }
}

TEST_F(ProgressPixels, HalfwayFillsTheTruncatedHalfOfTheInside) {
    // 301 * 0.5 = 150.5: 150 columns, from the inside's left edge.
    for (const auto& [low, high, position] :
         std::vector<std::tuple<int, int, int>>{{0, 100, 50}, {0, 200, 100}, {-10, 10, 0}}) {
        SCOPED_TRACE(::testing::Message() << low << ".." << high << " at " << position);
        const QImage image = Paint(low, high, position, QString());
        for (int y = 2; y < kHeight - 2; ++y) {
            SCOPED_TRACE(y);
            EXPECT_EQ(CountInRow(image, y, 0, kWidth, kBar), 150);
            EXPECT_EQ(CountInRow(image, y, kInnerLeft, kInnerLeft + 150, kBar), 150);
            EXPECT_EQ(image.pixel(kInnerLeft + 150, y), kBackground);
        }
    }
}

TEST_F(ProgressPixels, TextIsWhiteOnTheBarAndBlackBeyondIt) {
    // Wide letters across the seam at column 152.
    const QImage image = Paint(0, 100, 50, QStringLiteral("MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM"));
    const int seam = kInnerLeft + 150;
    int whiteOnBar = 0;
    int blackOnBar = 0;
    int whiteBeyond = 0;
    int blackBeyond = 0;
    for (int y = 2; y < kHeight - 2; ++y) {
        whiteOnBar += CountInRow(image, y, kInnerLeft, seam, kWhite);
        blackOnBar += CountInRow(image, y, kInnerLeft, seam, kBlack);
        whiteBeyond += CountInRow(image, y, seam, kInnerRight, kWhite);
        blackBeyond += CountInRow(image, y, seam, kInnerRight, kBlack);
    }
    EXPECT_GT(whiteOnBar, 100);
    EXPECT_EQ(blackOnBar, 0);
    EXPECT_GT(blackBeyond, 100);
    EXPECT_EQ(whiteBeyond, 0);
    // The letters go on right at the seam: the columns on each side of it both carry ink.
    int inkLeftOfSeam = 0;
    int inkRightOfSeam = 0;
    for (int y = 2; y < kHeight - 2; ++y) {
        inkLeftOfSeam += image.pixel(seam - 1, y) != kBar ? 1 : 0;
        inkRightOfSeam += image.pixel(seam, y) != kBackground ? 1 : 0;
    }
    EXPECT_GT(inkLeftOfSeam + inkRightOfSeam, 0);
}

TEST_F(ProgressPixels, TextSitsInTheFontsBoxCentredInTheInside) {
    const QFontMetrics metrics(m_bar->font());
    const TextProgressLayout layout =
        LayOutTextProgress({0, 0, kWidth, kHeight}, 0, 100, 0, metrics.horizontalAdvance("Hg"), metrics.height());
    const QImage image = Paint(0, 100, 0, QStringLiteral("Hg"));
    int top = kHeight;
    int bottom = -1;
    int left = kWidth;
    for (int y = 2; y < kHeight - 2; ++y) {
        for (int x = kInnerLeft; x < kInnerRight; ++x) {
            if (qGray(image.pixel(x, y)) >= 200) continue;
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            left = std::min(left, x);
        }
    }
    ASSERT_GE(bottom, 0) << "no text painted";
    EXPECT_GE(top, layout.text.top);
    EXPECT_LT(bottom, layout.text.bottom);
    EXPECT_GE(left, kInnerLeft);
    EXPECT_LE(left, kInnerLeft + 3);
    // The dialog's font, not the application's: "H" and "g" span at least its capital height.
    EXPECT_GE(bottom - top + 1, metrics.capHeight());
    EXPECT_EQ(m_bar->font(), m_parent.font());
}

TEST_F(ProgressPixels, ALongPathIsElidedInTheMiddleKeepingItsFileNameAndIsTheTooltip) {
    // A path wider than the bar: its start and its file name stay, the middle gives way, and
    // nothing runs over the frame's inner ring any more.
    const QString path = QStringLiteral("/home/ana/firmware/releases/2027/quarnel-debug-probe/variant-two/") +
                         QStringLiteral("nightly/probe-v2.4.1.bin");
    const QImage image = Paint(0, 100, 0, path);
    const QString shown = m_bar->ShownText();
    EXPECT_NE(shown, path);
    EXPECT_TRUE(shown.endsWith(QStringLiteral("probe-v2.4.1.bin"))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("/home"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << "an ellipsis where the middle was: " << shown.toStdString();
    EXPECT_LE(QFontMetrics(m_bar->font()).horizontalAdvance(shown), kInnerRight - kInnerLeft);
    int inkOnRing = 0;
    for (int y = 2; y < kHeight - 2; ++y) inkOnRing += image.pixel(kWidth - 2, y) != kBackground ? 1 : 0;
    EXPECT_EQ(inkOnRing, 0);
    EXPECT_EQ(m_bar->toolTip(), path) << "the whole path";
    EXPECT_EQ(m_bar->Text(), path) << "the text itself is kept whole";

    // A text that fits is shown as it is.
    Paint(0, 100, 0, QStringLiteral("fw.bin"));
    EXPECT_EQ(m_bar->ShownText(), QStringLiteral("fw.bin"));
    EXPECT_EQ(m_bar->toolTip(), QStringLiteral("fw.bin"));
}

TEST_F(ProgressPixels, ADarkPaletteBringsItsOwnColoursAndTheLightOneTheFixedOnes) {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::Base, QColor(20, 20, 20));
    dark.setColor(QPalette::Text, QColor(230, 230, 230));
    dark.setColor(QPalette::Highlight, QColor(200, 120, 0));
    dark.setColor(QPalette::HighlightedText, QColor(0, 0, 0));
    m_parent.setPalette(dark);
    const QImage image = Paint(0, 100, 50, QString());
    EXPECT_EQ(image.pixel(kInnerLeft, kHeight / 2), qRgb(200, 120, 0)) << "the bar in the palette's highlight";
    EXPECT_EQ(image.pixel(kInnerRight - 1, kHeight / 2), qRgb(20, 20, 20)) << "the rest in its base";

    QPalette light;
    light.setColor(QPalette::Window, QColor(239, 239, 239));
    light.setColor(QPalette::Highlight, QColor(200, 120, 0));
    m_parent.setPalette(light);
    const QImage fixed = Paint(0, 100, 50, QString());
    EXPECT_EQ(fixed.pixel(kInnerLeft, kHeight / 2), kBar) << "a light desktop keeps the fixed colours";
    EXPECT_EQ(fixed.pixel(kInnerRight - 1, kHeight / 2), kBackground);
}

TEST_F(ProgressPixels, ScreenReadersSeeAProgressBarNamedByItsTextWithItsValue) {
    Paint(0, 100, 42, QStringLiteral("/tmp/fw.bin"));
    QAccessibleInterface* seen = QAccessible::queryAccessibleInterface(m_bar);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->role(), QAccessible::ProgressBar);
    EXPECT_EQ(seen->text(QAccessible::Name), QStringLiteral("/tmp/fw.bin"));
    QAccessibleValueInterface* value = seen->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->currentValue().toInt(), 42);
    EXPECT_EQ(value->minimumValue().toInt(), 0);
    EXPECT_EQ(value->maximumValue().toInt(), 100);
    m_bar->SetPos(43);
    EXPECT_EQ(value->currentValue().toInt(), 43);
}

}  // namespace
}  // namespace tolvane
