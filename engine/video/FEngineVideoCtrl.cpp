/*
 * Passes each call straight to the implementation object made in the constructor, adding no lock,
 * check or state of its own. Results and thread rules are therefore those of FEngineVideoCtrlImpl.
 */
#include "FEngineVideoCtrl.h"

#include "FEngineVideoCtrlImpl.h"

namespace FSpace {

FEngineVideoCtrl::FEngineVideoCtrl(FEngineVideoCallback* callback) : m_impl(new FEngineVideoCtrlImpl(callback)) {}

// Defaulted here and not in the header, because unique_ptr can delete FEngineVideoCtrlImpl only
// where that type is complete.
FEngineVideoCtrl::~FEngineVideoCtrl() = default;

void FEngineVideoCtrl::PictureService(FReference<FComSessionPicture> service) { m_impl->PictureService(service); }

bool FEngineVideoCtrl::sendMP4(FRef<FWinDIBSurface> picture) { return m_impl->sendMP4(picture); }

bool FEngineVideoCtrl::sendSampleBuffer(const FCameraSample& sample) { return m_impl->sendSampleBuffer(sample); }

bool FEngineVideoCtrl::stopSendMP4Video() { return m_impl->stopSendMP4Video(); }

void FEngineVideoCtrl::traceStreams(bool on) { m_impl->traceStreams(on); }

void FEngineVideoCtrl::setQuality(FEngineVideoQuality::eQuality quality) { m_impl->setQuality(quality); }

FEngineVideoQuality::eQuality FEngineVideoCtrl::getQuality() const { return m_impl->getQuality(); }

bool FEngineVideoCtrl::getCurrentVideoCamSize(FEngineVideoQuality::sVideoSize& out, bool h264) const
{
    return m_impl->getCurrentVideoCamSize(out, h264);
}

// An empty clock is ignored by the implementation, which keeps the one it has.
void FEngineVideoCtrl::setClock(Clock clock) { m_impl->setClock(std::move(clock)); }

}  // namespace FSpace
