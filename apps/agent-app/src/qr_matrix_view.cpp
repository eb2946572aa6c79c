/*
 * Shows a link as a QR code on a white rounded card, or as a grey placeholder with a caption when
 * no code could be made. setLink regenerates the matrix, fixes the widget to the new size hint and
 * repaints, so the size always matches whether a code exists.
 */
#include "harrowlin/app/qr_matrix_view.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "harrowlin/app/panel_style.h"

namespace harrowlin::app {

// side_ is set in the initializer list before setLink runs, because setLink sizes the widget from
// it.
QRMatrixView::QRMatrixView(std::string link, qreal side, QWidget* parent)
    : QWidget(parent), side_(side) {
    setLink(std::move(link));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void QRMatrixView::setLink(std::string link) {
    link_ = std::move(link);
    // A failed generation leaves an empty matrix rather than an error.
    matrix_ = agent::TerminalQRCode::matrix(link_).value_or(agent::QRMatrix{});
    setFixedSize(sizeHint());
    update();
}

QSize QRMatrixView::sizeHint() const {
    const int side = static_cast<int>(std::ceil(side_));
    // With a code, the card adds kMargin on each side. The side is rounded up first, so 100.4
    // becomes 101.
    return hasCode() ? QSize(side + 2 * kMargin, side + 2 * kMargin) : QSize(side, side);
}

void QRMatrixView::drawMatrix(QPainter& painter, const agent::QRMatrix& matrix, qreal width) {
    const std::size_t n = matrix.size();
    if (n == 0) return;
    const qreal cell = width / static_cast<qreal>(n);
    // Each module is drawn ceil(cell) wide, so neighbours overlap instead of leaving gaps at
    // fractional edges. For example, 160 px over 29 modules gives cells of about 5.52 and squares
    // of 6.
    const qreal dot = std::ceil(cell);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < matrix[r].size(); ++c) {
            if (matrix[r][c])
                painter.drawRect(
                    QRectF(cell * static_cast<qreal>(c), cell * static_cast<qreal>(r), dot, dot));
        }
    }
}

void QRMatrixView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    if (!hasCode()) {
        card.addRoundedRect(QRectF(0, 0, side_, side_), kCornerRadius, kCornerRadius);
        QColor grey(Qt::gray);
        grey.setAlphaF(0.2);
        painter.fillPath(card, grey);
        painter.setFont(PanelStyle::font(PanelStyle::Font::caption));
        painter.setPen(PanelStyle::secondary(palette()));
        painter.drawText(QRectF(0, 0, side_, side_), Qt::AlignCenter,
                         QStringLiteral("QR 생성 실패"));
        return;
    }
    card.addRoundedRect(QRectF(0, 0, side_ + 2 * kMargin, side_ + 2 * kMargin), kCornerRadius,
                        kCornerRadius);
    // Clipping to the card keeps modules from showing past its rounded corners.
    painter.setClipPath(card);
    painter.fillPath(card, Qt::white);
    painter.translate(kMargin, kMargin);
    drawMatrix(painter, matrix_, side_);
}

}  // namespace harrowlin::app
