// The main window's start, form, finish and planner pages.
#include "MyDocumentWidgets.h"

#include "ClientText.h"
#include "MainWindowLayout.h"
#include "PlannedConferences.h"

#include <QFrame>
#include <QKeyEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>

namespace FSpace::Client {

// Builds the main window's four pages and adds them to the windowPages stack, which has to exist
// beforehand. The start page positions its children itself: StartPageView keeps a bottom-up frame
// for each placed child, and place, moveTo and a resize all end in placeAll, which converts the
// frames to Qt geometry. The form, finish and planner pages use Qt layouts instead. Object names
// are set along the way so that widgets without a member can be found later, and the order of
// adding the pages fixes their stack index.
StartPageView::StartPageView(QWidget* parent) : QWidget(parent) {}

// Both copies start out equal. The first is the live position that moveTo() edits; the second
// stays as the design reference. Placing the same child twice would add a second item instead of
// replacing the first.
void StartPageView::place(QWidget* child, double x, double y, double width, double height)
{
    const SbRect frame{x, y, width, height};
    m_items.push_back({child, frame, frame});
    placeAll();
}

// Here y is the distance from the bottom of the page, so a larger value moves the child up. A
// child that was never placed is ignored.
void StartPageView::moveTo(QWidget* child, double y)
{
    for (Item& item : m_items)
        if (item.child == child)
            item.frame.y = y;
    placeAll();
}

// Reads the untouched design copy, so layout sums based on it do not drift when the children are
// moved repeatedly. An unknown child gives a default SbRect.
SbRect StartPageView::designedFrame(const QWidget* child) const
{
    for (const Item& item : m_items)
        if (item.child == child)
            return item.designed;
    return {};
}

void StartPageView::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // isVisible() is also false when a parent is hidden, so Return cannot press a button the user
    // does not see; the key then goes on to the base class.
    if (enter && m_defaultButton && m_defaultButton->isVisible() && m_defaultButton->isEnabled()) {
        m_defaultButton->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void StartPageView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // focusWidget() is the widget in this window that has or last had the focus. It may sit on
    // another page, where Return would not reach this one, so the default button takes over.
    QWidget* focused = window() ? window()->focusWidget() : nullptr;
    if (m_defaultButton && m_defaultButton->isVisible() && (!focused || !isAncestorOf(focused)))
        m_defaultButton->setFocus();
}

void StartPageView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The flip depends on the page height, so without this call the children would keep positions
    // worked out for the old height.
    placeAll();
}

void StartPageView::placeAll()
{
    for (const Item& item : m_items) {
        const SbRect top = flipRectYAxis(height(), item.frame);
        // Position and size are rounded separately to whole pixels, with halves going away from
        // zero: a y of 68.5 becomes 69.
        item.child->setGeometry(int(std::lround(top.x)), int(std::lround(top.y)), int(std::lround(top.width)),
                                int(std::lround(top.height)));
    }
}

namespace {

// Creates a widget and gives it the name findChild() looks for. Widgets made without a parent have
// no owner until a layout or the page stack adopts them.
template <typename T>
T* named(const char* name, QWidget* parent = nullptr)
{
    auto* widget = new T(parent);
    widget->setObjectName(name);
    return widget;
}

QLabel* wrappedLabel(const char* name)
{
    QLabel* label = named<QLabel>(name);
    label->setWordWrap(true);
    return label;
}

}  // namespace

