/*
 * Paints the client's small pictures in code and serves them by file name. The first lookup runs
 * each painting function once and stores the results in a hash that later calls only read. Since
 * pixmaps are made at that moment, the GUI application object must exist before the first call.
 * Most pictures start from the same transparent square; the splash tile and the application icon
 * set their own, larger size.
 */
#include "FFDrawnImages.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include "ParticipantListRules.h"

namespace FSpace::Client {

namespace {

// A new pixmap has undefined content, so it is cleared before anything is painted on it.
QPixmap canvas()
{
    QPixmap pixmap(FFDrawnImages::Size, FFDrawnImages::Size);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

QPixmap disc(QColor color)
{
    QPixmap pixmap = canvas();
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The one-pixel outline is centred on the ellipse's edge, so with the half-pixel offset the
    // disc covers exactly 2 to 14 in both directions.
    p.setPen(QPen(color.darker(140), 1));
    p.setBrush(color);
    p.drawEllipse(QRectF(2.5, 2.5, 11, 11));
    return pixmap;
}

QPixmap screen()
{
    QPixmap pixmap = canvas();
    QPainter p(&pixmap);
    p.setPen(QPen(QColor(60, 60, 60), 1));
    p.setBrush(QColor(110, 170, 230));
    // Without antialiasing a one-pixel pen makes the outline one pixel larger than the rectangle:
    // it covers columns 1 to 14 and rows 2 to 11, so the stand drawn from row 12 touches it.
    p.drawRect(1, 2, 13, 9);
    p.fillRect(6, 12, 4, 1, QColor(60, 60, 60));
    p.fillRect(4, 13, 8, 1, QColor(60, 60, 60));
    return pixmap;
}

QPixmap cursor()
{
    QPixmap pixmap = canvas();
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath arrow;
    arrow.moveTo(4, 1);
    arrow.lineTo(4, 14);
    arrow.lineTo(7, 11);
    arrow.lineTo(9.5, 15);
    arrow.lineTo(11, 14);
    arrow.lineTo(8.5, 10);
    arrow.lineTo(12.5, 10);
    arrow.closeSubpath();
    // The white outline keeps the black arrow visible on dark backgrounds.
    p.setPen(QPen(Qt::white, 1));
    p.setBrush(Qt::black);
    p.drawPath(arrow);
    return pixmap;
}

// A microphone, or a telephone receiver, with a red stroke when on.
QPixmap microphone(bool muted)
{
    QPixmap pixmap = canvas();
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor body = muted ? QColor(120, 120, 120) : QColor(40, 140, 60);
    p.setPen(Qt::NoPen);
    p.setBrush(body);
    p.drawRoundedRect(QRectF(6, 1, 4, 9), 2, 2);
    p.setPen(QPen(body, 1.2));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. Starting
    // at 180 and spanning 180 degrees gives the lower half, whose lowest point (8, 12) is where
    // the stem begins.
    p.drawArc(QRectF(4, 4, 8, 8), 180 * 16, 180 * 16);
    p.drawLine(QPointF(8, 12), QPointF(8, 15));
    if (muted) {
        p.setPen(QPen(QColor(210, 30, 30), 1.6));
        p.drawLine(QPointF(2, 2), QPointF(14, 14));
    }
    return pixmap;
}

QPixmap telephone(bool parked)
{
    QPixmap pixmap = canvas();
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor body = parked ? QColor(200, 120, 20) : QColor(40, 140, 60);
    p.setPen(QPen(body, 3, Qt::SolidLine, Qt::RoundCap));
    // Runs from 20 to 160 degrees, the upper part of the circle, so both ends finish inside the
    // two round ends drawn below.
    p.drawArc(QRectF(2, 4, 12, 12), 20 * 16, 140 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(body);
    p.drawEllipse(QRectF(1, 7, 4, 4));
    p.drawEllipse(QRectF(11, 7, 4, 4));
    // The parked state differs in shape as well as colour: two upright bars appear under the
    // handle.
    if (parked) {
        p.setBrush(QColor(200, 120, 20));
        p.drawRect(QRectF(6, 11, 1.5, 4));
        p.drawRect(QRectF(8.5, 11, 1.5, 4));
    }
    return pixmap;
}

// The menu bar's recording mark: a red dot in a grey ring.
QPixmap recording()
{
    QPixmap pixmap = canvas();
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(90, 90, 90), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(210, 30, 30));
    // The dot has a radius of 3.5 and the ring's inner edge lies at 5.75, which leaves a
    // transparent gap of 2.25 between them.
    p.drawEllipse(QRectF(4.5, 4.5, 7, 7));
    return pixmap;
}

// The splash pattern's tile: light blue with a darker diagonal.
QPixmap splashTile()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(QColor(225, 236, 250));
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(200, 218, 242), 6));
    // Both ends lie outside the 32-pixel tile, so the line's caps are clipped and the stripe
    // reaches the tile's corners at full length.
    p.drawLine(QPointF(-4, 36), QPointF(36, -4));
    return pixmap;
}

// The application's small icon: a rounded blue square with a white bar
// and chevron.
QPixmap applicationIcon()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 103, 230));
    p.drawRoundedRect(QRectF(1, 1, 30, 30), 7, 7);
    p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(10, 8), QPointF(10, 24));
    p.drawPolyline(QPolygonF({QPointF(22, 8), QPointF(13, 16), QPointF(22, 24)}));
    return pixmap;
}

// Keys have the form "name.type", as imageNamed puts them together. The static is filled by a
// lambda that runs on the first call only, and callers get a reference to the same hash.
const QHash<QString, QPixmap>& bundle()
{
    static const QHash<QString, QPixmap> pictures = [] {
        QHash<QString, QPixmap> all;
        const QColor colors[7] = {QColor(220, 40, 40),  QColor(240, 140, 30), QColor(50, 170, 60),
                                  QColor(40, 190, 210), QColor(40, 90, 220),  QColor(140, 60, 190),
                                  QColor(240, 120, 180)};
        const auto& names = participantColorPictures();
        // Names and colours are paired by position, so a change in the order of one needs the same
        // change in the other, and there may be no more than seven names.
        for (size_t i = 0; i < names.size(); ++i)
            all.insert(QString::fromLatin1(names[i]) + ".png", disc(colors[i]));
        all.insert(QString::fromLatin1(participantActionPicture(true, false)) + ".png", screen());
        all.insert(QString::fromLatin1(participantActionPicture(false, true)) + ".png", cursor());
        for (bool on : {true, false}) {
            // The same flag picks the name and the drawing: "on" stands for muted here and for
            // parked in the next line.
            all.insert(QString::fromLatin1(participantMicrophonePicture(on)) + ".ico", microphone(on));
            all.insert(QString::fromLatin1(participantTelephonePicture(on)) + ".ico", telephone(on));
        }
        all.insert(QStringLiteral("Kalmo_Icon_small.png"), applicationIcon());
        all.insert(QStringLiteral("Menubar_Icon_Recording_1.png"), recording());
        all.insert(QStringLiteral("SplashBG.png"), splashTile());
        return all;
    }();
    return pictures;
}

}  // namespace

QPixmap FFDrawnImages::imageNamed(const QString& name, const QString& type)
{
    return bundle().value(name + "." + type);
}

QStringList FFDrawnImages::names()
{
    QStringList all = bundle().keys();
    // The hash has no defined order, so sorting makes the list the same on each call.
    all.sort();
    return all;
}

}  // namespace FSpace::Client
