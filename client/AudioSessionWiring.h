#pragma once

// The audio tab's part of a session's media set-up: when the session goes
// online the tab gets a PulseAudioControl for it, and when the session is
// removed the tab lets it go.
//
// Threads: the GUI thread.

#include <memory>

#include "TalAudioControl.h"
#include "TalAudioDevice.h"

namespace FSpace {
class FOCSession;
}

namespace FSpace::Client {

class AudioOutputController;

class AudioSessionWiring {
public:
    // Makes the session's audio object (muted from outside while the
    // session's "ClientMuted" permission of the local participant holds),
    // hands it and the session to the tab, lays the tab out, starts it with
    // the loudspeaker on when the session allows audio controls, and fills
    // the loudspeaker menu with the outputs, the default selected. Returns
    // the audio object.
    static std::shared_ptr<TalAudioControl> attachAudio(AudioOutputController& pane,
                                                        const std::shared_ptr<FOCSession>& session,
                                                        const TalAudioConnection& connection = {},
                                                        TalAudioDeviceLists& devices = TalAudioDeviceLists::shared());
    // The removal steps: stop, no audio object, no session.
    static void detachAudio(AudioOutputController& pane);
};

}  // namespace FSpace::Client
