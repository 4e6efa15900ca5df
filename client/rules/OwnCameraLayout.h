#pragma once

// The own-camera tab's arithmetic: the sizes its content answers to the side
// bar and to a torn-out panel, the width of the camera menu beside the
// quality menu or the send toggle, and the places of the tab's controls.

#include "SideBarLayout.h"

namespace FSpace::Client {

struct CamSize {
    double width = 0;
    double height = 0;
    bool operator==(const CamSize&) const = default;
};

// The content's sizes from its own frame `item`, the preview's frame
// `preview` ((0, 0) without one) and the camera picture `video`.
struct OwnCameraSizes {
    CamSize item;
    CamSize preview;
    CamSize video;

    // Both picture sides are set.
    bool hasVideoSize() const { return video.width != 0 && video.height != 0; }
    // The picture size when known, else the item's frame.
    CamSize initialHUDContentSize() const;
    // The room around the preview stays; the preview takes the whole width at
    // the picture's aspect. The item's frame without a picture size. The
    // height offered is not used.
    CamSize preferredHUDContentSizeForMaxWidth(double width) const;
    // width / height of the picture; 0 when its height is 0.
    double fixHUDAspectRatio() const;
};

// The camera menu keeps as much room before `rightNeighbourX` (the quality
// menu or the send toggle) as it has from the tab's edge; never below 0.
double cameraMenuWidth(double cameraMenuX, double rightNeighbourX);

// The tab's controls, top-down in the tab.
struct OwnCameraFrames {
    SbRect cameraMenu;
    SbRect qualityMenu;
    SbRect preview;
    SbRect onAir;
    SbRect sendToggle;
};

// The controls in a tab of `tab` size, with the margins of the side bar's
// 253 x 220 tab: the quality menu (`qualityWidth`, what its items need) and
// the send toggle (at least `sendWidth`) end at the right margin, so that a
// narrower tab (beside a scroll bar) cuts neither; the camera menu ends
// before the quality menu when that is shown, else before the send toggle;
// the preview takes the rest between the two rows.
OwnCameraFrames ownCameraFrames(CamSize tab, double qualityWidth, double sendWidth, bool qualityShown);

}  // namespace FSpace::Client
