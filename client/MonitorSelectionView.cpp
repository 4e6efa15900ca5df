/*
 * Fills the two pop-ups from the list and access bits that setMonitors receives, and turns
 * delivered pictures into a scaled thumbnail. A choice made in a pop-up runs through selectMonitor
 * or selectImageQuality to the controller, which is held weakly and locked anew for each call.
 * Choosing a monitor starts the busy state, and the next updateMonitorThumb ends it whatever its
 * picture holds. The children are placed in layoutSubviews, while the view's own height is
 * negotiated with the controller whenever the host's width changes.
 */
#include "MonitorSelectionView.h"

#include <QComboBox>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>

#include <string>

#include "FFLocalizedText.h"
#include "FPictureLimits.h"
#include "MonitorController.h"
#include "ModalSheet.h"
#include "MonitorSelectionRules.h"
#include "PlatUserDefaults.h"
#include "SbRectQt.h"
#include "SmallSystemFont.h"

namespace FSpace::Client {

namespace {

constexpr const char* kLastSharedScreen = "LastSharedScreen";
// Paired by index with QualityTags when the quality pop-up is filled, so both must keep the same
// order.
const char* const kQualityKeys[3] = {"DESKTOPCTRL_CBO_COLORNORMAL", "DESKTOPCTRL_CBO_COLORHIGH",
                                     "DESKTOPCTRL_CBO_LOSSLESS"};

// Keeps the order of the monitors, so one index fits the entries, the titles made from them and
// m_monitors alike.
std::vector<MonitorEntry> entries(const std::vector<FOCMonitor>& monitors)
{
    std::vector<MonitorEntry> out;
    out.reserve(monitors.size());
    for (const FOCMonitor& m : monitors)
        out.push_back({m.displayID(), m.virtualDesktop()});
    return out;
}

// The picture's top-down RGB pixels; none for an empty picture or one the
// picture bound refuses.
QImage imageOf(const FRef<FWinDIBSurface>& picture)
{
    if (!picture || !picture->isValid())
        return {};
    const int width = picture->Width();
    const int height = picture->Height();
    // Checked before the image and the row buffer are allocated, so a refused size costs no
    // memory.
    if (width <= 0 || height <= 0 || !FPictureLimits().admits(width, height))
        return {};
    QImage image(width, height, QImage::Format_RGB888);
    if (image.isNull())
        return {};
    std::vector<TFEncColorRgb<unsigned char>> row(static_cast<size_t>(width));
    for (int y = 0; y < height; ++y) {
        // Both corners are inclusive: a width of 4 reads x from 0 to 3 and fills the four elements
        // of row.
        picture->getRange(0, y, width - 1, y, row.data());
        // Asked for per row because QImage pads its lines to four bytes: 5 pixels take 15 bytes,
        // but the next line starts at 16.
        uchar* line = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            line[3 * x] = row[size_t(x)].r;
            line[3 * x + 1] = row[size_t(x)].g;
            line[3 * x + 2] = row[size_t(x)].b;
        }
    }
    return image;
}

}  // namespace

MonitorSelectionView::MonitorSelectionView(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("MonitorSelectionView"));
    m_thumbView = new QLabel(this);
    m_thumbView->setObjectName(QStringLiteral("_thumbView"));
    m_thumbView->setAlignment(Qt::AlignCenter);
    m_monitorPopUp = new QComboBox(this);
    m_monitorPopUp->setObjectName(QStringLiteral("_monitorPopUp"));
    m_qualityPopUp = new QComboBox(this);
    m_qualityPopUp->setObjectName(QStringLiteral("_qualityPopUp"));
    // Each takes half the side bar's width: in the small font their whole
    // texts fit.
    m_monitorPopUp->setFont(smallSystemFont());
    m_qualityPopUp->setFont(smallSystemFont());
    m_waitingIndicator = new QProgressBar(this);
    m_waitingIndicator->setObjectName(QStringLiteral("_waitingIndicator"));
    m_waitingIndicator->setTextVisible(false);
    // A range with a span keeps the bar still; waitForThumbUpdate and endWait switch between this
    // and the busy range.
    m_waitingIndicator->setRange(0, 1);
    m_waitingIndicator->hide();
    // Only the user's choices: rebuilding the items sends none.
    connect(m_monitorPopUp, &QComboBox::activated, this, [this](int index) { selectMonitor(index); });
    connect(m_qualityPopUp, &QComboBox::activated, this, [this](int index) { selectImageQuality(index); });
    m_monitorPopUp->show();
    m_qualityPopUp->show();
    // The filter sits on the parent given here, while eventFilter compares with the current
    // parentWidget, so the width is followed only while the two are the same.
    if (parent)
        parent->installEventFilter(this);
    // Must come after all four children exist, since it uses each of them.
    layoutSubviews();
}

