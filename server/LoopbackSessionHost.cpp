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
    if (link >= m_poolStates.size()) {
        m_poolStates.resize(link + 1);
    }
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
        m_poolStates[link].queued = false;
        m_poolStates[link].running = true;
        do {
            m_poolStates[link].again = false;
            lock.unlock();
            LoopbackSessionLayer* layer = nullptr;
            {
                // Layers go only once the pool has stopped.
                FLockGuard<FMutex> guard(m_layersLock);
                layer = link < m_layers.size() ? m_layers[link].get() : nullptr;
            }
            if (layer != nullptr) {
                layer->pump();
            }
            lock.lock();
        } while (m_poolStates[link].again);
        m_poolStates[link].running = false;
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
        m_poolStates.clear();
    }
    m_poolChanged.notify_all();
    for (std::thread& thread : m_pool) {
        thread.join();
    }
    m_pool.clear();
    std::vector<std::unique_ptr<LoopbackSessionLayer>> layers;
    {
        FLockGuard<FMutex> guard(m_layersLock);
        layers.swap(m_layers);
    }
    // The layers let go of the parts before the parts go.
    for (auto& layer : layers) {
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
    return link + 1 < m_layers.size() ? m_layers[link].get() : nullptr;
}

void LoopbackSessionHost::addLayer()
{
    const size_t link = m_layers.size();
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
    m_layers.push_back(std::move(layer));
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
            while (m_layers.size() <= links) {
                addLayer();
            }
            layers = m_layers.size();
        }
        for (size_t lost : m_server.lostLinks(m_options.linger)) {
            m_meetings.dropLink(lost);
            // Its member is gone: a client that comes back is told so
            // rather than left in a meeting that no longer has it.
            m_server.forgetLink(lost);
            ++m_lingerDrops;
        }
    }
}

}  // namespace FSpace::Server
