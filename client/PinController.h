// Shows the PIN while the session's window manager keeps its PIN window
// open; the dialog offers only Cancel.
//
// Threads: GUI thread only (setPIN runs the dialog at once).
#pragma once
#include "BlockingMainCall.h"
#include "FOCTypes.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace FSpace::Client {

class ModalSheet;

class PinController : public QObject {
    Q_OBJECT
public:
    using Gate = BlockingMainCall<FOCDictionary>;

    explicit PinController(QWidget* mainWindow);
    ~PinController() override;

    // Shows `pin` and runs the dialog; {"PIN": pin} when it ended confirmed
    // (the PIN window was hidden), else none.
    std::optional<FOCDictionary> setPIN(const std::string& pin);
    void stopModal();
    void close();
    bool isRunning() const { return m_isRunning; }

    // Outlets.
    QWidget* mainWindow = nullptr;
    ModalSheet* pinDialog = nullptr;
    QLineEdit* pinTextField = nullptr;
    QLabel* pinTextLabel = nullptr;
    QLabel* pinTitleText = nullptr;
    QPushButton* continueButton = nullptr;
    QPushButton* cancelButton = nullptr;

Q_SIGNALS:
    // The answer setPIN is about to hand back, when the dialog ended
    // confirmed.
    void answered(const FSpace::FOCDictionary& answer);

public Q_SLOTS:
    // The session hid its PIN window: the dialog ends confirmed.
    void clickedOnContinue();
    void clickedOnCancel();

private:
    void awakeFromNib();
    void modalDialog(const Gate::Reply& reply);

    bool m_dialogReturnedOk = false;
    bool m_isRunning = false;
    QString m_PIN;
    std::shared_ptr<Gate> m_gate;
};

}  // namespace FSpace::Client