// Reacts to a changed width only. When the controller answers by changing the host's height, the
// resulting resize event finds equal widths and ends there instead of starting another round. The
// event is passed on, so the host still handles it.
bool MonitorSelectionView::eventFilter(QObject* watched, QEvent* event)
{
    QWidget* host = parentWidget();
    if (watched == host && event->type() == QEvent::Resize && host->width() != width()) {
        // Before the controller is called, because preferredSizeForMonitorSize works from the
        // view's current width.
        resize(host->width(), height());
        // The height it asks for follows its width (the thumbnail's shape).
        if (const std::shared_ptr<FxMonitorController> controller = m_controller.lock())
            controller->updateMonitorAreaSize();
    }
    return QWidget::eventFilter(watched, event);
}

void MonitorSelectionView::registerWithMonitorController()
{
    MonitorController::setSelectionViewCreator([](QWidget* parent) {
        auto* view = new MonitorSelectionView(parent);
        // The event filter sees only later resizes, so the starting width has to be taken from the
        // host here.
        if (parent)
            view->resize(parent->width(), view->height());
        return view;
    });
}

// Refreshes nothing by itself: the quality pop-up reads the controller at the next setMonitors.
void MonitorSelectionView::setMonitorController(const std::weak_ptr<FxMonitorController>& controller)
{
    m_controller = controller;
}

void MonitorSelectionView::setMonitors(const std::vector<FOCMonitor>& monitors, uint32_t shared, int32_t access)
{
    m_monitors = monitors;
    m_sharedDisplayId = shared;
    // The access bits are independent: 6 means local monitors with both pop-ups allowed, 5 means
    // remote monitors with only the quality open to choice.
    m_monitorsAreRemote = (access & 1) != 0;
    m_monitorSelectionAllowed = (access & 2) != 0;
    m_qualitySelectionAllowed = (access & 4) != 0;
    updateDisplayControls();
}

void MonitorSelectionView::updateDisplayControls()
{
    updateDisplaySelector();
    updateImageQualitySelector();
}

void MonitorSelectionView::updateDisplaySelector()
{
    m_monitorPopUp->show();
    m_monitorPopUp->setEnabled(true);
    m_monitorPopUp->clear();
    const std::vector<MonitorEntry> listed = entries(m_monitors);
    const std::vector<std::string> titles =
        monitorItemTitles(listed, m_monitorsAreRemote, FFLocalizedText::shared()->stringForKey("MONITOR_MONITOR"),
                          FFLocalizedText::shared()->stringForKey("MONITOR_ENTIREVIRTUAL"));
    // Stays -1 when the shared monitor is not in the list; the pop-up then shows no selection.
    int selected = -1;
    for (size_t i = 0; i < m_monitors.size(); ++i) {
        // The item's data is the monitor's place in the list.
        m_monitorPopUp->addItem(QString::fromStdString(titles[i]), int(i));
        if (m_monitors[i].displayID() == m_sharedDisplayId)
            selected = int(i);
    }
    // Only a local list updates the stored screen; a remote one leaves the setting as it was.
    if (selected >= 0 && !m_monitorsAreRemote) {
        if (const std::optional<int> unit = monitorUnitNumber(listed, m_sharedDisplayId)) {
            // The timer asks every few seconds: the file is written on a change only.
            Platform::PlatUserDefaults& defaults = Platform::PlatUserDefaults::standard();
            if (defaults.integerForKey(kLastSharedScreen) != int64_t(*unit))
                defaults.setInteger(*unit, kLastSharedScreen);
        }
    }
    m_monitorPopUp->setCurrentIndex(selected);
    m_monitorPopUp->setEnabled(monitorPopupEnabled(m_monitorSelectionAllowed, listed, m_sharedDisplayId));
}

void MonitorSelectionView::updateImageQualitySelector()
{
    m_qualityPopUp->clear();
    for (int i = 0; i < 3; ++i)
        m_qualityPopUp->addItem(localizedText(kQualityKeys[i]), QualityTags[i]);
    const std::shared_ptr<FxMonitorController> controller = m_controller.lock();
    // With the controller gone, quality 0 decides the tag. A tag that no item carries gives index
    // -1, hence no selection.
    const int tag = qualityTagForQuality(controller ? controller->getImageQuality() : 0);
    m_qualityPopUp->setCurrentIndex(m_qualityPopUp->findData(tag));
    m_qualityPopUp->setEnabled(m_qualitySelectionAllowed && !m_monitors.empty());
}

void MonitorSelectionView::selectImageQuality(int index)
{
    if (index < 0 || index >= m_qualityPopUp->count())
        return;
    // Needed for callers other than the pop-up itself. It does not emit activated, so it cannot
    // lead back into this method.
    m_qualityPopUp->setCurrentIndex(index);
    if (const std::shared_ptr<FxMonitorController> controller = m_controller.lock())
        controller->setImageQuality(qualityForTag(m_qualityPopUp->itemData(index).toInt()));
}

