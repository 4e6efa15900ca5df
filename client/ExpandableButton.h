#pragma once

// The expand arrow of a tab header: on (pointing down) while its content is
// expanded, off (pointing right) while collapsed. Its click is the owning
// group's toggleTabContentVisible.

#include <QToolButton>

namespace FSpace::Client {

class ExpandableButton : public QToolButton {
    Q_OBJECT
public:
    explicit ExpandableButton(QWidget* parent = nullptr);

    QWidget* contentView() const { return m_tabContentView; }
    void setContentView(QWidget* content) { m_tabContentView = content; }

    int state() const { return isChecked() ? 1 : 0; }
    void setState(int state);

private:
    QWidget* m_tabContentView = nullptr;
};

}  // namespace FSpace::Client
