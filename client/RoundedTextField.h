// The chat's message field: wrapping text in a rounded rectangle. Return
// sends (returnPressed) and adds no line. GUI thread only.
#pragma once

#include <QPlainTextEdit>

namespace FSpace::Client {

class RoundedTextField : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr double CornerRadius = 5;
    static constexpr double StrokeWidth = 2;

    explicit RoundedTextField(QWidget* parent = nullptr);

    QString text() const { return toPlainText(); }
    void setText(const QString& text) { setPlainText(text); }

Q_SIGNALS:
    void returnPressed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace FSpace::Client
