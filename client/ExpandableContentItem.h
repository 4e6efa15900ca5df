#pragma once

// The base of every side-bar tab header and tab content: the sizing contract
// the side bar lays out by, and the hooks a content overrides to size itself
// inside its tear-out panel.

#include <QSizeF>
#include <QString>
#include <QWidget>

namespace FSpace::Client {

class ExpandableContentItem : public QWidget {
    Q_OBJECT
public:
    explicit ExpandableContentItem(QWidget* parent = nullptr);

    // On a header: the whole tab is out of the side bar. On a content: the
    // content is collapsed under its header.
    bool hideContent() const { return m_hideContent; }
    void setHideContent(bool hide) { m_hideContent = hide; }

    bool isInHUDPanel() const { return m_isInHUDPanel; }
    void setIsInHUDPanel(bool in) { m_isInHUDPanel = in; }

    // The height taken in the side bar; a stored 0 takes (and keeps) the
    // current frame height on the first read.
    double contentHeight();
    void setContentHeight(double height) { m_contentHeight = height; }

    const QString& label() const { return m_label; }
    void setLabel(const QString& label) { m_label = label; }

    // (0, 0): no preference.
    QSizeF hudContentSize() const { return m_hudContentSize; }
    void setHudContentSize(QSizeF size) { m_hudContentSize = size; }

    virtual QSizeF initializeHUDContentSize();
    virtual double initializeContentHeightForMaxWidth(double width);
    virtual QSizeF preferredHUDContentSizeForMaxSize(QSizeF size);
    // Width / height the panel keeps; 0 keeps none.
    virtual double fixHUDAspectRatio();

private:
    bool m_hideContent = false;
    bool m_isInHUDPanel = false;
    double m_contentHeight = 0;
    QString m_label;
    QSizeF m_hudContentSize;
};

}  // namespace FSpace::Client
