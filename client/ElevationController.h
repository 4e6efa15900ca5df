// Asks whether the person at the remote machine should authorise the rights
// this participant's control needs there. The dialog always forwards: it
// never collects the remote machine's administrator credentials, which must
// not cross a session, so OK hands over an empty name and password.
//
// Threads: showRightsElevationDialogFor_with from any thread (it only posts);
// everything else on the GUI thread.
#pragma once
#include "BlockingMainCall.h"
#include "FOCTypes.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace FSpace::Client {

class ModalSheet;

class ElevationControllerDelegate {
public:
    virtual ~ElevationControllerDelegate() = default;
    // {"userName", "password"} from the dialog's OK; called on the GUI thread.
    virtual void credentialsForRightsElevation(const std::optional<FOCDictionary>& credentials) = 0;
};

class ElevationController : public QObject {
    Q_OBJECT
public:
    using Gate = BlockingMainCall<FOCDictionary>;

    explicit ElevationController(QWidget* mainWindow);
    ~ElevationController() override;

    // Posts the dialog to the GUI thread and returns; the answer goes to
    // `requestor`, which must outlive the dialog. `request` is none when the
    // user opened it, or {"previousError": number} after a failed elevation.
    void showRightsElevationDialogFor_with(ElevationControllerDelegate* requestor,
                                           const std::optional<FOCDictionary>& request);
    void stopModal();
    void close();
    bool isRunning() const { return m_isRunning; }
    bool dialogReturnedOk() const { return m_dialogReturnedOk; }

    // Outlets.
    QWidget* mainWindow = nullptr;
    ModalSheet* authorizeElevationDialog = nullptr;
    QLabel* titleLabel = nullptr;
    QLabel* infoLabel = nullptr;
    QLabel* hintLabel = nullptr;
    QLineEdit* nameField = nullptr;
    QLabel* nameLabel = nullptr;
    QLineEdit* passwdField = nullptr;
    QLabel* passwdLabel = nullptr;
    QCheckBox* forwardToButton = nullptr;
    QPushButton* okButton = nullptr;
    QPushButton* cancelButton = nullptr;

public Q_SLOTS:
    void clickedOnElevationOK();
    void clickedOnElevationCancel();

private:
    void awakeFromNib();
    void modalDialog(const std::optional<FOCDictionary>& request, const Gate::Reply& reply);
    void updateControlStates();
    void updateButtonStates();

    bool m_dialogReturnedOk = false;
    bool m_isRunning = false;
    QString m_userName, m_password;
    ElevationControllerDelegate* m_requestor = nullptr;
    std::shared_ptr<Gate> m_gate;
};

}  // namespace FSpace::Client
