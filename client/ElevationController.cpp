/*
 * Shows a modal sheet that asks the user to approve a rights elevation, and reports approval to a
 * delegate. A request is posted to the main loop and passes through a gate to modalDialog, which
 * prepares the sheet and runs it until a button or close ends its loop. OK sends the delegate an
 * empty user name and password, since the sheet is fixed to forwarding; cancelling sends nothing.
 * The gate's own reply is always empty and just marks the end of a request. The delegate is not
 * owned, so it must stay alive until it is answered or close is called.
 */
#include "ElevationController.h"

#include "CNSLog.h"
#include "ModalSheet.h"
#include "PlatMainLoop.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace FSpace::Client {

namespace {

// Keeps the label's present text when a translation is missing, instead of blanking it.
void setTextWhenNotEmpty(QLabel* label, const QString& text)
{
    if (!text.isEmpty())
        label->setText(text);
}

// Reuses the opacity effect from an earlier call, so repeated changes do not build a new one. An
// effect of another kind would be replaced, because a widget holds one graphics effect and deletes
// the old one.
void setAlpha(QWidget* widget, double alpha)
{
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(widget);
        widget->setGraphicsEffect(effect);
    }
    effect->setOpacity(alpha);
}

}  // namespace

ElevationController::ElevationController(QWidget* window)
    : QObject(window), mainWindow(window), m_gate(std::make_shared<Gate>("Elevation dialog"))
{
    setObjectName("ElevationController");
    authorizeElevationDialog = new ModalSheet(mainWindow, "authorizeElevationDialog");
    auto* layout = new QVBoxLayout(authorizeElevationDialog);
    // Gives the labels their parent, object name and word wrap in one place. Their texts come
    // later, from awakeFromNib.
    const auto label = [&](const char* name) {
        auto* made = new QLabel(authorizeElevationDialog);
        made->setObjectName(name);
        made->setWordWrap(true);
        return made;
    };
    titleLabel = label("titleLabel");
    infoLabel = label("infoLabel");
    hintLabel = label("hintLabel");
    layout->addWidget(titleLabel);
    layout->addWidget(infoLabel);
    layout->addWidget(hintLabel);
    auto* form = new QFormLayout;
    nameLabel = label("nameLabel");
    nameField = new QLineEdit(authorizeElevationDialog);
    nameField->setObjectName("nameField");
    form->addRow(nameLabel, nameField);
    passwdLabel = label("passwdLabel");
    passwdField = new QLineEdit(authorizeElevationDialog);
    passwdField->setObjectName("passwdField");
    passwdField->setEchoMode(QLineEdit::Password);
    form->addRow(passwdLabel, passwdField);
    layout->addLayout(form);
    forwardToButton = new QCheckBox(authorizeElevationDialog);
    forwardToButton->setObjectName("forwardToButton");
    layout->addWidget(forwardToButton);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancelButton = new QPushButton(authorizeElevationDialog);
    cancelButton->setObjectName("cancelButton");
    // Without this, Cancel could become the button that Enter presses when it has the focus; the
    // default stays with OK.
    cancelButton->setAutoDefault(false);
    okButton = new QPushButton(authorizeElevationDialog);
    okButton->setObjectName("okButton");
    okButton->setDefault(true);
    buttons->addWidget(cancelButton);
    buttons->addWidget(okButton);
    layout->addLayout(buttons);

    connect(okButton, &QPushButton::clicked, this, &ElevationController::clickedOnElevationOK);
    connect(cancelButton, &QPushButton::clicked, this, &ElevationController::clickedOnElevationCancel);
    connect(authorizeElevationDialog, &ModalSheet::cancelled, this, [this] { m_dialogReturnedOk = false; });
    // Typing a name can enable OK when the forwarding box is off, so the button is checked again
    // at each change.
    connect(nameField, &QLineEdit::textChanged, this, &ElevationController::updateButtonStates);
    // Ends an open sheet when the application quits, so its nested loop does not hold up the exit.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &ElevationController::close);
    // Must come last, as it writes to widgets made above.
    awakeFromNib();
}

ElevationController::~ElevationController()
{
    close();
}

void ElevationController::awakeFromNib()
{
    setTextWhenNotEmpty(titleLabel, localizedText("MAC_RC_ELEVATIONDLG_TITLE"));
    setTextWhenNotEmpty(infoLabel, localizedText("MAC_RC_ELEVATIONDLG_LBL_INFO"));
    setTextWhenNotEmpty(hintLabel, localizedText("MAC_RC_ELEVATIONDLG_LBL_HINT"));
    const QString forward = localizedText("MAC_RC_ELEVATIONDLG_LBL_FORWARD");
    if (!forward.isEmpty())
        forwardToButton->setText(forward);
    nameLabel->setText(localizedText("LOGIN_LBL_USER"));
    passwdLabel->setText(localizedText("LOGIN_LBL_PASSWORD"));
    okButton->setText(localizedText("MESSAGEBOX_OK"));
    cancelButton->setText(localizedText("MESSAGEBOX_CANCEL"));
}

