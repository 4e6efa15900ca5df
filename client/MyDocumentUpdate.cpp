// MyDocument: an automatic update's progress, the program put in place, and
// the restarted client resuming the form.
#include "MyDocument.h"

#include "CNSLog.h"
#include "FOCBinaryData.h"
#include "FOCSession.h"
#include "FOCSessionDelegate.h"
#include "FOCTypes.h"
#include "PlatMainLoop.h"
#include "UpdateRestart.h"
#include "UpdateRestartSecret.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>

#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace FSpace::Client {

namespace {

constexpr const char* OverwriteFailed = "Cannot overwrite the App with the received updated file";
// How long a restarted client waits for its predecessor to end.
constexpr std::chrono::seconds PredecessorWait{30};

// The session's update calls, from core threads, to the document on the
// main loop.
class DocumentAutoUpdate : public FOCSessionAutoUpdateDelegate {
public:
    explicit DocumentAutoUpdate(MyDocument* document) : m_document(document) {}

    void sessionObject_beginAutoUpdateWithUrl(const Session&, const std::string& url) override
    {
        post([url](MyDocument& document) { document.startAutoUpdateWithUrl(url); });
    }
    void sessionObject_progressAutoUpdateWithBytes_totalBytes(const Session&, uint32_t bytes,
                                                              uint32_t totalBytes) override
    {
        // A zero total has no percentage: the division would give a value that cannot be converted
        // to the progress bar's int.
        if (totalBytes == 0)
            return;
        // The multiplication is done in double because bytes * 100 would overflow 32 bits above
        // 42,949,672 bytes. For example, 512 of 2048 bytes gives 25.0.
        const double percentage = double(bytes) * 100.0 / double(totalBytes);
        post([percentage](MyDocument& document) { document.progressAutoUpdateWithPercentage(percentage); });
    }
    void sessionObject_finishedAutoUpdateWithData(const Session&, const std::shared_ptr<FOCBinaryData>& data) override
    {
        post([data](MyDocument& document) { document.finishedAutoUpdateWithData(data); });
    }
    void sessionObject_failedAutoUpdate_description(const Session&, int32_t code,
                                                    const std::string& description) override
    {
        post([code, description](MyDocument& document) { document.failedAutoUpdate(code, description); });
    }
    void sessionObject_rejectedAutoUpdateWithDescription(const Session&, const std::string& description) override
    {
        post([description](MyDocument& document) { document.rejectedAutoUpdateWithDescription(description); });
    }

private:
    // The job runs later and on another thread, so the callers capture copies of their arguments,
    // not the references the session passed in.
    void post(std::function<void(MyDocument&)> job)
    {
        // The pointer is only read on the main loop, where the document dies.
        Platform::PlatMainLoop::post([document = m_document, job = std::move(job)] {
            if (document)
                job(*document);
        });
    }
    QPointer<MyDocument> m_document;
};

// Gives an empty string when the link cannot be read; finishedAutoUpdateWithData then refuses the
// update.
std::string runningProgram()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : program.string();
}

}  // namespace

// Created at the first call and the same object afterwards. It holds no strong reference to the
// document, so jobs that arrive after the document's end are dropped.
std::shared_ptr<FOCSessionAutoUpdateDelegate> MyDocument::autoUpdateDelegate()
{
    if (!m_autoUpdateDelegate)
        m_autoUpdateDelegate = std::make_shared<DocumentAutoUpdate>(this);
    return m_autoUpdateDelegate;
}

void MyDocument::startAutoUpdateWithUrl(const std::string& url)
{
    m_autoUpdating = true;
    std::string info = text("AUTOUPDATE_INFO");
    // Only the first placeholder is replaced, and a text without one is shown as it is, without
    // the address.
    const size_t at = info.find("%1");
    if (at != std::string::npos)
        info.replace(at, 2, url);
    m_widgets.autoUpdateInfoText->setText(QString::fromStdString(info));
    m_widgets.autoUpdateInfoText->show();
    m_widgets.autoUpdateProgressBar->setRange(0, 100);
    m_widgets.autoUpdateProgressBar->setValue(0);
    m_widgets.autoUpdateProgressBar->show();
    m_widgets.finishText->hide();
    selectMainTabViewWithIndex(MyDocumentWidgets::FinishIndex);
    CNSLog("Document: updating from %s", url.c_str());
}

