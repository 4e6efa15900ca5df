/*
 * Shows the service's state as four rows of label and value, and puts a content widget into a
 * dialog window. showStatus() has agentFillStatus() fill m_texts, copies the texts to the value
 * labels and lays the rows out again, as a resize does. agentShowInDialogWindow() takes the
 * window's size from the content, which must therefore have its size before the call.
 */
#include "AgentServiceStatusView.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

namespace FSpace {

AgentServiceStatusView::AgentServiceStatusView(BundleText bundleText, QWidget* parent)
    : DialogContentView(parent), m_bundleText(std::move(bundleText))
{
    // The order is that of the texts in showStatus(); both lists must change together.
    const char* keys[] = {"LabelServiceState", "LabelLocalHost", "LabelClientState", "LabelVersion"};
    for (size_t row = 0; row < 4; ++row) {
        m_labels[row] = createLabel(m_bundleText(keys[row]));
    }
    for (size_t row = 0; row < 4; ++row) {
        m_values[row] = createTextField();
    }
    resize(Width, Height);
}

void AgentServiceStatusView::showStatus(const std::string& statusText, const OKRServiceInfo* record)
{
    agentFillStatus(m_texts, statusText, record, m_bundleText);
    const std::string* shown[] = {&m_texts.status, &m_texts.registration, &m_texts.client, &m_texts.version};
    for (size_t row = 0; row < 4; ++row) {
        m_values[row]->setText(QString::fromStdString(*shown[row]));
    }
    layOut();
}

void AgentServiceStatusView::layOut()
{
    std::array<int, 4> widths{};
    std::array<int, 4> heights{};
    for (size_t row = 0; row < 4; ++row) {
        const QSize hint = m_labels[row]->sizeHint();
        widths[row] = hint.width();
        heights[row] = hint.height();
    }
    // The first value's height stands for all four, while the labels are measured one by one.
    const AgentStatusLayout layout =
        agentStatusLayout(width(), height(), widths, heights, m_values[0]->sizeHint().height());
    for (size_t row = 0; row < 4; ++row) {
        const AgentRect& label = layout.labels[row];
        const AgentRect& value = layout.values[row];
        m_labels[row]->setGeometry(label.x, label.y, label.width, label.height);
        m_values[row]->setGeometry(value.x, value.y, value.width, value.height);
    }
}

void AgentServiceStatusView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layOut();
}

void agentShowInDialogWindow(QWidget& window, QWidget& content, const std::string& title)
{
    // The window must have no layout or a QVBoxLayout, as Qt refuses a second layout on a widget.
    auto* layout = qobject_cast<QVBoxLayout*>(window.layout());
    if (layout == nullptr) {
        layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    // Deleting an item removes only the layout's entry; its widget lives on. Content that is
    // already in the window is not hidden, as it is shown again below.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* previous = item->widget(); previous != nullptr && previous != &content) {
            previous->hide();
        }
        delete item;
    }
    // Taken before the layout can stretch the content to the window's old size.
    const QSize size = content.size();
    layout->addWidget(&content);
    content.show();
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen != nullptr ? screen->availableGeometry() : QRect();
    // Content of 400 by 160 in an area 1920 wide starting at 0, 0 lands at x (1920 - 400) / 2 =
    // 760, y 32.
    window.setFixedSize(size);
    // The content's place: the frame goes around it.
    window.setGeometry(area.x() + (area.width() - size.width()) / 2, area.y() + 32, size.width(), size.height());
    window.setWindowTitle(QString::fromStdString(title));
    window.show();
    window.raise();
    window.activateWindow();
}

}  // namespace FSpace
