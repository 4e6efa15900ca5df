#include "MyDocument.h"

#include "CNSLog.h"
#include "FDocumentController.h"
#include "FFLocalizedText.h"
#include "FSysRoot.h"
#include "ExpandableTabElement.h"
#include "PlatMainLoop.h"
#include "ResizeableScrollViewSubViewsController.h"
#include "SideBarCommunicationController.h"
#include "SideBarInfoController.h"
#include "SideBarManagementController.h"
#include "SideBarSharingController.h"
#include "UILanguagePreparation.h"

#include <QPointer>

#include <filesystem>
#include <system_error>

#include <QPushButton>
#include <QStackedWidget>

namespace FSpace::Client {

MyDocument::MyDocument(ClientCommandLine commandLine, QWidget* parent)
    : QMainWindow(parent)
    , m_commandLine(std::move(commandLine))
    , m_settings(loadSettings(m_commandLine, programFolder()))
{
    setObjectName("MyDocument");
    setWindowTitle(QString::fromStdString(FFLocalizedText::shared()->stringForKey("APPTITLE")));
    m_nib = MyDocumentNib::build(*this);
    UILanguagePreparation::awakeFromNib({this}, [this](const std::string& outlet) { return tabElementForOutlet(outlet); });
    FDocumentController::sharedDocumentController().addDocument(this);
}

FRef<FOCSettings> MyDocument::loadSettings(const ClientCommandLine& commandLine, const std::string& programFolder)
{
    const std::string folder = commandLine.useConfigXml
                                   ? programFolder
                                   : std::string(FSysRoot::path("/etc/kalmo/KalmoDesk").c_str());
    FRef<FOCSettings> loaded;
    // Without a known program folder the loader would fall back to the
    // resources folder, which "-useconfigxml" does not name.
    if (!folder.empty())
        loaded = FOCSettings::objectForResource("moduleconfig", "xml", folder.c_str());
    if (loaded.isNull()) {
        CNSLog("Document: module configuration defaults in use");
        return FOCSettings::defaultSettings();
    }
    CNSLog("Document: module configuration from %s", folder.c_str());
    return loaded;
}

std::string MyDocument::programFolder()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : program.parent_path().string();
}

void MyDocument::showSessionLayout(int sessionNumber)
{
    m_nib.windowPages->setCurrentWidget(m_nib.sessionPage);
    m_nib.pageButton[MyDocumentNib::Information]->setChecked(true);
    m_nib.sideBarPages->setCurrentIndex(MyDocumentNib::Information);
    if (!isVisible())
        show();
    CNSLog("Session window shown: %d", sessionNumber);
}

MyDocument::~MyDocument()
{
    FDocumentController::sharedDocumentController().removeDocument(this);
    // The groups watch their scroll areas: they go before the widgets do.
    for (ResizeableScrollViewSubViewsController* group : m_nib.groups.all())
        delete group;
    m_nib.groups = {};
}

void MyDocument::applicationWillTerminate()
{
    CNSLog("Document: Application will terminate");
    m_endingWithApplication = true;
}

void MyDocument::closeDocument()
{
    if (m_closed)
        return;
    m_closed = true;
    FDocumentController::sharedDocumentController().removeDocument(this);
    close();
}

QObject* MyDocument::tabElementForOutlet(const std::string& outlet) const
{
    // The whiteboard's element is built but never laid out, so the groups do not list it.
    if (outlet == "whiteboard_tab_data")
        return m_nib.groups.communication ? m_nib.groups.communication->whiteboardTabData : nullptr;
    return m_nib.groups.elementForDocumentOutlet(outlet);
}

void MyDocument::changeTabWindow_visible(int32_t windowType, bool visible)
{
    QPointer<MyDocument> self(this);
    Platform::PlatMainLoop::post([self, windowType, visible] {
        if (self)
            self->applyTabWindow_visible(windowType, visible);
    });
}

void MyDocument::applyTabWindow_visible(int32_t windowType, bool visible)
{
    const SideBarGroups& groups = m_nib.groups;
    if (!groups.communication || !groups.information || !groups.management || !groups.sharing)
        return;
    const bool hidden = !visible;
    switch (windowType) {
    case 1: groups.information->setSessionHidden(hidden); break;
    case 2: groups.communication->setChatHidden(hidden); break;
    case 3: groups.communication->setFilesHidden(hidden); break;
    case 4: groups.communication->setVideoHidden(hidden); break;
    case 5: groups.communication->setMyVideoHidden(hidden); break;
    case 6: groups.communication->setAudioHidden(hidden); break;
    case 7: groups.information->setInfoHidden(hidden); break;
    case 9: groups.sharing->setMonitorHidden(hidden); break;
    case 10: groups.management->setUsersHidden(hidden); break;
    case 11: groups.information->setTelephoneHidden(hidden); break;
    case 12: groups.information->setTelcoHidden(hidden); break;
    default: break;
    }
}

void MyDocument::checkForAutoStartAction()
{
    CNSLog("Document: automatic start-up actions");
}

}  // namespace FSpace::Client
