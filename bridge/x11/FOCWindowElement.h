#pragma once

// One window of the sharing side's window list with its shared state.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FOCGeometry.h"

namespace FSpace {

class FX11MarkerWindow;

class FOCWindowElement {
public:
    FOCWindowElement(uint32_t windowId, std::optional<std::string> name, bool shared, int32_t processId,
                     std::string owner, int32_t level, int32_t workspace, bool onScreen, FOCRect bounds, double alpha,
                     uint32_t frameWindow = 0);
    ~FOCWindowElement();
    FOCWindowElement(const FOCWindowElement&) = delete;
    FOCWindowElement& operator=(const FOCWindowElement&) = delete;

    // Replaces each differing field; true when any differed.
    bool updateName(const std::optional<std::string>& name, int32_t level, int32_t workspace, bool onScreen,
                    const FOCRect& bounds, double alpha, uint32_t frameWindow = 0);

    // Any thread: each accessor reads one field under the element's own leaf lock.
    uint32_t windowId() const { return m_windowId; }
    std::optional<std::string> name() const;
    std::string windowOwner() const { return m_owner; }
    int32_t processId() const { return m_processId; }
    int32_t windowLevel() const;
    int32_t workspaceId() const;
    bool isOnScreen() const;
    FOCRect bounds() const;
    double backgroundAlpha() const;
    bool isVisible() const;
    void setVisibility(bool shared);
    // The top-level window (manager's frame) the marker is stacked above.
    uint32_t frameWindow() const;

    static bool isNormalWindow(const std::optional<std::string>& name, int32_t level);
    bool isNormalWindow() const;
    bool isSpecialWindow() const;

    // Marker windows: set, read and closed on the X event thread only.
    std::shared_ptr<FX11MarkerWindow> sharedMarkerWindow() const;
    void setSharedMarkerWindow(std::shared_ptr<FX11MarkerWindow> marker);
    std::shared_ptr<FX11MarkerWindow> sharedMarkerWindowExt() const;
    void setSharedMarkerWindowExt(std::shared_ptr<FX11MarkerWindow> marker);
    // Closes both marker windows that are set and clears them.
    void hideSharedMarker();

    std::string description() const;

    bool operator==(const FOCWindowElement& o) const { return m_windowId == o.m_windowId; }
    size_t hash() const { return m_windowId; }

private:
    const uint32_t m_windowId;
    const int32_t m_processId;
    const std::string m_owner;

    mutable std::mutex m_lock;  // leaf: guards the fields below
    std::optional<std::string> m_name;
    bool m_shared;
    int32_t m_level;
    int32_t m_workspace;
    bool m_onScreen;
    FOCRect m_bounds;
    double m_alpha;
    uint32_t m_frameWindow;
    std::shared_ptr<FX11MarkerWindow> m_marker;
    std::shared_ptr<FX11MarkerWindow> m_markerExt;
};

using FOCWindowElementRef = std::shared_ptr<FOCWindowElement>;
using FOCWindowList = std::vector<FOCWindowElementRef>;

// One entry of the visible-area description handed to the grab's slices.
class WindowRenderInfo {
public:
    static WindowRenderInfo renderInfoWithBounds(const FOCRect& bounds, int32_t layer, bool isRendered)
    {
        WindowRenderInfo info;
        info.windowBounds = bounds;
        info.windowLayer = layer;
        info.windowIsRendered = isRendered;
        return info;
    }
    bool windowIsRendered = false;
    int32_t windowLayer = 0;
    FOCRect windowBounds;
};

}  // namespace FSpace
