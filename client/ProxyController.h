// Asks for the credentials a proxy wants before the session can pass it.
//
// Threads: getUserCredentialsForProxy_userName from any thread (a session
// worker waits, holding no lock); everything else on the GUI thread. The
// controller outlives the calls into it; ending it (or the application)
// answers every waiting caller with none.
#pragma once
#include "BlockingMainCall.h"
#include "FOCTypes.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace FSpace::Client {

class ModalSheet;

class ProxyController : public QObject {
    Q_OBJECT
public:
    using Gate = BlockingMainCall<FOCDictionary>;

    explicit ProxyController(QWidget* mainWindow);
    ~ProxyController() override;

    // Returns {"userName", "password"} once the user confirmed, else none.
    std::optional<FOCDictionary> getUserCredentialsForProxy_userName(const std::string& proxy,
                                                                    const std::string& userName);
    // The same question as a callable for session threads: it holds the gate,
    // not the controller, so it may outlive the controller (then answering none).
    using Entry = std::function<std::optional<FOCDictionary>(const std::string& proxy, const std::string& userName)>;
    Entry entry();
    void stopModal();
    void close();
    bool isRunning() const { return m_isRunning; }

    // Outlets.
    QWidget* mainWindow = nullptr;
    ModalSheet* proxyPasswordDialog = nullptr;
    QLabel* proxyInfoText = nullptr;
    QLabel* proxyAdressText = nullptr;
    QLabel* proxyUserNameLabel = nullptr;
    QLineEdit* proxyUserName = nullptr;
    QLabel* proxyPasswordLabel = nullptr;
    QLineEdit* proxyPassword = nullptr;
    QPushButton* login_button = nullptr;
    QPushButton* cancelButton = nullptr;
    QLabel* dialogTitleText = nullptr;

public Q_SLOTS:
    void clickedOnProxyLogin();
    void clickedOnProxyCancel();

private:
    void modalProxyDialog(const FOCDictionary& request, const Gate::Reply& reply);
    void controlTextDidChange();

    bool m_proxyDialogReturnedOk = false;
    bool m_isRunning = false;
    QString m_userName;
    QString m_password;
    std::shared_ptr<Gate> m_gate;
    // Made once on the GUI thread: the session's threads only copy it, as
    // they must not make Qt's weak references to a GUI object themselves.
    const QPointer<ProxyController> m_self;
};

}  // namespace FSpace::Client
