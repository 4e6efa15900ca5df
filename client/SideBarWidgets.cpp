/*
 * Builds the side bar's widgets in one call. For each of the four groups buildSideBarGroups makes
 * a controller and its scroll area, then a header, content, panel and element for the rows of the
 * group's tab table, and stores the elements in the controller's outlets. The session, info and
 * participants panes then fill their tabs' contents, and the controllers' awakeFromNib comes last,
 * because it lays out what has been built. elementForDocumentOutlet leads from a table name back
 * to the finished element.
 */
#include "SideBarWidgets.h"

#include <cstddef>

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>

#include "ChatContentItem.h"
#include "ExpandableButton.h"
#include "ExpandableContentItem.h"
#include "ExpandableTabElement.h"
#include "ExpandableTabItem.h"
#include "SideBarCommunicationController.h"
#include "SideBarGroupTabs.h"
#include "SideBarInfoController.h"
#include "SideBarManagementController.h"
#include "ParticipantsPaneWidgets.h"
#include "SessionInfoController.h"
#include "SideBarSharingController.h"
#include "TabTearOutButton.h"
#include "TelcoContentItem.h"
#include "TornOutTabPanel.h"
#include "VideoContentItem.h"
#include "VideoPreviewContentItem.h"

namespace FSpace::Client {

namespace {

// The size is passed along because a string_view need not end in a null character.
QString utf8Text(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Has to run before makeTab for the same controller, since makeTab asks the controller's
// scrollContent for the parent of its widgets. The name goes into the object names: "Info" gives
// "sideBarInfoScrollView" and "sideBarInfoDocument".
void makeScrollView(ResizeableScrollViewSubViewsController* controller, QWidget* owner, const char* name)
{
    auto* scroll = new QScrollArea(owner);
    scroll->setObjectName(QStringLiteral("sideBar%1ScrollView").arg(QLatin1String(name)));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* document = new QWidget;
    document->setObjectName(QStringLiteral("sideBar%1Document").arg(QLatin1String(name)));
    // The scroll area takes ownership of the document here, which is why it was created without a
    // parent.
    scroll->setWidget(document);
    controller->setScrollView(scroll);
}

// A tab's content: the pane's own class where it has one, which sizes itself.
ExpandableContentItem* makeContent(const SideBarTabSpec& spec, QWidget* document)
{
    if (spec.name == "telco")
        return new TelcoContentItem(document);
    // The video panes start at the default height; their panes size them later.
    ExpandableContentItem* content = spec.name == "myVideo" ? new VideoPreviewContentItem(document)
                                     : spec.name == "video" ? new VideoContentItem(document)
                                     : spec.name == "chat"  ? new ChatContentItem(document)
                                                            : new ExpandableContentItem(document);
    const int height = spec.name == "chat" ? SideBarGroups::ChatContentHeight : SideBarGroups::DefaultContentHeight;
    // The widget's real height and the content height the item reports start out equal; the width
    // is left as it is.
    content->resize(content->width(), height);
    content->setContentHeight(height);
    return content;
}

// Header and content are siblings in the scrolled document, while the panel hangs on the owner,
// outside the scroll area. The stem names the parts: "chat" gives "chatTabHeader",
// "chatTabContent" and "chatTabPanel".
ExpandableTabElement* makeTab(ResizeableScrollViewSubViewsController* controller, QWidget* owner,
                              const SideBarTabSpec& spec)
{
    QWidget* document = controller->scrollContent();
    const QString stem = utf8Text(spec.name);

    auto* header = new ExpandableTabItem(document);
    header->setObjectName(stem + QStringLiteral("TabHeader"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(2, 0, 2, 0);
    row->setSpacing(4);
    auto* expand = new ExpandableButton(header);
    expand->setObjectName(stem + QStringLiteral("TabExpandButton"));
    expand->setFixedSize(18, 18);
    auto* title = new QLabel(header);
    // Named from the table and not from the stem. It has no text yet; the controller labels its
    // tabs in awakeFromNib.
    title->setObjectName(utf8Text(spec.titleOutlet));
    auto* tearOut = new TabTearOutButton(header);
    tearOut->setObjectName(stem + QStringLiteral("TabTearOutButton"));
    tearOut->setFixedSize(18, 18);
    row->addWidget(expand);
    // The stretch gives the title all spare width, which keeps the tear-out button at the right
    // end.
    row->addWidget(title, 1);
    row->addWidget(tearOut);

    ExpandableContentItem* content = makeContent(spec, document);
    content->setObjectName(stem + QStringLiteral("TabContent"));

    auto* panel = new TornOutTabPanel(owner);
    panel->setObjectName(stem + QStringLiteral("TabPanel"));

    auto* element = new ExpandableTabElement(header, content, expand, panel, controller);
    // elementForDocumentOutlet searches the controller's direct children for this name, so both
    // must keep using spec.outlet.
    element->setObjectName(utf8Text(spec.outlet));
    expand->setContentView(content);
    // With the controller as context, Qt drops the connection when the controller is destroyed, so
    // the lambda can't run with a dangling pointer.
    QObject::connect(expand, &QAbstractButton::clicked, controller,
                     [controller, expand] { controller->toggleTabContentVisible(expand); });
    tearOut->setTabData(element);
    tearOut->setSidebarController(controller);
    return element;
}

// Sets each outlet of the group from its tab table.
template <typename Group, size_t N>
void makeTabs(Group* group, QWidget* owner, SideBarGroupId id, ExpandableTabElement* Group::*const (&outlets)[N])
{
    // Outlets and table rows are paired by position: outlets[0] takes the first row's tab. A
    // change of order in the table therefore needs the same change in the outlet array.
    const auto tabs = sideBarGroupSpec(id).tabs;
    // Stops at the shorter of the two; outlets beyond the table keep their null, and rows beyond
    // the outlets get no widgets.
    for (size_t i = 0; i < N && i < tabs.size(); ++i)
        group->*outlets[i] = makeTab(group, owner, tabs[i]);
}

}  // namespace

// elementForDocumentOutlet uses one index for this array and for sideBarGroupSpecs, so the order
// here must match that table's.
std::array<ResizeableScrollViewSubViewsController*, 4> SideBarGroups::all() const
{
    return {communication, information, management, sharing};
}

ExpandableTabElement* SideBarGroups::elementForDocumentOutlet(std::string_view outlet) const
{
    // Without this check an empty name would match the first tab whose documentOutlet is empty.
    if (outlet.empty())
        return nullptr;
    const auto specs = sideBarGroupSpecs();
    const auto groups = all();
    // The first matching tab of an existing group decides the result, even if findChild comes back
    // with null; a null group is passed over.
    for (size_t g = 0; g < specs.size(); ++g)
        for (const SideBarTabSpec& spec : specs[g].tabs)
            if (spec.documentOutlet == outlet && groups[g])
                return groups[g]->findChild<ExpandableTabElement*>(utf8Text(spec.outlet), Qt::FindDirectChildrenOnly);
    return nullptr;
}

// The controllers become children of the owner and live until it is destroyed, unless deleted
// earlier.
SideBarGroups buildSideBarGroups(QWidget* owner)
{
    SideBarGroups groups;

    auto* communication = new SideBarCommunicationController(owner);
    communication->setObjectName(QStringLiteral("theSideBarCommunicationController"));
    makeScrollView(communication, owner, "Communication");
    static ExpandableTabElement* SideBarCommunicationController::*const communicationOutlets[] = {
        &SideBarCommunicationController::chatTabData, &SideBarCommunicationController::filesTabData,
        &SideBarCommunicationController::myVideoTabData, &SideBarCommunicationController::audioTabData,
        &SideBarCommunicationController::videoTabData};
    makeTabs(communication, owner, SideBarGroupId::Communication, communicationOutlets);
    communication->whiteboardTabData = makeTab(communication, owner, sideBarWhiteboardTab());
    // Never laid out, so never shown in the side bar.
    communication->whiteboardTabData->TabView()->hide();
    // Qt shows children together with their parent unless they were hidden explicitly. Header and
    // content are separate children of the document, so hiding one doesn't hide the other.
    communication->whiteboardTabData->ContentView()->hide();

    auto* information = new SideBarInfoController(owner);
    information->setObjectName(QStringLiteral("theSideBarInfoController"));
    makeScrollView(information, owner, "Info");
    static ExpandableTabElement* SideBarInfoController::*const informationOutlets[] = {
        &SideBarInfoController::sessionTabData, &SideBarInfoController::logTabData,
        &SideBarInfoController::infoTabData, &SideBarInfoController::telephoneTabData,
        &SideBarInfoController::telcoTabData};
    makeTabs(information, owner, SideBarGroupId::Information, informationOutlets);

    auto* management = new SideBarManagementController(owner);
    management->setObjectName(QStringLiteral("theParticipantsController"));
    makeScrollView(management, owner, "Management");
    static ExpandableTabElement* SideBarManagementController::*const managementOutlets[] = {
        &SideBarManagementController::userTabData};
    makeTabs(management, owner, SideBarGroupId::Management, managementOutlets);

    auto* sharing = new SideBarSharingController(owner);
    sharing->setObjectName(QStringLiteral("theSideBarSharingController"));
    makeScrollView(sharing, owner, "Sharing");
    static ExpandableTabElement* SideBarSharingController::*const sharingOutlets[] = {
        &SideBarSharingController::applicationTabData, &SideBarSharingController::monitorTabData};
    makeTabs(sharing, owner, SideBarGroupId::Sharing, sharingOutlets);

    // The session and info tabs' blocks, sized before the first layout pass.
    auto* sessionInfo = new SessionInfoController(owner);
    sessionInfo->setObjectName(QStringLiteral("theSessionInfoController"));
    sessionInfo->infoController = information;
    // Relies on makeTabs having filled the session and info outlets: info is third in the array,
    // so the table needs at least three rows.
    sessionInfo->fullSessionArea = qobject_cast<ExpandableContentItem*>(information->sessionTabData->ContentView());
    sessionInfo->fullInfoArea = qobject_cast<ExpandableContentItem*>(information->infoTabData->ContentView());
    // Needs both areas set above. The information controller hasn't run its own awakeFromNib yet,
    // so its dial-in text is still empty at this point.
    sessionInfo->awakeFromNib();
    groups.sessionInfo = sessionInfo;
    // Also built before the layout pass below, so the user tab already has its pane when its group
    // is laid out.
    groups.users = buildParticipantsPane(
        qobject_cast<ExpandableContentItem*>(management->userTabData->ContentView()), management);

    groups.communication = communication;
    groups.information = information;
    groups.management = management;
    groups.sharing = sharing;
    // The four assignments above must come first, because all() reads these fields.
    for (ResizeableScrollViewSubViewsController* g : groups.all())
        g->awakeFromNib();
    return groups;
}

}  // namespace FSpace::Client
