/*
 * Queues an error from the calling thread to the GUI thread, where present either shows or
 * withdraws it. Showing goes through showModalErrorDialog, which runs modalDialog again as long as
 * a newer error has replaced the current one, and then calls the quit handler if the outcome asks
 * for it. The nested loops talk through shared members: m_loopEnd says why the error loop ended,
 * m_replacement carries the next error, and m_isRunning and m_detailsRunning tell stopModal what
 * is open. m_session is held while an error is up, so that a save can ask it for its log.
 */
#include "SessionErrorController.h"

#include "AccessDialogRules.h"
#include "CNSLog.h"
#include "FFLocalizedText.h"
#include "FOCSession.h"
#include "FOCVersion.h"
#include "FSysInfoPaths.h"
#include "ModalSheet.h"
#include "stringconversion.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace FSpace::Client {

namespace {

QLabel* plainLabel(const char* name, QWidget* parent)
{
    // Peer and server texts: never rich text.
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QPushButton* button(const char* name, const QString& title, QWidget* parent)
{
    auto* b = new QPushButton(title, parent);
    b->setObjectName(name);
    return b;
}

}  // namespace

SessionErrorController::SessionErrorController(QWidget* parent)
    : QObject(parent), m_quit([] { QCoreApplication::quit(); })
{
    dialogWindow = new QDialog(parent);
    dialogWindow->setObjectName("dialogWindow");
    m_errorWindow = dialogWindow;
    dialogTitleText = plainLabel("dialogTitleText", dialogWindow);
    dialogHintText = plainLabel("dialogHintText", dialogWindow);
    dialogVersionText = plainLabel("dialogVersionText", dialogWindow);
    okaybutton = button("okaybutton", localizedText("MESSAGEBOX_OK"), dialogWindow);
    okaybutton->setDefault(true);
    detailsButton = button("detailsButton", localizedText("SESSIONERROR_BTN_DETAILS"), dialogWindow);
    // A push button in a dialog is auto-default, so focus on Details would otherwise make it the
    // Enter key's target in place of OK.
    detailsButton->setAutoDefault(false);
    auto* errorButtons = new QHBoxLayout;
    errorButtons->addWidget(detailsButton);
    errorButtons->addStretch();
    errorButtons->addWidget(okaybutton);
    auto* errorLayout = new QVBoxLayout(dialogWindow);
    errorLayout->addWidget(dialogTitleText);
    errorLayout->addWidget(dialogHintText, 1);
    errorLayout->addWidget(dialogVersionText);
    errorLayout->addLayout(errorButtons);
    // The layout puts no minimum size on the window, so a long text cannot enlarge the frame that
    // modalDialog sets for a floating error.
    errorLayout->setSizeConstraint(QLayout::SetNoConstraint);
    connect(okaybutton, &QPushButton::clicked, this, [this] { clickedOnOkay(); });
    connect(detailsButton, &QPushButton::clicked, this, [this] { clickedOnDetails(); });
    // Escape and the window's close button.
    connect(dialogWindow, &QDialog::rejected, this, [this] { errorWindowClosed(); });

    detailsDialogWindow = new QDialog(parent);
    detailsDialogWindow->setObjectName("detailsDialogWindow");
    m_detailsWindow = detailsDialogWindow;
    detailsDialogWindow->setWindowModality(Qt::ApplicationModal);
    detailsDialogTitleText = plainLabel("detailsDialogTitleText", detailsDialogWindow);
    detailsDialogTitleText->setText(localizedText("SESSIONERROR_DETAILS_TITLE"));
    errorMessage = new QPlainTextEdit(detailsDialogWindow);
    errorMessage->setObjectName("errorMessage");
    errorMessage->setReadOnly(true);
    // Save and Copy stay untitled here; modalDetailsDialog sets their titles at each opening.
    detailsSaveButton = button("detailsSaveButton", QString(), detailsDialogWindow);
    detailsSaveButton->setAutoDefault(false);
    detailsClipboardButton = button("detailsClipboardButton", QString(), detailsDialogWindow);
    detailsClipboardButton->setAutoDefault(false);
    detailsOkaybutton = button("detailsOkaybutton", localizedText("MESSAGEBOX_OK"), detailsDialogWindow);
    detailsOkaybutton->setDefault(true);
    auto* detailsButtons = new QHBoxLayout;
    detailsButtons->addWidget(detailsSaveButton);
    detailsButtons->addWidget(detailsClipboardButton);
    detailsButtons->addStretch();
    detailsButtons->addWidget(detailsOkaybutton);
    auto* detailsLayout = new QVBoxLayout(detailsDialogWindow);
    detailsLayout->addWidget(detailsDialogTitleText);
    detailsLayout->addWidget(errorMessage, 1);
    detailsLayout->addLayout(detailsButtons);
    connect(detailsSaveButton, &QPushButton::clicked, this, [this] { clickedOnSave(); });
    connect(detailsClipboardButton, &QPushButton::clicked, this, [this] { clickedOnSendToPasteboard(); });
    // The details window's OK closes it like its close button.
    connect(detailsOkaybutton, &QPushButton::clicked, detailsDialogWindow, &QDialog::reject);
}

// The windows belong to the parent widget, or to nobody when it is null, so they are deleted here.
// If the parent went first, the QPointers are null and delete does nothing, while the plain outlet
// pointers would dangle.
SessionErrorController::~SessionErrorController()
{
    delete m_detailsWindow.data();
    delete m_errorWindow.data();
}

// The handler must not be empty: showModalErrorDialog calls it untested, and an empty
// std::function throws.
void SessionErrorController::setQuitHandler(std::function<void()> quit)
{
    m_quit = std::move(quit);
}

// Builds the request on the calling thread and queues it. The queued call owns copies of the texts
// and a share of the session, which keeps them alive until present runs. Calls from one thread
// reach present in the order they were made.
void SessionErrorController::displaySessionError(const std::string& descriptionKey, const std::string& hintKey,
                                                 const std::string& lasterrors, int errorReason, int /*errorAction*/,
                                                 bool showModal, bool showerror, const Session& session)
{
    // The language table and the version are fixed once made: safe here.
    ErrorRequest request;
    request.error = FFLocalizedText::shared()->stringForKey(descriptionKey);
    // An empty hint key means no hint and skips the lookup.
    request.hint = hintKey.empty() ? std::string() : FFLocalizedText::shared()->stringForKey(hintKey);
    request.lasterrors = lasterrors;
    request.errorReason = errorReason;
    request.showModal = showModal;
    request.appVersion = FOCVersion::fullVersionInfo();
    // Dropped by Qt when the controller has gone meanwhile.
    QMetaObject::invokeMethod(
        this, [this, request, showerror, session] { present(request, showerror, session); }, Qt::QueuedConnection);
}

void SessionErrorController::present(ErrorRequest request, bool showerror, Session session)
{
    const bool shown = dialogWindow->isVisible() || detailsDialogWindow->isVisible();
    // A withdrawal with neither window up stops here, before the stored texts and session are
    // overwritten.
    if (!showerror && !shown)
        return;
    m_error = request.error;
    m_hint = request.hint;
    m_lasterrors = request.lasterrors;
    m_session = std::move(session);
    if (!showerror) {
        // The error went away: its window goes, and a loop it ran ends
        // without the quit that follows a user's answer.
        m_isRunning = false;
        if (dialogWindow->isVisible() && m_errorLoopRunning)
            m_loopEnd = LoopEnd::Withdrawn;
        hideDialogAndReleaseSession();
        return;
    }
    showModalErrorDialog(std::move(request));
}

// The loop keeps replacing errors from nesting ever deeper. Say A runs modally and B arrives
// inside A's loop: B's own call stores B as the replacement, ends A's loop and returns with
// nothing to run. A's modalDialog then returns B, and A's call of this method goes round once more
// to show it.
void SessionErrorController::showModalErrorDialog(ErrorRequest request)
{
    std::optional<ErrorRequest> next = std::move(request);
    while (next) {
        const ErrorRequest current = std::move(*next);
        // Reset for each error, so that the quit decision belongs to the error that was answered
        // last.
        m_terminateApp = false;
        next = modalDialog(current);
        if (next)
            continue;
        if (m_showDetails)
            modalDetailsDialog(current);
        if (m_terminateApp) {
            OCNSDbgLog("Terminate after Modal Error Dialog!");
            m_quit();
        }
    }
}

std::optional<SessionErrorController::ErrorRequest> SessionErrorController::modalDialog(const ErrorRequest& request)
{
    m_showDetails = false;
    if (dialogWindow->isVisible()) {
        // Duplicates are told by the localized description. The open window stays as it is, and
        // the call that opened it still decides what follows.
        if (m_shown.error == request.error)
            return std::nullopt;
        CNSLog("New error message while dialog is open...");
        if (m_errorLoopRunning) {
            // The running loop ends first; its owner runs this one next.
            m_replacement = request;
            m_loopEnd = LoopEnd::Replaced;
            dialogWindow->done(QDialog::Accepted);
            return std::nullopt;
        }
        // A floating window has no loop to end. It is hidden first because Qt applies a changed
        // modality at the next show, not to a visible window.
        dialogWindow->hide();
    }
    m_shown = request;
    dialogTitleText->setText(QString::fromStdString(request.error));
    dialogHintText->setText(QString::fromStdString(request.hint));
    dialogVersionText->setText(QString::fromStdString(request.appVersion.value_or(std::string())));
    m_isRunning = true;
    if (request.showModal) {
        dialogWindow->setWindowFlags(Qt::Dialog);
        // The floating branch sets this attribute on the same window, so it has to be cleared
        // before a modal run.
        dialogWindow->setAttribute(Qt::WA_ShowWithoutActivating, false);
        dialogWindow->setWindowModality(Qt::ApplicationModal);
        // User is the assumption before the loop starts; present, stopModal and a replacing
        // modalDialog call overwrite it while exec runs.
        m_loopEnd = LoopEnd::User;
        m_errorLoopRunning = true;
        dialogWindow->exec();
        m_errorLoopRunning = false;
        m_isRunning = false;
        hideDialogAndReleaseSession();
        if (m_loopEnd == LoopEnd::Replaced && m_replacement) {
            // Moved out and reset before returning, so the same replacement cannot be handed out a
            // second time.
            std::optional<ErrorRequest> next = std::move(m_replacement);
            m_replacement.reset();
            return next;
        }
        // An answered error with reason 0 sets the flag, and the caller quits; with reason 2 the
        // flag stays false. With LoopEnd::Withdrawn it stays false whatever the reason.
        if (m_loopEnd == LoopEnd::User && request.errorReason != 2 && request.errorReason != 3)
            m_terminateApp = true;
        return std::nullopt;
    }
    // Floating: on top of everything, placed like the access dialog.
    dialogWindow->setWindowModality(Qt::NonModal);
    dialogWindow->setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint);
    dialogWindow->setAttribute(Qt::WA_ShowWithoutActivating);
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen a 1920 by 1080 display at the origin is assumed, so that there is
    // still a frame to compute.
    const QRect display = screen ? screen->geometry() : QRect(0, 0, 1920, 1080);
    const SbRect frame = accessDialogCentredFrame({double(display.x()), double(display.y()),
                                                   double(display.width()), double(display.height())});
    dialogWindow->setGeometry(QRect(int(frame.x), int(frame.y), int(frame.width), int(frame.height)));
    // show returns at once, so a floating error never gets to the quit decision above. Its end is
    // handled by clickedOnOkay, clickedOnDetails or errorWindowClosed.
    dialogWindow->show();
    dialogWindow->raise();
    return std::nullopt;
}

