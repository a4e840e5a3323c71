// The text progress bar on Qt: a flat, sunken bar that shows its text (the firmware path) over
// the fill, black on the background and white on the bar. A plain QWidget that paints itself;
// the geometry and colours are those of controls/text_progress_layout.h.
//
// A text wider than the bar is elided in the middle, so a long path keeps its file name in
// sight; the whole text is the tooltip. On a dark desktop palette (a dark or high-contrast
// theme) the bar paints with the palette's own colours (Highlight, Base, Text, HighlightedText)
// instead of the fixed light ones. Screen readers see a progress bar named by its text, with
// its value, minimum and maximum (InstallTextProgressAccessibility).
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace tolvane {

class CTextProgressCtrl : public QWidget {
    Q_OBJECT

public:
    explicit CTextProgressCtrl(QWidget* parent = nullptr);

    // Neither call repaints more than the control itself.
    void SetRange(int low, int high);
    void SetPos(int position);
    void SetText(const QString& text);

    int Low() const { return m_low; }
    int High() const { return m_high; }
    int Pos() const { return m_position; }
    const QString& Text() const { return m_text; }
    // What the bar shows of its text in its width: the text, or the text elided in the middle.
    QString ShownText() const;

    struct Colours {
        QColor bar, background, text, textOnBar;
    };
    // The fixed colours, or on a dark palette the palette's.
    Colours PaintColours() const;

protected:
    // Paints the whole client off screen and puts it on screen in one step:
    //   - the client filled with the background colour;
    //   - a flat sunken frame: a 1-pixel line along the client's edge, dark grey (160,160,160)
    //     along the top row and the left column, white along the bottom row and the right
    //     column (the bottom-left corner white, the top-right corner grey); the second pixel of
    //     the 2-pixel frame keeps the background colour, so the frame reads as one flat,
    //     recessed line;
    //   - the bar filled with the bar colour;
    //   - the text in the text colour, unclipped, then again in the text-on-bar colour clipped
    //     to the bar, so each letter changes colour exactly where the bar ends.
    // The text is drawn in the widget's font, which it takes from the dialog.
    void paintEvent(QPaintEvent* event) override;

    void changeEvent(QEvent* event) override;

private:
    int m_low = 0;
    int m_high = 100;
    int m_position = 0;
    QString m_text;
};

// Lets screen readers see every CTextProgressCtrl as a progress bar (once per application).
void InstallTextProgressAccessibility();

}  // namespace tolvane
