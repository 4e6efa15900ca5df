// Asks the local user whether a participant may restart this machine. Yes
// consents; Cancel, closing, Escape and the application ending refuse, and
// each refusal is logged with the sender. No answer in time refuses too:
// a participant's request must not restart the machine of someone who
// stepped away. Only the remote-access client's question, where nobody need
// sit at the machine and installing the service was the administrator's
// consent, counts down to an automatic restart that its expiry gives as a
// Yes would. The asking side logs what it got: a Yes given after it stopped
// waiting consents to nothing and is not logged as accepted.
//
// Threads: ask() from any thread (the platform's reboot request arrives on a
// session thread, which waits no longer than the expiry); the dialog on the
// GUI thread.
#pragma once
#include "BlockingMainCall.h"
#include "PlatReboot.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QLabel;
class QPushButton;
class QTimer;

namespace FSpace::Client {

class ModalSheet;

class RebootConsentDialog : public QObject {
    Q_OBJECT
public:
    // What the dialog saw; only the asking side's copy of it counts.
    enum class Outcome { Yes, Declined, Expired };
    using Gate = BlockingMainCall<Outcome>;
    // A participant's display name by client id; empty when unknown.
    using SenderName = std::function<std::string(int clientId)>;

    struct Timing {
        std::chrono::milliseconds expiry{15000};
        // One second of the countdown; at most the expiry.
        std::chrono::milliseconds tick{1000};
    };
    static Timing timing();
    static void setTiming(const Timing& timing);

    explicit RebootConsentDialog(QWidget* mainWindow, SenderName senderName = {});
    // Uninstalls the hook if it is this dialog's.
    ~RebootConsentDialog() override;

    // Makes this dialog the platform's reboot consent hook.
    void install();
    // The remote-access client's question: its expiry restarts, and it
    // shows the seconds left until then.
    void setExpiryRestarts(bool restarts) { m_expiryRestarts = restarts; }
    bool expiryRestarts() const { return m_expiryRestarts; }
    // The countdown's text for the seconds left: the language's text with
    // "%1" the number, or "Automatic restart in %1 seconds." without one.
    static QString countdownText(int seconds);
    // The user's answer; true only for Yes.
    bool ask(const Platform::RebootRequestInfo& request);
    void close();

    // Outlets.
    ModalSheet* rebootDialog = nullptr;
    QLabel* titleLabel = nullptr;
    QLabel* messageLabel = nullptr;
    // The seconds left until the automatic restart; hidden unless the
    // expiry restarts.
    QLabel* countdownLabel = nullptr;
    QPushButton* yesButton = nullptr;
    QPushButton* cancelButton = nullptr;

private:
    static bool askThrough(const Gate& gate, const QPointer<RebootConsentDialog>& self,
                           const Platform::RebootRequestInfo& request);
    void modalDialog(const Platform::RebootRequestInfo& request, const Gate::Reply& reply);

    void countDown();

    SenderName m_senderName;
    QTimer* m_countdown = nullptr;
    int m_secondsLeft = 0;
    bool m_expiryRestarts = false;
    bool m_yes = false;
    bool m_expired = false;
    bool m_installed = false;
    std::shared_ptr<Gate> m_gate;
};

}  // namespace FSpace::Client
