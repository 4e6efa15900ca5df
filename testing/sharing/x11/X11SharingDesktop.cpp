/*
 * Sets up settings and a sharing filter for one X display and hands out grabbers on it. The
 * settings folder is switched first, so that the marker and filter set-up work on the temporary
 * one.
 */
#include "X11SharingDesktop.h"

#include "FOCApplicationFilter.h"
#include "FOCMarkerView.h"
#include "FOCSharingDefaults.h"
#include "PlatUserDefaults.h"
#include "osx_grabber.h"

namespace FSpace::Testing {

X11SharingDesktop::X11SharingDesktop(std::string display) : m_display(std::move(display))
{
    Platform::PlatUserDefaults::setStandardFolder(m_defaults.path());
    FOCMarkerView::resetSettings();
    m_filter = FOCApplicationFilter::defaultFilter();
    m_filter->initWithDefaultSettings(true, FOCSharingDefaults{}, m_display);
}

X11SharingDesktop::~X11SharingDesktop()
{
    m_filter.reset();
    FOCMarkerView::resetSettings();
    Platform::PlatUserDefaults::setStandardFolder("");
}

TestSessionEngine::GrabberFactory X11SharingDesktop::grabbers()
{
    std::shared_ptr<FOCApplicationFilter> filter = m_filter;
    const std::string display = m_display;
    // The filter and display are captured by value; a factory already handed out keeps its filter
    // after useFilter.
    return [filter, display] {
        FRef<osx_grabber> grabber(new osx_grabber(filter, display));
        return grabber->connected() ? FRef<FEngineImageGrabber>(grabber) : FRef<FEngineImageGrabber>();
    };
}

}  // namespace FSpace::Testing