// May be called from another thread and returns before the dialog opens. The request is copied,
// and the job holds its own share of the gate, so the gate outlives this controller if need be.
void ElevationController::showRightsElevationDialogFor_with(ElevationControllerDelegate* requestor,
                                                            const std::optional<FOCDictionary>& request)
{
    QPointer<ElevationController> self(this);
    std::shared_ptr<Gate> gate = m_gate;
    Platform::PlatMainLoop::post([self, gate, requestor, request] {
        // Run through the gate so a second request cannot open the dialog twice.
        gate->call([self, requestor, request](const Gate::Reply& reply) {
            // The controller may be destroyed while the request waits. The reply is still given,
            // so the gate's call does not stay open.
            if (!self) {
                reply(std::nullopt);
                return;
            }
            self->m_requestor = requestor;
            self->modalDialog(request, reply);
        });
    });
}

// Runs on the main loop and does not return until the sheet is closed. Fields, flag and checkbox
// are reset first, so nothing from an earlier request remains.
void ElevationController::modalDialog(const std::optional<FOCDictionary>& request, const Gate::Reply& reply)
{
    // Stays 0 when there is no request, no previousError entry, or one that is not an int64_t. For
    // example, 5 gives the "try again" title, and 0 the normal one.
    int64_t previousError = 0;
    if (request) {
        const auto found = request->find("previousError");
        if (found != request->end())
            if (const auto* number = std::get_if<int64_t>(&found->second))
                previousError = *number;
    }
    QString title;
    if (previousError != 0) {
        CNSLog("Elevation dialog: asking again after the failure %lld", static_cast<long long>(previousError));
        title = localizedText("MAC_RC_ELEVATIONDLG_ERROR_TITLE");
        if (title.isEmpty())
            title = "Elevation request failed. Please try again";
    } else {
        title = localizedText("MAC_RC_ELEVATIONDLG_TITLE");
    }
    setTextWhenNotEmpty(titleLabel, title);
    nameField->clear();
    passwdField->clear();
    m_dialogReturnedOk = false;
    // Always the forwarding state: the remote user authorises.
    forwardToButton->setChecked(true);
    // The user cannot untick the box. updateControlStates therefore disables both fields and dims
    // their labels, and OK is enabled although the name is empty.
    forwardToButton->setEnabled(false);
    // Set before the loop starts, because the OK handler and stopModal do nothing while it is
    // false.
    m_isRunning = true;
    updateControlStates();
    authorizeElevationDialog->runModal();
    m_isRunning = false;
    m_userName.clear();
    m_password.clear();
    // Given for OK as well as Cancel: the approval has already gone to the delegate from
    // clickedOnElevationOK, which runs inside the loop above.
    reply(std::nullopt);
}

// Derives the state of the form from the checkbox alone. Labels are dimmed to 0.5 while
// forwarding; otherwise they are opaque and the name field takes the focus.
void ElevationController::updateControlStates()
{
    const bool forwarding = forwardToButton->isChecked();
    nameField->setEnabled(!forwarding);
    passwdField->setEnabled(!forwarding);
    setAlpha(nameLabel, forwarding ? 0.5 : 1.0);
    setAlpha(passwdLabel, forwarding ? 0.5 : 1.0);
    if (!forwarding)
        nameField->setFocus();
    updateButtonStates();
}

// OK needs a user name or forwarding; an empty password does not block it.
void ElevationController::updateButtonStates()
{
    okButton->setEnabled(!nameField->text().isEmpty() || forwardToButton->isChecked());
}

void ElevationController::clickedOnElevationOK()
{
    if (!m_isRunning)
        return;
    m_dialogReturnedOk = true;
    authorizeElevationDialog->stopLoop();
    // The pointer is taken out and cleared before the call, so a second click, or a new request
    // made from within the callback, cannot answer the same delegate twice.
    ElevationControllerDelegate* requestor = m_requestor;
    m_requestor = nullptr;
    // The input fields are not read: empty strings are the forwarding answer.
    if (requestor)
        requestor->credentialsForRightsElevation(FOCDictionary{{"userName", std::string()}, {"password", std::string()}});
}

// Dropping the requestor means that the delegate gets no call after a cancel.
void ElevationController::clickedOnElevationCancel()
{
    m_dialogReturnedOk = false;
    m_requestor = nullptr;
    authorizeElevationDialog->stopLoop();
}

// Does nothing without a running sheet, so it can be called repeatedly, as happens when both
// quitting and the destructor call close.
void ElevationController::stopModal()
{
    if (m_isRunning)
        authorizeElevationDialog->stopLoop();
}

void ElevationController::close()
{
    // Cleared first, so that nothing which happens while the gate and the sheet close can still
    // reach the delegate.
    m_requestor = nullptr;
    m_gate->close();
    stopModal();
}

}  // namespace FSpace::Client
