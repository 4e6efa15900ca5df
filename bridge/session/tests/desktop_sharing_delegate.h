/*
 * Turns each delegate callback into one short text line through LineLog's add, so a test can
 * compare everything the facade reported, in order, with a list of expected strings. The sharing
 * object, the stream and the client are left out of the lines; a test that needs the objects
 * themselves has to derive from this class and keep them.
 */
#pragma once

// A desktop-sharing delegate that keeps what it was told as lines.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FOCDesktopSharing.h"
#include "LineLog.h"

namespace FSpace::Testing {

class RecordingDesktopSharingDelegate : public FOCDesktopSharingDelegate, public LineLog {
public:
    void desktopSharingObject_remoteStreamAdded(FOCDesktopSharing&, const RemoteStream&) override { add("added"); }
    void desktopSharingObject_remoteStreamRemoved(FOCDesktopSharing&, const RemoteStream&) override
    {
        add("removed");
    }
    void desktopSharingObject_viewerRequiredForClient(FOCDesktopSharing&, const std::shared_ptr<FOCClient>&) override
    {
        add("viewer required");
    }
    void desktopSharingObject_viewerObsoleteForClient(FOCDesktopSharing&, const std::shared_ptr<FOCClient>&) override
    {
        add("viewer obsolete");
    }
    void desktopSharingObject_showCursorAt_forClient_trigger(FOCDesktopSharing&, int x, int y,
                                                             const std::shared_ptr<FOCClient>&, int trigger) override
    {
        // For point 10, 20 and trigger 1 the line reads "cursor 10 20 1".
        add("cursor " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(trigger));
    }
    void displayReconfiguratonForDesktopSharingObject(FOCDesktopSharing&) override { add("displays"); }
    void desktopSharingObject_elevationRequestFailedWithError(FOCDesktopSharing&, int error) override
    {
        add("elevation failed " + std::to_string(error));
    }
};

}  // namespace FSpace::Testing
