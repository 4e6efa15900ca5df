#include "PinController.h"

#include "ModalSheet.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace FSpace::Client {

PinController::PinController(QWidget* window)
    : QObject(window), mainWindow(window), m_gate(std::make_shared<Gate>("PIN dialog"))
{
    setObjectName("PinController");
    pinDialog = new ModalSheet(mainWindow, "pinDialog");
    auto* layout = new QVBoxLayout(pinDialog);
    pinTitleText = new QLabel(localizedText("PIN_DLG_TITLE"), pinDialog);
    pinTitleText->setObjectName("pinTitleText");
    layout->addWidget(pinTitleText);
    pinTextLabel = new QLabel(localizedText("PIN_DLG_TEXT"), pinDialog);
    pinTextLabel->setObjectName("pinTextLabel");
    pinTextLabel->setWordWrap(true);
    layout->addWidget(pinTextLabel);
    pinTextField = new QLineEdit(pinDialog);
    pinTextField->setObjectName("pinTextField");
    layout->addWidget(pinTextField);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancelButton = new QPushButton(pinDialog);
    cancelButton->setObjectName("cancelButton");
    cancelButton->setDefault(true);
    continueButton = new QPushButton(pinDialog);
    continueButton->setObjectName("continueButton");
    continueButton->setAutoDefault(false);
    buttons->addWidget(continueButton);
    buttons->addWidget(cancelButton);
    layout->addLayout(buttons);

    connect(continueButton, &QPushButton::clicked, this, &PinController::clickedOnContinue);
    connect(cancelButton, &QPushButton::clicked, this, &PinController::clickedOnCancel);
    connect(pinDialog, &ModalSheet::cancelled, this, [this] { m_dialogReturnedOk = false; });
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &PinController::close);
    awakeFromNib();
}

PinController::~PinController()
{
    close();
}

void PinController::awakeFromNib()
{
    continueButton->setText(localizedText("UM_LOGIN_ACTION"));
    cancelButton->setText(localizedText("UM_CANCEL"));
    pinTextField->clear();
    pinTextField->setEnabled(false);
    continueButton->hide();
}

std::optional<FOCDictionary> PinController::setPIN(const std::string& pin)
{
    QPointer<PinController> self(this);
    const QString shown = QString::fromStdString(pin);
    return m_gate->call([self, shown](const Gate::Reply& reply) {
        if (!self) {
            reply(std::nullopt);
            return;
        }
        self->m_PIN = shown;
        self->modalDialog(reply);
    });
}

void PinController::modalDialog(const Gate::Reply& reply)
{
    pinTextField->setText(m_PIN);
    m_dialogReturnedOk = false;
    continueButton->setEnabled(!pinTextField->text().isEmpty());
    m_isRunning = true;
    pinTextField->setFocus();
    pinDialog->runModal();
    m_isRunning = false;
    m_PIN = pinTextField->text();
    std::optional<FOCDictionary> answer;
    if (m_dialogReturnedOk) {
        answer = FOCDictionary{{"PIN", m_PIN.toStdString()}};
        Q_EMIT answered(*answer);
    }
    reply(std::move(answer));
}

void PinController::clickedOnContinue()
{
    m_dialogReturnedOk = true;
    pinDialog->stopLoop();
}

void PinController::clickedOnCancel()
{
    m_dialogReturnedOk = false;
    pinDialog->stopLoop();
}

void PinController::stopModal()
{
    if (m_isRunning)
        pinDialog->stopLoop();
}

void PinController::close()
{
    m_gate->close();
    stopModal();
}

}  // namespace FSpace::Client