// Blocks in a nested loop until the details window closes, then hides the error window too and
// drops the session. Until then the session stays available to clickedOnSave.
void SessionErrorController::modalDetailsDialog(const ErrorRequest& request)
{
    errorMessage->setPlainText(QString::fromStdString(request.lasterrors) + "\n");
    // Requests built by clickedOnDetails and displaySessionTransferLog carry no version; the label
    // then keeps its text.
    if (request.appVersion)
        dialogVersionText->setText(QString::fromStdString(*request.appVersion));
    m_isRunning = true;
    errorMessage->setFocus();
    detailsSaveButton->setText(localizedText("UM_SAVE"));
    detailsClipboardButton->setText(localizedText("WINDOW_INFO_BTN_CLIPBOARD"));
    // Tells stopModal that there is a details loop it must end with reject.
    m_detailsRunning = true;
    detailsDialogWindow->exec();
    m_detailsRunning = false;
    m_isRunning = false;
    m_showDetails = false;
    detailsDialogWindow->hide();
    hideDialogAndReleaseSession();
}

void SessionErrorController::displaySessionTransferLog(const std::string& log)
{
    ErrorRequest request;
    request.lasterrors = log;
    modalDetailsDialog(request);
}

// Drops this object's share of the session and hides the window. If the window is running in exec,
// hiding it also ends that loop.
void SessionErrorController::hideDialogAndReleaseSession()
{
    m_session.reset();
    dialogWindow->hide();
}