void MyDocument::progressAutoUpdateWithPercentage(double percentage)
{
    // The fraction is cut off, not rounded: 99.9 shows as 99, so the bar reaches 100 only when all
    // bytes have arrived.
    m_widgets.autoUpdateProgressBar->setValue(int(percentage));
}

// Serves both failures reported by the session and those found locally by
// finishedAutoUpdateWithData, which passes reason 0. The reason appears only in the log; the user
// sees the description.
void MyDocument::failedAutoUpdate(int32_t reason, const std::string& description)
{
    m_autoUpdating = false;
    m_widgets.autoUpdateProgressBar->setRange(0, 100);
    m_widgets.autoUpdateInfoText->setText(QString::fromStdString(description));
    m_widgets.autoUpdateInfoText->show();
    CNSLog("failedAutoUpdate: %s ID: %d", description.c_str(), reason);
}

// Unlike a failure, a rejection leaves the info text alone and puts the description only in the
// log.
void MyDocument::rejectedAutoUpdateWithDescription(const std::string& description)
{
    m_autoUpdating = false;
    m_widgets.autoUpdateProgressBar->hide();
    CNSLog("rejectedAutoUpdateWithDescription: %s", description.c_str());
}

// Installs the received program and hands over to it. The order matters: the file is checked and
// replaced, the restart record is stored, the password is put aside, and only then is the new
// client started, because it reads the record and password on its way up. This client gives up its
// session only after the start has succeeded.
void MyDocument::finishedAutoUpdateWithData(const std::shared_ptr<FOCBinaryData>& data)
{
    m_widgets.autoUpdateProgressBar->hide();
    // The path is read before the file is replaced: once a running program's file is unlinked,
    // Linux adds " (deleted)" to the target of this link.
    const std::string program = m_updateTarget.empty() ? runningProgram() : m_updateTarget;
    const char* bytes = data ? reinterpret_cast<const char*>(data->bytes()) : nullptr;
    const size_t length = data ? data->length() : 0;
    std::string why;
    // The tests run from left to right, so the data must pass the machine check before the program
    // file is touched.
    if (!bytes || program.empty() || !isProgramForThisMachine(bytes, length, &why) ||
        !replaceProgramFile(program, bytes, length, &why)) {
        CNSLog("Document: the update is not installed: %s", why.c_str());
        failedAutoUpdate(0, OverwriteFailed);
        return;
    }
    CNSLog("Document: %s updated", program.c_str());
    // Only an installed update leaves the finish page: a refused one's text shows there.
    selectMainTabViewWithIndex(MyDocumentWidgets::StartIndex);
    UpdateRestartRecord record;
    record.appPath = program;
    // The process id has two uses in the new client: it waits for this process to end, and it
    // looks up the stored password under the same number.
    record.processId = ::getpid();
    record.joinMode = m_sessionShouldJoin;
    record.createType = m_sessionCreateType;
    record.clientName = m_widgets.joinSessionClientName->text().toStdString();
    record.clientId = m_widgets.joinSessionId->text().toStdString();
    const std::optional<std::string> path = storeUpdateRestartRecord(writeUpdateRestartRecord(record), &why);
    if (!path) {
        CNSLog("Document: the update's restart record is not stored: %s", why.c_str());
        failedAutoUpdate(0, OverwriteFailed);
        return;
    }
    const std::string password = m_widgets.joinSessionPassword->text().toStdString();
    // The password is handed to the secret service and is not set in the record here. A failed
    // store does not stop the update.
    if (!password.empty() && !UpdateRestartSecret::store(record.processId, password))
        CNSLog("Document: no secret service: the restarted client asks for the password");
    // The restarted client resumes from the record; the form's options are
    // in it, the others are handed on.
    std::vector<std::string> arguments{program};
    const QStringList own = QCoreApplication::arguments();
    // Starts at 1 because the program path already stands first in the list.
    for (int at = 1; at < own.size(); ++at) {
        const std::string argument = own[at].toStdString();
        // The name is the part before the first colon, in lower case: "-SID:123" becomes "-sid"
        // and is dropped. An argument without a colon is compared whole. Dropping an old
        // "-restartrecord" keeps a client that was itself started by an update from passing on two
        // records.
        const std::string name = QString::fromStdString(argument.substr(0, argument.find(':'))).toLower().toStdString();
        if (name != "-sid" && name != "-sessionclientname" && name != "-restartrecord")
            arguments.push_back(argument);
    }
    arguments.push_back("-restartrecord:" + *path);
    // These pointers lead into the strings of the argument list, so that list must not change
    // until the spawn has returned. The array has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn returns its error number instead of setting errno, which is why the result
    // itself goes to strerror.
    const int spawned = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) {
        CNSLog("Document: the updated client does not start: %s", std::strerror(spawned));
        ::unlink(path->c_str());
        // No successor will collect the record or the password, so both are withdrawn before the
        // failure is shown.
        UpdateRestartSecret::take(record.processId);
        failedAutoUpdate(0, OverwriteFailed);
        return;
    }
    CNSLog("Document: the updated client runs as process %d", static_cast<int>(child));
    // The new client waits up to PredecessorWait for this process to end, so the session is
    // removed and the program quits without further delay.
    removeSession();
    quitSoon(std::chrono::milliseconds(0), "Terminating app after the update was installed");
}

