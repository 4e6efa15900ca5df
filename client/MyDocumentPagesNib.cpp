// The main window's start, form, finish and planner pages.
#include "MyDocumentNib.h"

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

// Builds the start, form, finish and planner pages and adds them to the windowPages stack, and
// implements the start page's own placement of its children. StartPageView records a frame for
// each placed child, measured from the bottom of the page, and placeAll turns these into Qt
// geometry whenever a child is placed or moved or the page is resized. buildPages needs
// windowPages to exist already. The order in which it adds the pages decides their stack index,
// which page switching relies on.
StartPageView::StartPageView(QWidget* parent) : QWidget(parent) {}

// Stores the frame twice: moveTo() changes the first copy, while the second keeps the design
// values for designedFrame(). The child pointer is not owned by the list.
void StartPageView::place(QWidget* child, double x, double y, double width, double height)
{
    const SbRect frame{x, y, width, height};
    m_items.push_back({child, frame, frame});
    placeAll();
}

// Changes only y, so x and the size stay as placed. A child that was never placed matches no item
// and is left alone.
void StartPageView::moveTo(QWidget* child, double y)
{
    for (Item& item : m_items)
        if (item.child == child)
            item.frame.y = y;
    placeAll();
}

// Gives the frame as first placed, whatever moveTo() did since. An unplaced child yields a default
// SbRect.
SbRect StartPageView::designedFrame(const QWidget* child) const
{
    for (const Item& item : m_items)
        if (item.child == child)
            return item.designed;
    return {};
}

// Qt hands a key press to the parent when the focused child ignores it, so Return reaches this
// page from such children and presses the default button.
void StartPageView::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && m_defaultButton && m_defaultButton->isVisible() && m_defaultButton->isEnabled()) {
        m_defaultButton->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void StartPageView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    QWidget* focused = window() ? window()->focusWidget() : nullptr;
    // Focus is taken only when it is nowhere or outside this page, for example in a field of the
    // form page. A button already focused here keeps it.
    if (m_defaultButton && m_defaultButton->isVisible() && (!focused || !isAncestorOf(focused)))
        m_defaultButton->setFocus();
}

void StartPageView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Frames count from the bottom but Qt counts from the top, so a new height changes the
    // position of the children.
    placeAll();
}

void StartPageView::placeAll()
{
    for (const Item& item : m_items) {
        const SbRect top = flipRectYAxis(height(), item.frame);
        // Rounds to the nearest pixel instead of cutting off: 99.5 becomes 100, where a plain int
        // conversion gives 99.
        item.child->setGeometry(int(std::lround(top.x)), int(std::lround(top.y)), int(std::lround(top.width)),
                                int(std::lround(top.height)));
    }
}