// Serves both kinds of window. For a modal one m_loopEnd stays User, so modalDialog goes on to
// weigh the error reason once exec returns.
void SessionErrorController::clickedOnOkay()
{
    hideDialogAndReleaseSession();
    m_isRunning = false;
}

void SessionErrorController::clickedOnDetails()
{
    // The window is hidden directly rather than through hideDialogAndReleaseSession, because
    // clickedOnSave still needs m_session. With a modal error, the details loop runs inside this
    // click, so modalDialog gets control back, and may ask for the quit, after the details window
    // has closed.
    m_showDetails = true;
    // Hiding the window also ends its loop.
    dialogWindow->hide();
    ErrorRequest request;
    request.error = m_error;
    request.hint = m_hint;
    request.lasterrors = m_lasterrors;
    modalDetailsDialog(request);
}

// Escape in a modal error counts as the user's answer: nothing is done here, m_loopEnd stays User
// and modalDialog takes it from there.
void SessionErrorController::errorWindowClosed()
{
    // A modal loop has ended by itself; a floating window is no longer shown.
    if (!m_errorLoopRunning) {
        m_isRunning = false;
        hideDialogAndReleaseSession();
    }
}

// Does nothing when no window runs. The error loop is still marked as running while the details
// opened from it are up, so in that case too the end counts as withdrawn and no quit follows.
void SessionErrorController::stopModal()
{
    if (!m_isRunning)
        return;
    // The document is closing: the error went away with it.
    if (m_errorLoopRunning)
        m_loopEnd = LoopEnd::Withdrawn;
    hideDialogAndReleaseSession();
    m_isRunning = false;
    if (m_detailsRunning)
        detailsDialogWindow->reject();
}

