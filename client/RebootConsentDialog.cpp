/*
 * Puts a reboot request to the user and turns the reply into a bool for the platform. The
 * installed hook and ask() both end in askThrough(), which sends the question through the gate and
 * blocks the asking thread for a limited time. On the GUI thread modalDialog() runs the sheet in a
 * nested loop, which a button, countDown() or close() ends. They leave their result in m_yes and
 * m_expired, and modalDialog() turns these into the one Outcome it replies with. The asking thread
 * then logs that outcome and returns.
 */
#include "RebootConsentDialog.h"

#include "CNSLog.h"
#include "FFLocalizedText.h"
#include "ModalSheet.h"
#include "PeerText.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>

namespace FSpace::Client {

namespace {

// Guards both fields of g_timing as a pair, since the asking thread reads them for its wait and
// the GUI thread for the countdown.
std::mutex g_timingLock;
RebootConsentDialog::Timing g_timing;

}  // namespace

RebootConsentDialog::Timing RebootConsentDialog::timing()
{
    std::lock_guard<std::mutex> guard(g_timingLock);
    return g_timing;
}

void RebootConsentDialog::setTiming(const Timing& timing)
{
    std::lock_guard<std::mutex> guard(g_timingLock);
    g_timing = timing;
}

RebootConsentDialog::RebootConsentDialog(QWidget* mainWindow, SenderName senderName)
    : QObject(mainWindow), m_senderName(std::move(senderName)), m_gate(std::make_shared<Gate>("Reboot question"))
{
    setObjectName("RebootConsentDialog");
    rebootDialog = new ModalSheet(mainWindow, "rebootDialog");
    rebootDialog->setWindowTitle(localizedText("MSGBOX_TITLE_REMOTED_REBOOT"));
    auto* layout = new QVBoxLayout(rebootDialog);
    titleLabel = new QLabel(localizedText("MSGBOX_TITLE_REMOTED_REBOOT"), rebootDialog);
    titleLabel->setObjectName("titleLabel");
    // QLabel's default format guesses at rich text; plain text shows tags in a string as they are
    // written.
    titleLabel->setTextFormat(Qt::PlainText);
    QFont bold = titleLabel->font();
    bold.setBold(true);
    titleLabel->setFont(bold);
    layout->addWidget(titleLabel);
    // The sender's name comes from the peer.
    messageLabel = new QLabel(rebootDialog);
    messageLabel->setObjectName("messageLabel");
    messageLabel->setTextFormat(Qt::PlainText);
    messageLabel->setWordWrap(true);
    layout->addWidget(messageLabel);
    countdownLabel = new QLabel(rebootDialog);
    countdownLabel->setObjectName("countdownLabel");
    countdownLabel->setTextFormat(Qt::PlainText);
    countdownLabel->setFixedSize(290, 28);
    QFont small = countdownLabel->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    countdownLabel->setFont(small);
    countdownLabel->hide();
    layout->addWidget(countdownLabel);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    yesButton = new QPushButton(localizedText("MESSAGEBOX_YES"), rebootDialog);
    yesButton->setObjectName("yesButton");
    // Return must not consent by accident: Cancel is the default button, and without auto-default
    // Yes does not take over that role when it gets the focus.
    yesButton->setAutoDefault(false);
    cancelButton = new QPushButton(localizedText("MESSAGEBOX_CANCEL"), rebootDialog);
    cancelButton->setObjectName("cancelButton");
    cancelButton->setDefault(true);
    buttons->addWidget(yesButton);
    buttons->addWidget(cancelButton);
    layout->addLayout(buttons);
    m_countdown = new QTimer(this);

    connect(yesButton, &QPushButton::clicked, this, [this] {
        m_yes = true;
        rebootDialog->stopLoop();
    });
    connect(cancelButton, &QPushButton::clicked, rebootDialog, &ModalSheet::reject);
    connect(rebootDialog, &ModalSheet::cancelled, this, [this] { m_yes = false; });
    connect(m_countdown, &QTimer::timeout, this, &RebootConsentDialog::countDown);
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &RebootConsentDialog::close);
}

RebootConsentDialog::~RebootConsentDialog()
{
    close();
}

void RebootConsentDialog::install()
{
    QPointer<RebootConsentDialog> self(this);
    std::shared_ptr<Gate> gate = m_gate;
    // The hook keeps the gate, not the dialog: once the dialog has gone the
    // closed gate refuses.
    Platform::setRebootConsentHook(
        [self, gate](const Platform::RebootRequestInfo& request) { return askThrough(*gate, self, request); });
    m_installed = true;
}

