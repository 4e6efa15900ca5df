// The window of a question asked while the rest of the client waits: a
// dialog over the main window, application-modal, run in its own loop.
// Cancel, closing it and Escape all go through reject(), which reports the
// cancel; stopLoop() ends the loop without one, so the answer stays as it was.
#pragma once
#include <QDialog>
#include <QString>

#include <string>

namespace FSpace::Client {

class ModalSheet : public QDialog {
    Q_OBJECT
public:
    ModalSheet(QWidget* mainWindow, const QString& objectName);

    // Shows the sheet and runs its loop until it ends; on the GUI thread only.
    void runModal();
    // Ends a running loop without cancelling.
    void stopLoop();
    bool isLooping() const { return m_looping; }

    void reject() override;

Q_SIGNALS:
    // Cancel, closing or Escape ended the loop.
    void cancelled();

private:
    bool m_looping = false;
};

// The current language's text of `key`.
QString localizedText(const std::string& key);

// The window keeps its title bar but loses its close, minimise and maximise
// buttons (the window manager's menu offers neither); a shown window is
// shown again, since Qt hides it to change them.
void removeWindowButtons(QWidget& window);

}  // namespace FSpace::Client