void MonitorSelectionView::selectMonitor(int index)
{
    if (index < 0 || index >= m_monitorPopUp->count())
        return;
    m_monitorPopUp->setCurrentIndex(index);
    const int place = m_monitorPopUp->itemData(index).toInt();
    if (place < 0 || size_t(place) >= m_monitors.size())
        return;
    // A copy, so that the monitor stays valid even if setMonitors replaces the list during the
    // controller's call.
    const FOCMonitor monitor = m_monitors[size_t(place)];
    // Started before the controller is told: a picture delivered during that call then ends the
    // wait, where the reverse order would leave the busy bar up until the next one.
    waitForThumbUpdate();
    if (const std::shared_ptr<FxMonitorController> controller = m_controller.lock())
        controller->selectMonitor(monitor);
}

// One height serves both pop-ups, which share a font. The preferred size and the layout both use
// it, so they agree on the room left for the thumbnail.
double MonitorSelectionView::popupHeight() const
{
    return m_monitorPopUp->sizeHint().height();
}

FOCSize MonitorSelectionView::preferredSizeForMonitorSize(const FOCSize& monitorSize, FOCSize& thumbSize)
{
    std::optional<SbSize> thumb;
    const SbSize size = monitorPreferredSize({monitorSize.width, monitorSize.height}, width(), m_viewInset,
                                             popupHeight(), &thumb);
    // When the rules give no thumbnail size, the caller's thumbSize keeps its old value.
    if (thumb)
        thumbSize = FOCSize{thumb->width, thumb->height};
    return FOCSize{size.width, size.height};
}

void MonitorSelectionView::endWait()
{
    m_waitingForThumb = false;
    m_waitingIndicator->setRange(0, 1);
    m_waitingIndicator->hide();
    m_thumbView->show();
}

void MonitorSelectionView::updateMonitorThumb(const FRef<FWinDIBSurface>& picture)
{
    // Comes before the picture is examined, so an empty or refused one still removes the busy bar
    // and brings back the previous thumbnail.
    endWait();
    const QImage image = imageOf(picture);
    if (image.isNull())
        return;
    m_thumb = image;
    showThumb();
}

// Scales from the stored full picture each time, so repeated resizing does not add up losses. The
// picture is stretched to fill the frame, whose shape therefore decides its proportions. With no
// picture or an empty frame nothing changes; layoutSubviews calls again once the frame's size
// differs.
void MonitorSelectionView::showThumb()
{
    const QSize frame = m_thumbView->size();
    if (m_thumb.isNull() || frame.isEmpty())
        return;
    m_thumbView->setPixmap(
        QPixmap::fromImage(m_thumb.scaled(frame, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
}

void MonitorSelectionView::waitForThumbUpdate()
{
    m_waitingForThumb = true;
    m_thumbView->hide();
    const QSize own = m_waitingIndicator->sizeHint();
    m_waitingIndicator->setGeometry(QRect(rect().center() - QPoint(own.width() / 2, own.height() / 2), own));
    m_waitingIndicator->show();
    // A range of nothing is Qt's busy bar.
    m_waitingIndicator->setRange(0, 0);
}

void MonitorSelectionView::showQualitySelectionControl()
{
    m_qualityPopUp->show();
}

// Holds until the next setMonitors, which sets the state again from the access bits and the list.
void MonitorSelectionView::enableMonitorSelection(bool enabled)
{
    m_monitorPopUp->setEnabled(enabled);
}

void MonitorSelectionView::enableQualitySelection(bool enabled)
{
    m_qualityPopUp->setEnabled(enabled);
}

void MonitorSelectionView::setFrame(const FOCRect& frame)
{
    setGeometry(toQRect(SbRect{frame.x, frame.y, frame.width, frame.height}));
    // A hidden widget gets its resize event only when shown: the pop-ups and
    // the thumbnail take the new frame now.
    layoutSubviews();
}

void MonitorSelectionView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutSubviews();
}

void MonitorSelectionView::layoutSubviews()
{
    const MonitorSelectionFrames frames = monitorSelectionFrames(width(), height(), m_viewInset, popupHeight());
    m_monitorPopUp->setGeometry(toQRect(frames.monitorPopup));
    m_qualityPopUp->setGeometry(toQRect(frames.qualityPopup));
    const QRect thumb = toQRect(frames.thumbnail);
    // Compared before the new geometry is set. A mere move keeps the pixmap, and only a new size
    // pays for smooth scaling.
    const bool resized = m_thumbView->geometry().size() != thumb.size();
    m_thumbView->setGeometry(thumb);
    if (resized)
        showThumb();
    const QSize own = m_waitingIndicator->sizeHint();
    m_waitingIndicator->setGeometry(QRect(thumb.center() - QPoint(own.width() / 2, own.height() / 2), own));
    m_monitorPopUp->show();
}

}  // namespace FSpace::Client