void SessionErrorController::clickedOnSendToPasteboard()
{
    QGuiApplication::clipboard()->setText(errorMessage->toPlainText(), QClipboard::Clipboard);
}

QString SessionErrorController::proposedErrorLogPath()
{
    const FGStr<wchar_t> path = FSysInfoPaths::getNewLogFileNameW("Kalmo-Log.", ".txt");
    return QString::fromStdString(NSStringFromFWStr(path.c_str()).value_or(std::string()));
}

bool SessionErrorController::writeErrorLog(const QString& path, const QString& content)
{
    QFile file(path);
    // Converted first because write counts bytes, not characters: "Größe" has 5 characters but 7
    // bytes in UTF-8. A short write therefore counts as a failure like a failed open.
    const QByteArray bytes = content.toUtf8();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        CNSLog("Error log not saved to %s: %s", path.toUtf8().constData(), file.errorString().toUtf8().constData());
        return false;
    }
    return true;
}

void SessionErrorController::clickedOnSave()
{
    const QFileInfo proposed(proposedErrorLogPath());
    QFileDialog panel(detailsDialogWindow, QStringLiteral("Save Error Log"), proposed.absolutePath(),
                      QStringLiteral("*.txt"));
    panel.setObjectName("saveErrorLogPanel");
    panel.setOption(QFileDialog::DontUseNativeDialog);
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setDefaultSuffix("txt");
    panel.selectFile(proposed.completeBaseName());
    std::string log;
    if (m_session)
        log = m_session->getSessionTransferLog();
    // The session's transfer log goes first; the text on display is the fallback when no session
    // is held or its log is empty. The content is fixed before the panel opens, so a session
    // released while the panel runs does not change what is written.
    const QString content = log.empty() ? errorMessage->toPlainText() : QString::fromStdString(log);
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return;
    // A failed write is only logged.
    writeErrorLog(panel.selectedFiles().constFirst(), content);
}

}  // namespace FSpace::Client