void MyDocumentWidgets::buildPages(MyDocumentWidgets& widgets)
{
    using L = MainWindowLayout;
    // Start page: the band of buttons as designed with every button shown;
    // the layout rules move them for the sessions the settings allow.
    widgets.startView = named<StartPageView>("startPage");
    widgets.startPage = widgets.startView;
    StartPageView& start = *widgets.startView;
    // Leaves equal margins on both sides of the buttons, which are 300 wide.
    const double x = (L::ContentWidth - 300) / 2;
    widgets.startConferenceButton = named<QPushButton>("startConferenceButton", &start);
    start.place(widgets.startConferenceButton, x, 291, 300, 40);
    widgets.startSupportButton = named<QPushButton>("startSupportButton", &start);
    start.place(widgets.startSupportButton, x, 229, 300, 40);
    widgets.startViewSeparatorLine = named<QFrame>("startViewSeparatorLine", &start);
    widgets.startViewSeparatorLine->setFrameShape(QFrame::HLine);
    widgets.startViewSeparatorLine->setFrameShadow(QFrame::Sunken);
    // The frame reaches from 1 below BandMiddle to 1 above it, so the line is centred there.
    start.place(widgets.startViewSeparatorLine, x, L::BandMiddle - 1, 300, 2);
    widgets.startJoinButton = named<QPushButton>("startJoinButton", &start);
    start.place(widgets.startJoinButton, x, 141, 300, 32);
    start.setDefaultButton(widgets.startJoinButton);
    widgets.startPlannedConferences = named<QPushButton>("startPlannedConferences", &start);
    start.place(widgets.startPlannedConferences, x, 71, 300, 32);
    widgets.startRemoteManagerBtn = named<QPushButton>("startRemoteManagerBtn", &start);
    // An explicit hide() outlasts showing the page. As the button is never passed to place(),
    // later layout passes skip it too.
    widgets.startRemoteManagerBtn->hide();
    widgets.startVersion = named<QLabel>("startVersion", &start);
    widgets.startVersion->setAlignment(Qt::AlignCenter);
    start.place(widgets.startVersion, 0, 12, L::ContentWidth, 20);
    widgets.windowPages->addWidget(widgets.startPage);

    // The join or create form.
    widgets.formPage = named<QWidget>("formPage");
    auto* form = new QVBoxLayout(widgets.formPage);
    form->setContentsMargins(40, 24, 40, 12);
    auto* topRow = new QHBoxLayout;
    widgets.backButton = named<QPushButton>("backButton");
    topRow->addWidget(widgets.backButton);
    topRow->addStretch(1);
    // Adding the row to the form's layout makes formPage the parent of the widgets in it.
    form->addLayout(topRow);
    widgets.joinSessionTitle = wrappedLabel("joinSessionTitle");
    form->addWidget(widgets.joinSessionTitle);
    widgets.joinMessage = wrappedLabel("joinMessage");
    form->addWidget(widgets.joinMessage);
    auto* fields = new QGridLayout;
    // Has no member in MyDocumentWidgets; awakePages() finds it by this name to set its text, so
    // both places must use the same string.
    auto* nameLabel = named<QLabel>("joinSessionClientNameLabel");
    widgets.joinSessionClientName = named<QLineEdit>("joinSessionClientName");
    widgets.joinSessionIdLabel = named<QLabel>("joinSessionIdLabel");
    widgets.joinSessionId = named<QLineEdit>("joinSessionId");
    widgets.joinSessionPasswordLabel = named<QLabel>("joinSessionPasswordLabel");
    widgets.joinSessionPassword = named<QLineEdit>("joinSessionPassword");
    widgets.joinSessionPassword->setEchoMode(QLineEdit::Password);
    fields->addWidget(nameLabel, 0, 0);
    fields->addWidget(widgets.joinSessionClientName, 0, 1);
    fields->addWidget(widgets.joinSessionIdLabel, 1, 0);
    fields->addWidget(widgets.joinSessionId, 1, 1);
    fields->addWidget(widgets.joinSessionPasswordLabel, 2, 0);
    fields->addWidget(widgets.joinSessionPassword, 2, 1);
    form->addLayout(fields);
    widgets.joinSessionConnectionStatus = wrappedLabel("joinSessionConnectionStatus");
    form->addWidget(widgets.joinSessionConnectionStatus);
    widgets.joinProgressBar = named<QProgressBar>("joinProgressBar");
    widgets.joinProgressBar->setTextVisible(false);
    form->addWidget(widgets.joinProgressBar);
    widgets.joinErrorMessage = wrappedLabel("joinErrorMessage");
    widgets.joinErrorHint = wrappedLabel("joinErrorHint");
    form->addWidget(widgets.joinErrorMessage);
    form->addWidget(widgets.joinErrorHint);
    // Takes the spare height, which keeps the fields at the top and the buttons and version at the
    // bottom.
    form->addStretch(1);
    auto* buttons = new QHBoxLayout;
    widgets.sessionQuitButton = named<QPushButton>("sessionQuitButton");
    widgets.joinSessionCancelButton = named<QPushButton>("joinSessionCancelButton");
    widgets.joinSessionButton = named<QPushButton>("joinSessionButton");
    widgets.joinSessionButton->setDefault(true);
    buttons->addWidget(widgets.sessionQuitButton);
    buttons->addStretch(1);
    buttons->addWidget(widgets.joinSessionCancelButton);
    buttons->addWidget(widgets.joinSessionButton);
    form->addLayout(buttons);
    widgets.joinVersion = named<QLabel>("joinVersion");
    widgets.joinVersion->setAlignment(Qt::AlignCenter);
    form->addWidget(widgets.joinVersion);
    // The layout gives hidden widgets no room. Of these four, the quit button's state is set again
    // by applySessionTypes(), which shows it when no session may be created.
    widgets.sessionQuitButton->hide();
    widgets.joinSessionCancelButton->hide();
    widgets.joinProgressBar->hide();
    widgets.joinSessionConnectionStatus->hide();
    // Return in any field presses the join button while the form shows it.
    QPushButton* join = widgets.joinSessionButton;
    for (QLineEdit* field : {widgets.joinSessionClientName, widgets.joinSessionId, widgets.joinSessionPassword})
        QObject::connect(field, &QLineEdit::returnPressed, join, [join] {
            if (!join->isHidden() && join->isEnabled())
                join->click();
        });
    widgets.windowPages->addWidget(widgets.formPage);

    // The finish page.
    widgets.finishPage = named<QWidget>("finishPage");
    auto* finish = new QVBoxLayout(widgets.finishPage);
    finish->setContentsMargins(40, 40, 40, 12);
    widgets.finishText = wrappedLabel("finishText");
    widgets.finishText->setAlignment(Qt::AlignCenter);
    finish->addWidget(widgets.finishText);
    widgets.autoUpdateInfoText = wrappedLabel("autoUpdateInfoText");
    finish->addWidget(widgets.autoUpdateInfoText);
    widgets.autoUpdateProgressBar = named<QProgressBar>("autoUpdateProgressBar");
    widgets.autoUpdateProgressBar->hide();
    finish->addWidget(widgets.autoUpdateProgressBar);
    finish->addStretch(1);
    widgets.finishVersion = named<QLabel>("finishVersion");
    widgets.finishVersion->setAlignment(Qt::AlignCenter);
    finish->addWidget(widgets.finishVersion);
    widgets.windowPages->addWidget(widgets.finishPage);

    // The planner page: a band of the splash pattern, the planner, the version.
    widgets.plannerPage = named<QWidget>(PlannerIdentifier);
    auto* planner = new QVBoxLayout(widgets.plannerPage);
    // No margins or spacing, so the splash band reaches the window's edges and joins the planner
    // directly.
    planner->setContentsMargins(0, 0, 0, 0);
    planner->setSpacing(0);
    widgets.confPlannerLogoBG = named<QWidget>("confPlannerLogoBG");
    widgets.confPlannerLogoBG->setFixedHeight(40);
    // Without this Qt would not paint the palette's Window brush, and the pattern awakePages()
    // sets there would stay invisible.
    widgets.confPlannerLogoBG->setAutoFillBackground(true);
    planner->addWidget(widgets.confPlannerLogoBG);
    auto* plannerContent = named<QWidget>("plannerContent");
    // The stretch factor gives this widget the spare height, so when the window grows the band
    // stays 40 high and the planner gains the room.
    planner->addWidget(plannerContent, 1);
    widgets.plannerVersion = named<QLabel>("plannerVersion");
    widgets.plannerVersion->setAlignment(Qt::AlignCenter);
    planner->addWidget(widgets.plannerVersion);
    widgets.windowPages->addWidget(widgets.plannerPage);
    // The planner is built inside the middle area, not the page itself, so its contents stay clear
    // of the band and the version label.
    widgets.thePlannedConferences = new PlannedConferences(plannerContent);
}

}  // namespace FSpace::Client
