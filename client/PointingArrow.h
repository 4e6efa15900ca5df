// One participant's pointing arrow on this client's screen: a floating
// window with the arrow or bubble in the participant's colour beside the
// participant's name, shown where the participant pressed a button in the
// shared picture. GUI thread.
#pragma once
#include "RemoteViewRules.h"

#include <QObject>
#include <QPointer>

#include <memory>

class QLabel;

namespace FSpace {
class FOCClient;
}

namespace FSpace::Client {

class ArrowView;
class FloatingWindow;

class PointingArrow : public QObject {
    Q_OBJECT
public:
    // Keeps client, position and trigger; shows nothing before buildWidgets.
    static std::unique_ptr<PointingArrow> objectWithClient(const std::shared_ptr<FOCClient>& client, RvPoint position,
                                                           int trigger);
    PointingArrow(const std::shared_ptr<FOCClient>& client, RvPoint position, int trigger);
    ~PointingArrow() override;

    // Builds the window, its name label and its arrow view, then runs
    // awakeFromNib; false when they could not be made.
    bool buildWidgets();
    // Sizes the window to the name, colours the arrow and, unless the
    // trigger is 0, shows it at the position.
    void awakeFromNib();
    // Keeps the position; a new trigger other than 0 shows the arrow there.
    void updatePosition(RvPoint position, int trigger);

    const std::shared_ptr<FOCClient>& client() const { return m_client; }
    RvPoint position() const { return m_position; }
    int buttonState() const { return m_buttonState; }

    // Outlets.
    FloatingWindow* the_window() const;
    QLabel* the_name() const { return m_name; }
    ArrowView* arrow_view() const { return m_arrowView; }

private:
    void resizeWindowToFitClientName();
    void showAt(RvPoint topLeft);

    std::shared_ptr<FOCClient> m_client;
    RvPoint m_position;
    int m_buttonState = 0;
    QPointer<FloatingWindow> m_window;
    QLabel* m_name = nullptr;
    ArrowView* m_arrowView = nullptr;
};

}  // namespace FSpace::Client
