#include "LoopbackSessionHost.h"

#include <algorithm>

namespace FSpace::Server {

LoopbackSessionHost::LoopbackSessionHost() : LoopbackSessionHost(Options()) {}

LoopbackSessionHost::LoopbackSessionHost(const Options& options)
    : m_options(options),
      m_server(options.link),
      m_slots(m_meetings),
      m_fast(m_server, m_meetings),
      m_serviceAdmin(m_server)
{
    m_slots.setFlushNotices(options.flushNotices);
    if (!options.fastRelay)
        m_server.setFastListener(nullptr);
    m_meetings.keepPushed(options.keepMessages);
    m_meetings.setCloseWithoutModerator(options.closeWithoutModerator);
    m_server.setLinkWake([this](size_t link) { wake(link); });
}

LoopbackSessionHost::~LoopbackSessionHost()
{
    stop();
}

bool LoopbackSessionHost::start()
{
    if (m_started) {
        return true;
    }
    if (!m_server.start()) {
        return false;
    }
    m_started = true;
    {
        FLockGuard<FMutex> guard(m_poolLock);
        m_poolStop = false;
    }
    for (int i = 0; i < std::max(1, m_options.layerThreads); ++i) {
        m_pool.emplace_back([this] { poolLoop(); });
    }
    {
        FLockGuard<FMutex> guard(m_layersLock);
        addLayer();
    }
    m_thread = std::thread([this] { run(); });
    return true;
}

void LoopbackSessionHost::wake(size_t link)
{
    FLockGuard<FMutex> guard(m_poolLock);
    PoolState& state = m_poolStates[link];
    if (state.running) {
        state.again = true;
    } else if (!state.queued) {
        state.queued = true;
        m_poolQueue.push_back(link);
        m_poolChanged.notify_one();
    }
}

void LoopbackSessionHost::poolLoop()
{
    FUniqueLock lock(m_poolLock);
    for (;;) {
        m_poolChanged.wait(lock, [&]() REQUIRES(m_poolLock) { return m_poolStop || !m_poolQueue.empty(); });
        if (m_poolStop) {
            return;
        }
        const size_t link = m_poolQueue.front();
        m_poolQueue.pop_front();
        // Its state stays while it is queued or pumped, and only this
        // thread lets it go: the reference holds until then.
        PoolState& state = m_poolStates[link];
        state.queued = false;
        state.running = true;
        do {
            state.again = false;
            lock.unlock();
            LoopbackSessionLayer* layer = nullptr;
            {
                // A layer goes only once no pump holds it (retire).
                FLockGuard<FMutex> guard(m_layersLock);
                const auto found = m_layers.find(link);
                layer = found != m_layers.end() ? found->second.get() : nullptr;
            }
            if (layer != nullptr) {
                layer->pump();
            }
            lock.lock();
        } while (state.again);
        // A link at rest has no state: the next wake makes it anew.
        m_poolStates.erase(link);
        m_poolDone.notify_all();
    }
}

void LoopbackSessionHost::stop()
{
    if (!m_started) {
        return;
    }
    m_started = false;
    m_stop.store(true);
    m_server.wakeLinks();
    m_thread.join();
    m_server.stop();
    {
        FLockGuard<FMutex> guard(m_poolLock);
        m_poolStop = true;
        m_poolQueue.clear();
    }
    m_poolChanged.notify_all();
    for (std::thread& thread : m_pool) {
        thread.join();
    }
    m_pool.clear();
    {
        // A pump under way held its state until it ended.
        FLockGuard<FMutex> guard(m_poolLock);
        m_poolStates.clear();
    }
    std::unordered_map<size_t, std::unique_ptr<LoopbackSessionLayer>> layers;
    {
        FLockGuard<FMutex> guard(m_layersLock);
        layers.swap(m_layers);
    }
    // The layers let go of the parts before the parts go.
    for (auto& [link, layer] : layers) {
        if (!layer) {
            continue;
        }
        layer->useSlots(nullptr);
        layer->useChannels(nullptr);
        layer->useServices(nullptr);
        layer->useServiceAdmin(nullptr);
        layer->useMeetings(nullptr);
    }
    layers.clear();
}

LoopbackSessionLayer* LoopbackSessionHost::layer(size_t link)
{
    FLockGuard<FMutex> guard(m_layersLock);
    const auto found = m_layers.find(link);
    return link + 1 < m_nextLayer && found != m_layers.end() ? found->second.get() : nullptr;
}

LoopbackSessionHost::Held LoopbackSessionHost::held()
{
    Held out;
    out.links = m_server.linksHeld();
    {
        FLockGuard<FMutex> guard(m_layersLock);
        out.layers = m_layers.size();
    }
    {
        FLockGuard<FMutex> guard(m_poolLock);
        out.poolStates = m_poolStates.size();
    }
    out.meetingLinks = m_meetings.linkEntries();
    out.slotLinks = m_slots.linkEntries();
    out.channelLinks = m_meetings.channels().linkEntries();
    out.serviceLinks = m_services.linkEntries();
    out.adminLinks = m_serviceAdmin.linkEntries();
    return out;
}

void LoopbackSessionHost::retire(size_t link)
{
    std::unique_ptr<LoopbackSessionLayer> gone;
    {
        FLockGuard<FMutex> guard(m_layersLock);
        const auto found = m_layers.find(link);
        if (found != m_layers.end()) {
            gone = std::move(found->second);
            m_layers.erase(found);
        }
    }
    {
        // A pump that took the layer before it left the table ends first.
        FUniqueLock lock(m_poolLock);
        m_poolDone.wait(lock, [&]() REQUIRES(m_poolLock) {
            const auto found = m_poolStates.find(link);
            return found == m_poolStates.end() || !found->second.running;
        });
    }
    // Its end detaches it from the meetings and the services.
    gone.reset();
    m_meetings.forgetLink(link);
    m_slots.forgetLink(link);
    m_meetings.channels().forgetLink(link);
    m_services.forgetLink(link);
    m_serviceAdmin.forgetLink(link);
}

void LoopbackSessionHost::addLayer()
{
    const size_t link = m_nextLayer++;
    auto layer = std::make_unique<LoopbackSessionLayer>(m_server, link, LoopbackSessionLayer::Pumped{});
    layer->keepMessages(m_options.keepMessages);
    layer->useMeetings(&m_meetings);
    layer->useSlots(&m_slots);
    if (!m_options.channelRelay) {
        layer->useChannels(nullptr);
    }
    layer->useServices(&m_services);
    if (m_options.serviceAdmin) {
        layer->useServiceAdmin(&m_serviceAdmin);
    }
    layer->answerHandshake(m_options.version, LoopbackSessionFast::capabilities(true));
    m_layers.emplace(link, std::move(layer));
    // What the link received before its layer was there.
    wake(link);
}

void LoopbackSessionHost::run()
{
    // Lost links are looked for a few times within the linger time.
    const auto period = std::clamp<std::chrono::milliseconds>(m_options.linger / 8, std::chrono::milliseconds(10),
                                                              std::chrono::milliseconds(250));
    size_t layers = 1;
    while (!m_stop.load()) {
        const size_t links = m_server.waitLinks(layers - 1, static_cast<int>(period.count()));
        if (links >= layers) {
            FLockGuard<FMutex> guard(m_layersLock);
            while (m_nextLayer <= links) {
                addLayer();
            }
            layers = m_nextLayer;
        }
        for (size_t lost : m_server.lostLinks(m_options.linger)) {
            m_meetings.dropLink(lost);
            // Its member is gone: a client that comes back is told so
            // rather than left in a meeting that no longer has it, and
            // nothing of the link stays.
            m_server.forgetLink(lost);
            retire(lost);
            ++m_lingerDrops;
        }
    }
}

}  // namespace FSpace::Server
