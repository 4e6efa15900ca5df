// The connection to the found server: the transports and the packager on
// them, the waits for connecting and for the end of a standing connection
// with its keep-alives, and the packager's events that feed those waits and
// keep the reason of every failure.

#include "KmoHostService.h"

#include "FComHttpCurl.h"
#include "FComTransporterAggregator.h"
#include "FComTransporterHttp.h"
#include "FComTransporterTcp.h"

namespace FSpace {

namespace {

// Seconds, for the TCP and HTTP transporters' receive and send.
constexpr int ConnectionTimeout = 90;

void appendConnectionHex(FGStr<wchar_t>& text, unsigned int code)
{
    text.append(L", Error #");
    text.appendHexOf(code);
}

}  // namespace

void KmoHostService::splitServer(const FGStr<wchar_t>& server, FGStr<wchar_t>& host, unsigned short& port)
{
    const wchar_t* text = server.c_str();
    long colon = -1;
    for (long i = 0; text != nullptr && text[i] != 0; ++i) {
        if (text[i] == L':') {
            colon = i;
            break;
        }
    }
    if (colon < 0) {
        host = server;
        port = FComTransporterSocket::DefaultPort;
        return;
    }
    host = FGStr<wchar_t>(FStrToken<wchar_t>(text, colon));
    unsigned int value = 0;
    for (const wchar_t* p = text + colon + 1; *p >= L'0' && *p <= L'9'; ++p) {
        // Only the low 16 bits count, so the rest may wrap.
        value = value * 10u + static_cast<unsigned int>(*p - L'0');
    }
    port = static_cast<unsigned short>(value & 0xFFFFu);
}

FRef<IFComPackager> KmoHostService::createPackager(unsigned short port, bool allTransports)
{
    const FRef<FLogBook> log = transferLogBook();
    auto* tcp = new FComTransporterSocket(false, ConnectionTimeout, ConnectionTimeout);
    tcp->setPort(port);
    FComTransporter* transport = tcp;
    if (allTransports) {
        m_httpVersion = 0;
        m_platform.readProxySettings();
        FRef<FComTransporter> tcpRef(tcp);
        tcp->attachLogBook(log);
        FRef<FComHttpBase> httpClient(new FComHttpChunked());
        FRef<FComHttpBase> httpsClient(new FComHttpChunked());
        if (!m_strHttpConfig.isEmpty()) {
            httpClient->setConfig(m_strHttpConfig.c_str());
            httpsClient->setConfig(m_strHttpConfig.c_str());
        }
        const auto version = static_cast<FComHttpRequest::VersionType>(m_httpVersion);
        auto* http = new FComTransporterHttp(httpClient, nullptr, "HTTP", version, ConnectionTimeout);
        FRef<FComTransporter> httpRef(http);
        http->attachLogBook(log);
        auto* https = new FComTransporterHttps(httpsClient, nullptr, "HTTPS", version, ConnectionTimeout);
        FRef<FComTransporter> httpsRef(https);
        https->attachLogBook(log);
        FComTransporterAggregator::Children children;
        children.add(tcpRef);
        children.add(httpRef);
        children.add(httpsRef);
        auto* aggregator = new FComTransporterAggregator(children);
        aggregator->attachLogBook(log);
        FComTransporterProxyDataValue proxy;
        proxy->strUser = m_strProxyUser;
        proxy->strPassword = m_strProxyPassword;
        aggregator->Properties().set(PROPERTY_PROXY_DATA, proxy);
        http->Properties().set(PROPERTY_PROXY_DATA, proxy);
        https->Properties().set(PROPERTY_PROXY_DATA, proxy);
        transport = aggregator;
    } else {
        tcp->attachLogBook(log);
    }
    // An empty verifier would trust whoever answers for the name: without
    // a signer key the link fails closed.
    FRef<FComPackager> packager(new FComPackager(transport, FComPackagerSignatureVerifier(), false));
    packager->attachLogBook(log);
    return FRef<IFComPackager>(packager);
}

bool KmoHostService::runConnection(const FList<FGStr<wchar_t>>& servers, bool allTransports)
{
    onActivityTicker();
    if (servers.isEmpty()) {
        return false;
    }
    bool stood = false;
    KmoServiceClock& clock = m_platform.clock();
    for (const FGStr<wchar_t>& server : servers) {
        // Reset before the check: a shutdown's wake-up that comes later is
        // kept for the waits below, and one that came before is seen here.
        // Reset after it, the wake-up was lost and the idle wait went on.
        m_condDisconnected.reset();
        m_condConnected.reset();
        if (!m_bRunning) {
            break;
        }
        FGStr<wchar_t> host;
        unsigned short port = 0;
        splitServer(server, host, port);

        FRef<IFComPackager> packager = createPackager(port, allTransports);
        setCurrentPackager(packager);
        packager->registerEventHandler(this);

        bool connected = false;
        if (port == 0) {
            // No server listens there; the transporter would take its default instead.
            FGStr<wchar_t> text(L"Connecting to server '");
            text.append(host);
            text.append(L"' failed");
            setLastError(text);
            FLogRecord record;
            record << "RemoteService" << "Packager connection failed" << host;
            addLogRecord(record);
            onServerConnectFailed(host.c_str(), -1, text.c_str());
        } else if (packager->connect(host.c_str()) != 0) {
            // Taken unsigned: a negative setting waits some 49 days, in effect
            // until the packager reports the connect.
            if (clock.timedWait(m_condConnected, static_cast<unsigned int>(m_iConnectTimeout)) == 0) {
                packager->unregisterEventHandler(this);
                FGStr<wchar_t> text(L"Connection timeout reached: ");
                text.append(host);
                setLastError(text);
                FLogRecord record;
                record << "RemoteService" << "Packager connection timeout reached";
                addLogRecord(record);
                onServerConnectFailed(host.c_str(), static_cast<int>(0x80000000u), L"Connect-timeout reached");
            } else {
                FGStr<wchar_t> error;
                {
                    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
                    m_strCurrentServer = host;
                    error = m_strLastError;
                }
                if (!error.isEmpty()) {
                    FLogRecord record;
                    record << "RemoteService" << "Packager connection failed" << host;
                    addLogRecord(record);
                    onServerConnectFailed(host.c_str(), -1, error.c_str());
                } else {
                    connected = true;
                }
            }
        }

        if (connected) {
            stood = true;
            onServerConnected(host.c_str());
            onOnline();
            int idle = 0;
            for (;;) {
                if (clock.timedWait(m_condDisconnected, m_timing.idleWait) != 0 || !m_bRunning) {
                    break;
                }
                idle += 10000;
                if (idle > m_iIdleInterval) {
                    packager->sendPackage(nullptr, 0, 0);
                    onActivityTicker();
                    onIdle();
                    idle = 0;
                }
                if (checkDoPause()) {
                    pauseService();
                }
            }
            // No reply of this connection is handled once its end began: one
            // handled after its waits were ended below would start a wait
            // that acts on the next connection. The unregistration waits for
            // a handler already running.
            packager->unregisterEventHandler(this);
            {
                FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
                m_portmapper = nullptr;
            }
            FGStr<wchar_t> error = lastError();
            onServerDisconnected(host.c_str(), error.isEmpty() ? 0 : static_cast<int>(0x80000000u), error.c_str());
            // The waits for this connection's replies end with it: no reply
            // can come any more, and a wait left running would disconnect or
            // shut down the next connection before that one's own wait is
            // over. The state reader runs on; the next online step empties
            // its memory, so it sends every value again.
            signalRegistrationWait();
            m_condUpdateWait.set();
        }

        packager->unregisterEventHandler(this);
        packager->disconnect();
        setCurrentPackager(FRef<IFComPackager>());
        packager = nullptr;
        {
            FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
            m_strCurrentServer = FGStr<wchar_t>();
        }
    }
    return stood;
}

void KmoHostService::onPackagerConnecting(IFComPackager*) {}
void KmoHostService::onPackagerConnectionOpen(IFComPackager*) {}

void KmoHostService::onPackagerConnected(IFComPackager*)
{
    setLastError(FGStr<wchar_t>());
    m_condConnected.set();
}

void KmoHostService::onPackagerConnectFailed(IFComPackager* packager, unsigned int error)
{
    FGStr<wchar_t> text(L"Connecting to server '");
    text.append(packager != nullptr ? packager->Server() : FGStr<wchar_t>());
    text.append(L"' failed");
    if (error != 0) {
        appendConnectionHex(text, error);
    }
    setLastError(text);
    m_condConnected.set();
    m_condDisconnected.set();
}

void KmoHostService::onPackagerConnectionFailure(IFComPackager* packager, unsigned int error)
{
    const FGStr<wchar_t> server = packager != nullptr ? packager->Server() : FGStr<wchar_t>();
    FGStr<wchar_t> text;
    if (error == FComTransporterSocket::ErrorPeerClosed) {
        text = L"Connection lost, socket closed: ";
    } else {
        text = L"Connection failure";
        if (error != 0) {
            appendConnectionHex(text, error);
        }
        text.append(L": ");
    }
    text.append(server);
    setLastError(text);
    m_condDisconnected.set();
}

void KmoHostService::onPackagerDisconnecting(IFComPackager*) {}

void KmoHostService::onPackagerDisconnected(IFComPackager*, bool)
{
    m_condDisconnected.set();
}

void KmoHostService::onPackagerReconnecting(IFComPackager* packager)
{
    // The service never lets a packager reconnect by itself.
    if (packager != nullptr) {
        packager->disconnect();
    }
}

void KmoHostService::onPackagerReconnected(IFComPackager*) {}
void KmoHostService::onPackagerRequiresInfo(IFComPackager*, FComTransporterProperty, bool&) {}
void KmoHostService::onPackageSent(IFComPackager*, int) {}

void KmoHostService::onPackagerProtocolError(IFComPackager*, unsigned int code)
{
    FLogRecord record;
    record << "Packager" << "Protocol Error" << code;
    addLogRecord(record);
}

void KmoHostService::onFastPackageReceived(IFComPackager*, FComFastPackage*) {}
void KmoHostService::onProcessQueuedPackages(IFComPackager*) {}
void KmoHostService::onFastPackageSent(IFComPackager*, FComFastPackage*) {}
void KmoHostService::onTransporterSent(IFComPackager*) {}

FGStr<wchar_t> KmoHostService::currentServer()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    return m_strCurrentServer;
}

}  // namespace FSpace
