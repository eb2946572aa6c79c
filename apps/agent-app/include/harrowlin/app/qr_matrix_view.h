#pragma once

#include <QWidget>
#include <string>

#include "harrowlin/core/terminal_qr_code.h"

namespace harrowlin::app {

// The pairing link as a QR code on a white card with rounded corners: the dark modules drawn as
// black squares over side x side points with a 12-point white margin (side + 24 square). When the
// link makes no QR code, a grey placeholder of side x side with "QR 생성 실패".
class QRMatrixView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kMargin = 12;
    static constexpr qreal kCornerRadius = 8;

    QRMatrixView(std::string link, qreal side, QWidget* parent = nullptr);

    const std::string& link() const { return link_; }
    void setLink(std::string link);
    // Whether the link made a code (else the placeholder shows).
    bool hasCode() const { return !matrix_.empty(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Paints the modules into a canvas of the given width, from its top-left corner.
    static void drawMatrix(QPainter& painter, const agent::QRMatrix& matrix, qreal width);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::string link_;
    qreal side_;
    agent::QRMatrix matrix_;
};

}  // namespace harrowlin::app