namespace {

// The object name lets findChild() locate a widget that has no member. Without a parent, the
// caller must hand the widget to a layout or stack, which then takes ownership.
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

void MyDocumentNib::buildPages(MyDocumentNib& nib)
{
    using L = MainWindowLayout;
    // Start page: the band of buttons as designed with every button shown;
    // the layout rules move them for the sessions the settings allow.
    nib.startView = named<StartPageView>("startPage");
    nib.startPage = nib.startView;
    StartPageView& start = *nib.startView;
    const double x = (L::ContentWidth - 300) / 2;
    nib.startConferenceButton = named<QPushButton>("startConferenceButton", &start);
    start.place(nib.startConferenceButton, x, 291, 300, 40);
    nib.startSupportButton = named<QPushButton>("startSupportButton", &start);
    start.place(nib.startSupportButton, x, 229, 300, 40);
    nib.startViewSeparatorLine = named<QFrame>("startViewSeparatorLine", &start);
    nib.startViewSeparatorLine->setFrameShape(QFrame::HLine);
    nib.startViewSeparatorLine->setFrameShadow(QFrame::Sunken);
    start.place(nib.startViewSeparatorLine, x, L::BandMiddle - 1, 300, 2);
    nib.startJoinButton = named<QPushButton>("startJoinButton", &start);
    start.place(nib.startJoinButton, x, 141, 300, 32);
    start.setDefaultButton(nib.startJoinButton);
    nib.startPlannedConferences = named<QPushButton>("startPlannedConferences", &start);
    start.place(nib.startPlannedConferences, x, 71, 300, 32);
    nib.startRemoteManagerBtn = named<QPushButton>("startRemoteManagerBtn", &start);
    // Hidden explicitly, so showing the page does not reveal it. It gets no place() call, so
    // placeAll() never sets its geometry.
    nib.startRemoteManagerBtn->hide();
    nib.startVersion = named<QLabel>("startVersion", &start);
    nib.startVersion->setAlignment(Qt::AlignCenter);
    start.place(nib.startVersion, 0, 12, L::ContentWidth, 20);
    nib.windowPages->addWidget(nib.startPage);

    // The join or create form.
    nib.formPage = named<QWidget>("formPage");
    auto* form = new QVBoxLayout(nib.formPage);
    form->setContentsMargins(40, 24, 40, 12);
    auto* topRow = new QHBoxLayout;
    nib.backButton = named<QPushButton>("backButton");
    topRow->addWidget(nib.backButton);
    topRow->addStretch(1);
    // Widgets added to the loose row get their parent here, when the form's layout takes the row
    // over.
    form->addLayout(topRow);
    nib.joinSessionTitle = wrappedLabel("joinSessionTitle");
    form->addWidget(nib.joinSessionTitle);
    nib.joinMessage = wrappedLabel("joinMessage");
    form->addWidget(nib.joinMessage);
    auto* fields = new QGridLayout;
    auto* nameLabel = named<QLabel>("joinSessionClientNameLabel");
    nib.joinSessionClientName = named<QLineEdit>("joinSessionClientName");
    nib.joinSessionIdLabel = named<QLabel>("joinSessionIdLabel");
    nib.joinSessionId = named<QLineEdit>("joinSessionId");
    nib.joinSessionPasswordLabel = named<QLabel>("joinSessionPasswordLabel");
    nib.joinSessionPassword = named<QLineEdit>("joinSessionPassword");
    nib.joinSessionPassword->setEchoMode(QLineEdit::Password);
    fields->addWidget(nameLabel, 0, 0);
    fields->addWidget(nib.joinSessionClientName, 0, 1);
    fields->addWidget(nib.joinSessionIdLabel, 1, 0);
    fields->addWidget(nib.joinSessionId, 1, 1);
    fields->addWidget(nib.joinSessionPasswordLabel, 2, 0);
    fields->addWidget(nib.joinSessionPassword, 2, 1);
    form->addLayout(fields);
    nib.joinSessionConnectionStatus = wrappedLabel("joinSessionConnectionStatus");
    form->addWidget(nib.joinSessionConnectionStatus);
    nib.joinProgressBar = named<QProgressBar>("joinProgressBar");
    nib.joinProgressBar->setTextVisible(false);
    form->addWidget(nib.joinProgressBar);
    nib.joinErrorMessage = wrappedLabel("joinErrorMessage");
    nib.joinErrorHint = wrappedLabel("joinErrorHint");
    form->addWidget(nib.joinErrorMessage);
    form->addWidget(nib.joinErrorHint);
    form->addStretch(1);
    auto* buttons = new QHBoxLayout;
    nib.sessionQuitButton = named<QPushButton>("sessionQuitButton");
    nib.joinSessionCancelButton = named<QPushButton>("joinSessionCancelButton");
    nib.joinSessionButton = named<QPushButton>("joinSessionButton");
    // Qt acts on the default button only inside a QDialog; the returnPressed connections further
    // down work in any window.
    nib.joinSessionButton->setDefault(true);
    buttons->addWidget(nib.sessionQuitButton);
    buttons->addStretch(1);
    buttons->addWidget(nib.joinSessionCancelButton);
    buttons->addWidget(nib.joinSessionButton);
    form->addLayout(buttons);
    nib.joinVersion = named<QLabel>("joinVersion");
    nib.joinVersion->setAlignment(Qt::AlignCenter);
    form->addWidget(nib.joinVersion);
    // Hidden widgets take no room in a layout, so the form closes up around these until they are
    // needed. applySessionTypes() decides whether the quit button appears.
    nib.sessionQuitButton->hide();
    nib.joinSessionCancelButton->hide();
    nib.joinProgressBar->hide();
    nib.joinSessionConnectionStatus->hide();
    // Return in any field presses the join button while the form shows it.
    QPushButton* join = nib.joinSessionButton;
    for (QLineEdit* field : {nib.joinSessionClientName, nib.joinSessionId, nib.joinSessionPassword})
        QObject::connect(field, &QLineEdit::returnPressed, join, [join] {
            if (!join->isHidden() && join->isEnabled())
                join->click();
        });
    nib.windowPages->addWidget(nib.formPage);

    // The finish page.
    nib.finishPage = named<QWidget>("finishPage");
    auto* finish = new QVBoxLayout(nib.finishPage);
    finish->setContentsMargins(40, 40, 40, 12);
    nib.finishText = wrappedLabel("finishText");
    nib.finishText->setAlignment(Qt::AlignCenter);
    finish->addWidget(nib.finishText);
    nib.autoUpdateInfoText = wrappedLabel("autoUpdateInfoText");
    finish->addWidget(nib.autoUpdateInfoText);
    nib.autoUpdateProgressBar = named<QProgressBar>("autoUpdateProgressBar");
    nib.autoUpdateProgressBar->hide();
    finish->addWidget(nib.autoUpdateProgressBar);
    finish->addStretch(1);
    nib.finishVersion = named<QLabel>("finishVersion");
    nib.finishVersion->setAlignment(Qt::AlignCenter);
    finish->addWidget(nib.finishVersion);
    nib.windowPages->addWidget(nib.finishPage);

    // The planner page, filled by the planner.
    nib.plannerPage = named<QWidget>(PlannerIdentifier);
    nib.windowPages->addWidget(nib.plannerPage);
    // The planner gets the page itself as its constructor argument, so the page must be created
    // first.
    nib.thePlannedConferences = new PlannedConferences(nib.plannerPage);
}

}  // namespace FSpace::Client