bool RebootConsentDialog::ask(const Platform::RebootRequestInfo& request)
{
    return askThrough(*m_gate, QPointer<RebootConsentDialog>(this), request);
}

// Static, so that the hook can run it after the dialog has gone. The weak pointer is tested inside
// the callback, where the dialog lives, not on the asking thread. The callback copies the request
// because the asking thread may stop waiting, and its reference end, before the callback runs.
bool RebootConsentDialog::askThrough(const Gate& gate, const QPointer<RebootConsentDialog>& self,
                                     const Platform::RebootRequestInfo& request)
{
    const std::optional<Outcome> answer = gate.call(
        [self, request](const Gate::Reply& reply) {
            if (!self) {
                reply(Outcome::Declined);
                return;
            }
            self->modalDialog(request, reply);
        },
        // The dialog's own expiry ends the question first.
        timing().expiry + timing().tick);
    const int sender = request.senderClientId;
    if (!answer)
        CNSLog("Reboot request from client %d refused: not answered", sender);
    else if (*answer == Outcome::Yes)
        CNSLog("Reboot request from client %d accepted", sender);
    else
        CNSLog("Reboot request from client %d refused: %s", sender,
               *answer == Outcome::Expired ? "no answer in time" : "declined");
    // An empty optional compares unequal to Yes, so a timeout or a closed gate refuses as well.
    return answer == Outcome::Yes;
}

void RebootConsentDialog::modalDialog(const Platform::RebootRequestInfo& request, const Gate::Reply& reply)
{
    std::string sender = m_senderName ? m_senderName(request.senderClientId) : std::string();
    if (sender.empty())
        sender = std::to_string(request.senderClientId);
    PeerText::setLabel(*messageLabel,
                       localizedText("MSGBOX_TXT_REMOTED_REBOOT").replace("%1", PeerText::fromPeer(sender)));
    m_yes = false;
    m_expired = false;
    const Timing times = timing();
    // The count is rounded up to whole ticks: 15000 ms at 1000 gives 15, 2500 ms gives 3 and so
    // ends at 3000, still within the gate's wait of 3500. A tick longer than the expiry is cut to
    // it, and the lower bound of 1 ms keeps the division valid for an expiry of 0.
    const std::chrono::milliseconds tick = std::max(std::min(times.tick, times.expiry), std::chrono::milliseconds(1));
    m_secondsLeft = std::max(1, int((times.expiry.count() + tick.count() - 1) / tick.count()));
    countdownLabel->setText(countdownText(m_secondsLeft));
    // The text announces an automatic restart, which is true only when the expiry gives a Yes.
    countdownLabel->setVisible(m_expiryRestarts);
    m_countdown->start(tick);
    rebootDialog->runModal();
    m_countdown->stop();
    // m_yes is tested first: an expiry that restarts sets both flags and must count as Yes.
    reply(m_yes ? Outcome::Yes : m_expired ? Outcome::Expired : Outcome::Declined);
}

void RebootConsentDialog::countDown()
{
    // With 15 ticks the first 14 renew the text and the last one ends the question.
    if (--m_secondsLeft > 0) {
        countdownLabel->setText(countdownText(m_secondsLeft));
        return;
    }
    m_countdown->stop();
    m_expired = true;
    m_yes = m_expiryRestarts;
    rebootDialog->stopLoop();
}

QString RebootConsentDialog::countdownText(int seconds)
{
    QString text = localizedText("MSGBOX_TXT_REMOTED_AUTO_REBOOT_INFO");
    if (text.isEmpty())
        return QStringLiteral("Automatic restart in %1 seconds.").arg(seconds);
    return text.replace(QStringLiteral("%1"), QString::number(seconds));
}

void RebootConsentDialog::close()
{
    // Clearing the flag first makes a second close(), from the destructor after aboutToQuit, leave
    // alone a hook that another dialog has installed since.
    if (m_installed) {
        m_installed = false;
        Platform::setRebootConsentHook({});
    }
    m_gate->close();
    // Withdraws a Yes before the loop ends, so that modalDialog() cannot still reply with it.
    m_yes = false;
    rebootDialog->stopLoop();
}

}  // namespace FSpace::Client
