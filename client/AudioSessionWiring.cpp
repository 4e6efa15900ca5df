/*
 * Connects a session to the audio tab and disconnects it again. The pane receives its device
 * lists, audio object and session before it is laid out and started, and on removal it is stopped
 * while it still has the last two.
 */
#include "AudioSessionWiring.h"

#include "AudioOutputController.h"
#include "FOCSession.h"
#include "PulseAudioControl.h"

namespace FSpace::Client {

std::shared_ptr<TalAudioControl> AudioSessionWiring::attachAudio(AudioOutputController& pane,
                                                                 const std::shared_ptr<FOCSession>& session,
                                                                 const TalAudioConnection& connection,
                                                                 TalAudioDeviceLists& devices)
{
    // The moderator's mute is the only mute from outside the tab.
    std::weak_ptr<FOCSession> weak = session;
    // The callback holds the session weakly, so the audio object does not keep it alive. Once the
    // session is gone the callback answers false, meaning not muted.
    auto audio = PulseAudioControl::create(connection, [weak] {
        const std::shared_ptr<FOCSession> s = weak.lock();
        return s && s->getPermissionWithKey_forClient("ClientMuted", static_cast<int32_t>(s->getLocalClientId()));
    });
    pane.useDeviceLists(devices);
    pane.set_audio(audio);
    pane.set_session(session);
    pane.initUserInterface();
    // A null session starts the tab with the loudspeaker off.
    pane.startWithSpeakerOn(session && session->isAudioControlsAllowed());
    if (audio->systemSupportsAudio())
        pane.setOutputDevices(devices.outputDevices(), devices.copyDefaultOutputDevice());
    return audio;
}

void AudioSessionWiring::detachAudio(AudioOutputController& pane)
{
    pane.stop();
    pane.set_audio(nullptr);
    pane.set_session(nullptr);
}

}  // namespace FSpace::Client