// The result says whether a restart record was named on the command line, not whether resuming
// worked: an unreadable record is logged and still gives true.
bool MyDocument::resumeFromRestartRecord()
{
    if (!m_commandLine.restartRecord)
        return false;
    std::string why;
    const std::optional<std::string> bytes = takeUpdateRestartRecord(*m_commandLine.restartRecord, &why);
    const std::optional<UpdateRestartRecord> record =
        bytes ? parseUpdateRestartRecord(bytes->data(), bytes->size(), &why) : std::nullopt;
    if (!record) {
        CNSLog("Document: no update to resume from: %s", why.c_str());
        return true;
    }
    // A predecessor that outlives the wait is only logged; the form is resumed all the same.
    if (!waitForProcessEnd(static_cast<pid_t>(record->processId), PredecessorWait))
        CNSLog("Document: the client before the update still runs");
    performAutoUpdateRestart(*record);
    return true;
}

// Join mode takes precedence over the create type. Of the types, 1 opens the support view and 3
// the conference view; another value leaves the current view. The fields are filled before
// connecting, which goes through the same method as the form's button.
void MyDocument::performAutoUpdateRestart(const UpdateRestartRecord& record)
{
    if (record.joinMode)
        navigateToJoinConferenceView();
    else if (record.createType == 1)
        navigateToCreateSupportView();
    else if (record.createType == 3)
        navigateToCreateConferenceView();
    m_widgets.joinSessionClientName->setText(QString::fromStdString(record.clientName));
    m_widgets.joinSessionId->setText(QString::fromStdString(record.clientId));
    // The secret service is asked first, under the predecessor's process id; the record's own
    // password is only the fallback. If neither has one, the password field stays as it is.
    std::optional<std::string> password = UpdateRestartSecret::take(record.processId);
    if (!password)
        password = record.clientPassword;
    if (password && !password->empty()) {
        m_widgets.joinSessionPassword->setText(QString::fromStdString(*password));
        showPasswordTextField();
    }
    CNSLog("Document: resuming after the update");
    clickedOnConnectSession();
}

}  // namespace FSpace::Client
