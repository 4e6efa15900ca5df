// The picture of a pointing arrow: an arrow (left button) or a bubble (any
// other button) filled with the participant's colour. The shapes are 8-bit
// grey pictures whose dark pixels paint ("Pointer_Arrow_Mask",
// "Pointer_Bubble_Mask"); their outlines are kept beside them. GUI thread.
#pragma once
#include "RemoteViewRules.h"

#include <QColor>
#include <QImage>
#include <QWidget>

namespace FSpace::Client {

class ArrowView : public QWidget {
    Q_OBJECT
public:
    static constexpr int Width = 55;
    static constexpr int Height = 48;

    explicit ArrowView(QWidget* parent = nullptr);

    // The pointer pictures by name, drawn once on first use; a null image
    // for any other name.
    static QImage pointerImage(const QString& name);
    // The class-wide masks and outlines.
    static const QImage& arrowMask();
    static const QImage& bubbleMask();
    static const QImage& arrowOutline();
    static const QImage& bubbleOutline();

    // An 8-bit grey mask of the image's size: white where nothing is drawn,
    // the image drawn over it without smoothing.
    static QImage createMaskFromImage(const QImage& image);
    // The mask filled with the colour: each pixel lets through as much of it
    // as the mask is dark. The outline does not enter the picture.
    static QImage pointerWithColor(const QColor& color, const QImage& mask, const QImage& outline);

    // The offset the caller subtracts from the point for the trigger; a new
    // trigger draws its shape in the current colour first.
    RvPoint updateCursor(int trigger);

    QColor shapeColor() const { return m_shapeColor; }
    void setShapeColor(const QColor& color) { m_shapeColor = color; }
    const QImage& shapeImage() const { return m_shapeImage; }
    void setShapeImage(const QImage& image);
    int buttonState() const { return m_buttonState; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_shapeColor;
    QImage m_shapeImage;
    int m_buttonState = 0;
};

}  // namespace FSpace::Client
