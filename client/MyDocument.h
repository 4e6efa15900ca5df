// The main document window of the client.
#pragma once
#include "ClientCommandLine.h"
#include "MyDocumentNib.h"

#include <QMainWindow>

namespace FSpace::Client {

class MyDocument : public QMainWindow {
    Q_OBJECT
public:
    explicit MyDocument(ClientCommandLine commandLine = {}, QWidget* parent = nullptr);
    ~MyDocument() override;

    // The application is ending: the document closes as part of it.
    void applicationWillTerminate();
    bool isEndingWithApplication() const { return m_endingWithApplication; }

    // Closes the window and leaves the open documents.
    void closeDocument();
    bool isClosed() const { return m_closed; }

    const ClientCommandLine& commandLine() const { return m_commandLine; }
    const MyDocumentNib& nib() const { return m_nib; }

    // Shows the session layout (side bar on its information page) for the
    // session with this number, and logs it once it is visible.
    void showSessionLayout(int sessionNumber);

    // The side-bar tab element a window outlet names ("chat_tab_data"); null
    // when there is none.
    QObject* tabElementForOutlet(const std::string& outlet) const;

    // Shows or hides the side-bar tab of a session window type, on the main
    // loop; types without a tab change nothing.
    void changeTabWindow_visible(int32_t windowType, bool visible);
    // The same at once, on the GUI thread.
    void applyTabWindow_visible(int32_t windowType, bool visible);

public Q_SLOTS:
    // The window's automatic start-up actions.
    void checkForAutoStartAction();

private:
    ClientCommandLine m_commandLine;
    MyDocumentNib m_nib;
    bool m_endingWithApplication = false;
    bool m_closed = false;
};

}  // namespace FSpace::Client
