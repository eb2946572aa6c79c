#pragma once

// The panel's look: its text styles, colours, the symbols it draws itself (so that they show the
// same on every desktop, with or without an icon theme), and two small controls.

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QString>
#include <QWidget>

class QTimer;

namespace harrowlin::app::PanelStyle {

enum class Font { headline, body, callout, caption, caption2, monospacedCallout };

// The text style; Korean text uses the CJK font when it is installed.
QFont font(Font style);
// The application font family the panel asks for first: "Noto Sans CJK KR" when installed.
QString preferredFamily();

QColor secondary(const QPalette& palette);
QColor tint();
QColor red();
QColor green();
QColor orange();

// Paints the named symbol ("checkmark.circle.fill", "exclamationmark.triangle.fill",
// "exclamationmark.triangle", "macbook.and.iphone", "person.crop.circle.badge.checkmark",
// "chevron.left.forwardslash.chevron.right", "g.circle.fill", "antenna.radiowaves.left.and.right",
// "doc.on.doc") into the rectangle; an unknown name paints nothing.
void paintSymbol(QPainter& painter, const QString& name, const QRectF& rect, const QColor& colour);
QIcon symbolIcon(const QString& name, const QColor& colour, int size);

// The text cut to at most maxLines lines of the width, the last one ending in "…" when cut.
QString limitLines(const QString& text, const QFont& font, int width, int maxLines);

// One symbol as a widget.
class SymbolView : public QWidget {
    Q_OBJECT
  public:
    SymbolView(QString name, QColor colour, int size, QWidget* parent = nullptr);
    const QString& name() const { return name_; }
    const QColor& colour() const { return colour_; }
    void setSymbol(QString name, QColor colour);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString name_;
    QColor colour_;
};

// A small on/off switch.
class Switch : public QAbstractButton {
    Q_OBJECT
  public:
    explicit Switch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// A small indeterminate progress indicator that turns while shown.
class Spinner : public QWidget {
    Q_OBJECT
  public:
    explicit Spinner(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {16, 16}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QTimer* timer_;
    int angle_ = 0;
};

}  // namespace harrowlin::app::PanelStyle
