/*
 * Gives the panel its shared look: a cached font family with a fixed pixel size for each text
 * role, fixed accent colours, and vector icons drawn by name with QPainter. paintSymbol is the one
 * drawing routine. SymbolView calls it on every paint, and symbolIcon calls it once per device
 * pixel ratio to fill a QIcon. Names it does not know draw nothing. limitLines cuts text to a
 * number of wrapped lines at a given width. Switch and Spinner are small self-painting widgets
 * that reuse the same tint and secondary colour.
 */
#include "harrowlin/app/panel_style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTextLayout>
#include <QTimer>
#include <cmath>

namespace harrowlin::app::PanelStyle {

// Picks the first listed family that the font database knows, or else the application's default
// family. The static is filled on the first call only, so fonts installed later are never seen,
// and the first call must come after the application object exists.
QString preferredFamily() {
    static const QString family = [] {
        for (const char* name : {"Noto Sans CJK KR", "Noto Sans KR", "NanumGothic"}) {
            if (QFontDatabase::hasFamily(QString::fromLatin1(name)))
                return QString::fromLatin1(name);
        }
        return QApplication::font().family();
    }();
    return family;
}

QFont font(Font style) {
    QFont font(preferredFamily());
    // Every role starts from the preferred family, and sizes are set in pixels rather than points.
    switch (style) {
        case Font::headline:
            font.setPixelSize(14);
            font.setWeight(QFont::DemiBold);
            break;
        case Font::body:
            font.setPixelSize(13);
            break;
        case Font::callout:
            font.setPixelSize(13);
            break;
        case Font::caption:
            font.setPixelSize(12);
            break;
        case Font::caption2:
            font.setPixelSize(11);
            break;
        case Font::monospacedCallout:
            // Replaces the font outright, so this is the only role that does not use the preferred
            // family.
            font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            font.setPixelSize(13);
            font.setBold(true);
            break;
    }
    return font;
}

// The window text colour at 60% opacity, so it follows whichever palette the widget has.
QColor secondary(const QPalette& palette) {
    QColor colour = palette.color(QPalette::WindowText);
    colour.setAlphaF(0.6);
    return colour;
}

QColor tint() {
    return QColor(0x0A, 0x84, 0xFF);
}
QColor red() {
    return QColor(0xE0, 0x3B, 0x30);
}
QColor green() {
    return QColor(0x28, 0xA7, 0x45);
}
QColor orange() {
    return QColor(0xF0, 0x8C, 0x00);
}

namespace {

// Draws a tick as two strokes through three points placed at fixed fractions of r, so it scales
// with whatever box it is given. Round caps and joins round off the corner and the ends.
void check(QPainter& p, const QRectF& r, qreal width, const QColor& colour) {
    QPainterPath path;
    path.moveTo(r.left() + r.width() * 0.28, r.top() + r.height() * 0.52);
    path.lineTo(r.left() + r.width() * 0.44, r.top() + r.height() * 0.68);
    path.lineTo(r.left() + r.width() * 0.72, r.top() + r.height() * 0.36);
    p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

void person(QPainter& p, const QRectF& r, const QColor& colour, qreal width) {
    p.setPen(QPen(colour, width));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(r);
    const QPointF c = r.center();
    const qreal s = r.width();
    p.drawEllipse(QPointF(c.x(), c.y() - s * 0.12), s * 0.15, s * 0.15);
    QPainterPath body;
    body.moveTo(c.x() - s * 0.3, c.y() + s * 0.32);
    body.quadTo(c.x(), c.y() - s * 0.02, c.x() + s * 0.3, c.y() + s * 0.32);
    p.drawPath(body);
}

}  // namespace

// Saves and restores the painter state, so callers keep their pen, brush and font. Each shape is
// laid out in a square r of side s centred in rect, and all coordinates are fractions of s.
void paintSymbol(QPainter& p, const QString& name, const QRectF& rect, const QColor& colour) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = std::min(rect.width(), rect.height());
    const QRectF r(rect.center().x() - s / 2, rect.center().y() - s / 2, s, s);
    // The stroke is s/12 but never thinner than 1.2. For a 16 px symbol that is about 1.33, and
    // for 12 px it is 1.2.
    const qreal line = std::max<qreal>(1.2, s / 12);
    if (name == QLatin1String("checkmark.circle.fill")) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        // Inset by half a pixel on each side, so the antialiased edge of the disc stays inside the
        // square.
        p.drawEllipse(r.adjusted(0.5, 0.5, -0.5, -0.5));
        // The tick is white on the filled disc and drawn 1.3 times thicker than the normal stroke.
        check(p, r, line * 1.3, Qt::white);
    } else if (name.startsWith(QLatin1String("exclamationmark.triangle"))) {
        QPainterPath triangle;
        triangle.moveTo(r.center().x(), r.top() + s * 0.08);
        triangle.lineTo(r.right() - s * 0.04, r.bottom() - s * 0.1);
        triangle.lineTo(r.left() + s * 0.04, r.bottom() - s * 0.1);
        triangle.closeSubpath();
        const bool filled = name.endsWith(QLatin1String(".fill"));
        p.setPen(QPen(colour, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(filled ? QBrush(colour) : QBrush(Qt::NoBrush));
        p.drawPath(triangle);
        const QColor mark = filled ? QColor(Qt::white) : colour;
        p.setPen(QPen(mark, line * 1.1, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(r.center().x(), r.top() + s * 0.38),
                   QPointF(r.center().x(), r.top() + s * 0.62));
        // With a round cap and a pen of line times 1.1, this point shows as a dot below the bar.
        p.drawPoint(QPointF(r.center().x(), r.top() + s * 0.75));
    } else if (name == QLatin1String("macbook.and.iphone")) {
        p.setPen(QPen(colour, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(r.left() + s * 0.1, r.top() + s * 0.22, s * 0.58, s * 0.4), 1.5,
                          1.5);
        p.drawLine(QPointF(r.left(), r.top() + s * 0.7),
                   QPointF(r.left() + s * 0.72, r.top() + s * 0.7));
        p.setBrush(QColor(Qt::transparent));
        p.drawRoundedRect(QRectF(r.left() + s * 0.74, r.top() + s * 0.34, s * 0.24, s * 0.44), 2,
                          2);
    } else if (name == QLatin1String("person.crop.circle.badge.checkmark")) {
        // The figure takes the top-left 82% of the square and the badge the bottom-right half. The
        // badge is drawn afterwards, so its disc covers that corner of the figure.
        person(p, QRectF(r.left(), r.top(), s * 0.82, s * 0.82), colour, line);
        const QRectF badge(r.left() + s * 0.5, r.top() + s * 0.5, s * 0.5, s * 0.5);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(badge);
        check(p, badge, line, Qt::white);
    } else if (name == QLatin1String("chevron.left.forwardslash.chevron.right")) {
        p.setPen(QPen(colour, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPolygonF left{QPointF(r.left() + s * 0.3, r.top() + s * 0.3),
                       QPointF(r.left() + s * 0.08, r.center().y()),
                       QPointF(r.left() + s * 0.3, r.top() + s * 0.7)};
        QPolygonF right{QPointF(r.right() - s * 0.3, r.top() + s * 0.3),
                        QPointF(r.right() - s * 0.08, r.center().y()),
                        QPointF(r.right() - s * 0.3, r.top() + s * 0.7)};
        p.drawPolyline(left);
        p.drawPolyline(right);
        // The slash runs from upper right to lower left between the two chevrons, spanning 0.2 s
        // horizontally.
        p.drawLine(QPointF(r.center().x() + s * 0.1, r.top() + s * 0.22),
                   QPointF(r.center().x() - s * 0.1, r.top() + s * 0.78));
    } else if (name == QLatin1String("g.circle.fill")) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(r.adjusted(0.5, 0.5, -0.5, -0.5));
        QFont font = p.font();
        // The letter size follows the symbol at 62% of s, with a floor of 6 px for tiny icons. For
        // example, s = 16 gives 9 px.
        font.setPixelSize(std::max(6, static_cast<int>(s * 0.62)));
        font.setBold(true);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(r, Qt::AlignCenter, QStringLiteral("G"));
    } else if (name == QLatin1String("antenna.radiowaves.left.and.right")) {
        p.setPen(QPen(colour, line, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(colour);
        const QPointF c(r.center().x(), r.top() + s * 0.42);
        p.drawEllipse(c, s * 0.07, s * 0.07);
        p.drawLine(c, QPointF(c.x(), r.bottom() - s * 0.05));
        p.setBrush(Qt::NoBrush);
        // Two pairs of arcs around the top of the mast, at radii 0.22 s and 0.4 s. Qt measures
        // angles in sixteenths of a degree, so each pair covers 135° to 225° on the left and −45°
        // to 45° on the right.
        for (qreal radius : {s * 0.22, s * 0.4}) {
            const QRectF arc(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius);
            p.drawArc(arc, 135 * 16, 90 * 16);
            p.drawArc(arc, -45 * 16, 90 * 16);
        }
    } else if (name == QLatin1String("doc.on.doc")) {
        p.setPen(QPen(colour, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(r.left() + s * 0.3, r.top() + s * 0.08, s * 0.55, s * 0.65), 1.5,
                          1.5);
        p.drawRoundedRect(QRectF(r.left() + s * 0.12, r.top() + s * 0.27, s * 0.55, s * 0.65), 1.5,
                          1.5);
    }
    p.restore();
}

// Renders the symbol twice, at 1x and 2x, into transparent pixmaps with the matching device pixel
// ratio, so the painter still works in size by size logical units. For size 16 the icon holds a
// 16×16 and a 32×32 pixmap, and Qt picks one per screen.
QIcon symbolIcon(const QString& name, const QColor& colour, int size) {
    QIcon icon;
    for (const qreal ratio : {1.0, 2.0}) {
        QPixmap pixmap(static_cast<int>(size * ratio), static_cast<int>(size * ratio));
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paintSymbol(painter, name, QRectF(0, 0, size, size), colour);
        // Ends the painting before the pixmap is added to the icon.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// Lays text out with QTextLayout at the given width and takes at most maxLines lines. Each line's
// slice is appended as it is, with nothing added between slices. On the last allowed line, if text
// remains beyond it, everything from that line's start is elided to width with a trailing ellipsis
// instead. With maxLines of zero or less, the result is empty.
QString limitLines(const QString& text, const QFont& font, int width, int maxLines) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    QString result;
    for (int lineNumber = 0; lineNumber < maxLines; ++lineNumber) {
        QTextLine line = layout.createLine();
        // An invalid line means all of the text has been laid out.
        if (!line.isValid()) break;
        // Setting the width is what decides where this line breaks, so it must come before
        // textStart and textLength are read.
        line.setLineWidth(width);
        QString part = text.mid(line.textStart(), line.textLength());
        const bool last = lineNumber == maxLines - 1;
        if (last && line.textStart() + line.textLength() < text.size()) {
            part = QFontMetrics(font).elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
        }
        result += part;
    }
    layout.endLayout();
    return result;
}

// Fixes the widget to a square of the given size. paintSymbol then fills that whole square.
SymbolView::SymbolView(QString name, QColor colour, int size, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), colour_(std::move(colour)) {
    setFixedSize(size, size);
}

void SymbolView::setSymbol(QString name, QColor colour) {
    // Skips the repaint when neither the name nor the colour changed.
    if (name == name_ && colour == colour_) return;
    name_ = std::move(name);
    colour_ = std::move(colour);
    update();
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The whole widget is the drawing box, and paintSymbol centres its square inside it.
    paintSymbol(painter, name_, QRectF(rect()), colour_);
}

// A checkable button painted as a pill-shaped toggle. QAbstractButton flips the checked state on
// click, and paintEvent reads it.
Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// With a fixed size policy, layouts give the switch exactly this size.
QSize Switch::sizeHint() const {
    return {30, 18};
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // At 30×18 the track is 28×16 at (1,1), and the knob is 12 across and sits 2 px inside the
    // track. Its x is 3 when off and 29 − 2 − 12 = 15 when on.
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? tint() : QColor(0xC8, 0xC8, 0xCC));
    // Set before anything is drawn, so the half opacity dims both the track and the knob.
    if (!isEnabled()) p.setOpacity(0.5);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal knob = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

// Each 80 ms tick turns the pattern by 30°, one spoke, so a full turn takes 12 ticks or 960 ms.
Spinner::Spinner(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    setFixedSize(16, 16);
    timer_->setInterval(80);
    connect(timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    p.rotate(angle_);
    // Twelve spokes 30° apart, each running from radius 3.5 to 6.5. The alpha rises from 0.15 on
    // the first spoke to 1.0 on the last, which forms the fading trail.
    for (int i = 0; i < 12; ++i) {
        QColor colour = secondary(palette());
        colour.setAlphaF(0.15 + 0.85 * i / 11.0);
        p.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -3.5), QPointF(0, -6.5));
        p.rotate(30);
    }
}

// The timer runs only while the widget is shown and stops again on hide.
void Spinner::showEvent(QShowEvent*) {
    timer_->start();
}

void Spinner::hideEvent(QHideEvent*) {
    timer_->stop();
}

}  // namespace harrowlin::app::PanelStyle
