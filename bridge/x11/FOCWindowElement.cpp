/*
 * Holds the state of one listed window and lets any thread read it. A list refresh writes the
 * server's values through updateName(), which tells whether anything the viewers see has changed;
 * the sharing flag has its own setter and is left alone there. One non-recursive mutex guards the
 * mutable fields, so a method that holds it must not call an accessor that locks. Marker windows
 * hang on the element as shared pointers and are taken down with hideSharedMarker().
 */
#include "FOCWindowElement.h"

#include "FX11MarkerWindow.h"

namespace FSpace {

// A frameWindow of 0 means no separate frame is known, so the window stands as its own top-level
// window and frameWindow() gives windowId back instead of 0.
FOCWindowElement::FOCWindowElement(uint32_t windowId, std::optional<std::string> name, bool shared, int32_t processId,
                                   std::string owner, int32_t level, int32_t workspace, bool onScreen, FOCRect bounds,
                                   double alpha, uint32_t frameWindow)
    : m_windowId(windowId),
      m_processId(processId),
      m_owner(std::move(owner)),
      m_name(std::move(name)),
      m_shared(shared),
      m_level(level),
      m_workspace(workspace),
      m_onScreen(onScreen),
      m_bounds(bounds),
      m_alpha(alpha),
      m_frameWindow(frameWindow ? frameWindow : windowId)
{
}

FOCWindowElement::~FOCWindowElement() = default;

bool FOCWindowElement::updateName(const std::optional<std::string>& name, int32_t level, int32_t workspace,
                                  bool onScreen, const FOCRect& bounds, double alpha, uint32_t frameWindow)
{
    std::lock_guard<std::mutex> guard(m_lock);
    bool changed = false;
    // An absent name and an empty one are different values here, so going from one to the other
    // counts as a change.
    if (m_name != name) {
        m_name = name;
        changed = true;
    }
    if (m_level != level) {
        m_level = level;
        changed = true;
    }
    if (m_onScreen != onScreen) {
        m_onScreen = onScreen;
        changed = true;
    }
    if (m_workspace != workspace) {
        m_workspace = workspace;
        changed = true;
    }
    if (!(m_bounds == bounds)) {
        m_bounds = bounds;
        changed = true;
    }
    if (m_alpha != alpha) {
        m_alpha = alpha;
        changed = true;
    }
    // A new frame (the manager reparented the window) moves the marker's
    // stacking sibling; it is no difference the viewers see.
    if (frameWindow) {
        m_frameWindow = frameWindow;
    }
    return changed;
}

std::optional<std::string> FOCWindowElement::name() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_name;
}

int32_t FOCWindowElement::windowLevel() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_level;
}

int32_t FOCWindowElement::workspaceId() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_workspace;
}

bool FOCWindowElement::isOnScreen() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_onScreen;
}

FOCRect FOCWindowElement::bounds() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bounds;
}

double FOCWindowElement::backgroundAlpha() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_alpha;
}

bool FOCWindowElement::isVisible() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_shared;
}

// Sets the flag alone and reports nothing; FOCWindowElements raises its change counter itself.
void FOCWindowElement::setVisibility(bool shared)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_shared = shared;
}

uint32_t FOCWindowElement::frameWindow() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_frameWindow;
}

bool FOCWindowElement::isNormalWindow(const std::optional<std::string>& name, int32_t level)
{
    // Levels 0 and 994 pass whatever the name. Other levels need a non-empty name and a level
    // under 9 that is not excluded: level 3 named "Tools" is normal, the same level without a name
    // is not, and level 101 fails even with a name.
    if (level == 0 || level == 994) {
        return true;
    }
    return name && !name->empty() && level != 20 && level != -2147483603 && level != -20 && level < 9;
}

bool FOCWindowElement::isNormalWindow() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return isNormalWindow(m_name, m_level);
}

bool FOCWindowElement::isSpecialWindow() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Calls the static overload because isNormalWindow() would lock m_lock a second time and
    // deadlock. The last test makes an unnamed window special even at level 0, where it is normal
    // too, so the two answers are not opposites.
    return !isNormalWindow(m_name, m_level) || m_level == 9 || m_level == 24 || m_level == 101 || !m_name;
}

std::shared_ptr<FX11MarkerWindow> FOCWindowElement::sharedMarkerWindow() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_marker;
}

void FOCWindowElement::setSharedMarkerWindow(std::shared_ptr<FX11MarkerWindow> marker)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_marker = std::move(marker);
}

std::shared_ptr<FX11MarkerWindow> FOCWindowElement::sharedMarkerWindowExt() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_markerExt;
}

void FOCWindowElement::setSharedMarkerWindowExt(std::shared_ptr<FX11MarkerWindow> marker)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_markerExt = std::move(marker);
}

void FOCWindowElement::hideSharedMarker()
{
    std::shared_ptr<FX11MarkerWindow> marker, markerExt;
    {
        // Both pointers are moved out under the lock and closed after it is released, so m_lock is
        // not held during close(). A second call finds them empty and does nothing.
        std::lock_guard<std::mutex> guard(m_lock);
        marker.swap(m_marker);
        markerExt.swap(m_markerExt);
    }
    if (marker) {
        marker->close();
    }
    if (markerExt) {
        markerExt->close();
    }
}

std::string FOCWindowElement::description() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return "FOCWindowElement: " + (m_name ? *m_name : std::string("(null)")) + " id: " + std::to_string(m_windowId) +
           " owner: " + m_owner + "(" + std::to_string(m_processId) + ") level:" + std::to_string(m_level) +
           ", bounds:" + m_bounds.text() + "\n";
}

}  // namespace FSpace
