// The notification panel's content: a rounded light gradient, the
// application icon, the title in bold and the message, its last visible
// line cut with an ellipsis. The message is drawn as plain text. GUI thread.
#pragma once

#include <QFont>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace FSpace::Client {

class FFNotificationView : public QWidget {
    Q_OBJECT
public:
    FFNotificationView(const QString& title, QWidget* parent = nullptr);

    const QString& title() const { return m_title; }
    const QString& message() const { return m_message; }
    void setMessage(const QString& message);

    // 48 for a message that fits one line beside the icon, else the message
    // font's size + 52.
    double viewHeightForMessage(const QString& message) const;

    const QFont& titleFont() const { return m_titleFont; }
    const QFont& msgFont() const { return m_msgFont; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_appIcon;
    QFont m_titleFont;
    QFont m_msgFont;
    QString m_title;
    QString m_message;
};

}  // namespace FSpace::Client
