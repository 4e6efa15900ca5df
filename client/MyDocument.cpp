#include "MyDocument.h"

#include "CNSLog.h"
#include "FDocumentController.h"
#include "FFLocalizedText.h"

#include <QPushButton>
#include <QStackedWidget>

namespace FSpace::Client {

MyDocument::MyDocument(ClientCommandLine commandLine, QWidget* parent)
    : QMainWindow(parent)
    , m_commandLine(std::move(commandLine))
{
    setObjectName("MyDocument");
    setWindowTitle(QString::fromStdString(FFLocalizedText::shared()->stringForKey("APPTITLE")));
    m_nib = MyDocumentNib::build(*this);
    FDocumentController::sharedDocumentController().addDocument(this);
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

void MyDocument::checkForAutoStartAction()
{
    CNSLog("Document: automatic start-up actions");
}

}  // namespace FSpace::Client
