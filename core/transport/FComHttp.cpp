/*
 * Holds the request and response data of the HTTP model and the state its providers share.
 * createRequest() hands a request the provider's pointer and a reference to its liveness flag;
 * setters or setURL() fill it, and send() passes a copy to the provider's sendRequest(). Because
 * the request does not own its provider, send() checks that flag before it touches the pointer.
 * The body sits in a raw block owned by the request, so copying, assigning and appending manage
 * its memory by hand. The CA paths and the verbose log file are process-wide, each behind its own
 * mutex.
 */
#include "FComHttp.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "FEncStruct.h"
#include "FLogFile.h"
#include "FSysInfoNet.h"
#include "FSysInfoPaths.h"
#include "FSysRoot.h"

namespace FSpace {

// ---------------------------------------------------------------------------
// Request

FComHttpRequest::FComHttpRequest()
    : m_alive(new std::atomic<bool>(false)), m_verb(L"GET"), m_abort(new AbortFlag(false))
{
}

// Only the body is copied deeply. m_abort and m_alive stay shared, which is what lets an abort
// flag taken from the caller's request stop the copy that send() puts to work.
FComHttpRequest::FComHttpRequest(const FComHttpRequest& other)
    : m_provider(other.m_provider),
      m_alive(other.m_alive),
      m_protocol(other.m_protocol),
      m_version(other.m_version),
      m_server(other.m_server),
      m_port(other.m_port),
      m_objectName(other.m_objectName),
      m_user(other.m_user),
      m_password(other.m_password),
      m_verb(other.m_verb),
      m_timeOut(other.m_timeOut),
      m_contentPosition(other.m_contentPosition),
      m_lastChunk(other.m_lastChunk),
      m_transporterId(other.m_transporterId),
      m_abort(other.m_abort),
      m_maxContentLength(other.m_maxContentLength)
{
    // The new block has no spare room: 100 bytes held in a 400-byte block become a 100-byte block.
    // An empty body leaves the pointer null and both sizes 0, as the members start.
    if (other.m_contentLength > 0) {
        m_content = new unsigned char[other.m_contentLength];
        std::memcpy(m_content, other.m_content, other.m_contentLength);
        m_contentLength = other.m_contentLength;
        m_contentCapacity = other.m_contentLength;
    }
}

FComHttpRequest& FComHttpRequest::operator=(const FComHttpRequest& other)
{
    if (this == &other) {
        return *this;
    }
    // The body is allocated here, before this object changes, so a failed allocation leaves it as
    // it was.
    FComHttpRequest copy(other);
    m_provider = copy.m_provider;
    m_alive = copy.m_alive;
    m_protocol = copy.m_protocol;
    m_version = copy.m_version;
    m_server = std::move(copy.m_server);
    m_port = copy.m_port;
    m_objectName = std::move(copy.m_objectName);
    m_user = std::move(copy.m_user);
    m_password = std::move(copy.m_password);
    m_verb = std::move(copy.m_verb);
    m_timeOut = copy.m_timeOut;
    // Swapped rather than assigned: the old block passes to the local copy, whose destructor frees
    // it.
    std::swap(m_content, copy.m_content);
    std::swap(m_contentLength, copy.m_contentLength);
    std::swap(m_contentCapacity, copy.m_contentCapacity);
    m_contentPosition = copy.m_contentPosition;
    m_lastChunk = copy.m_lastChunk;
    m_transporterId = std::move(copy.m_transporterId);
    m_abort = copy.m_abort;
    m_maxContentLength = copy.m_maxContentLength;
    return *this;
}

FComHttpRequest::~FComHttpRequest()
{
    freeContent();
}

void FComHttpRequest::freeContent() noexcept
{
    delete[] m_content;
    m_content = nullptr;
    m_contentLength = 0;
    m_contentCapacity = 0;
}

void FComHttpRequest::Protocol(ProtocolType protocol)
{
    // Switching to Https turns port 80 into 443 but keeps 8080. An unknown value throws before
    // port or protocol has changed.
    if (protocol == Https) {
        if (m_port == FComHttpBase::HttpPort || m_port == 0) {
            m_port = FComHttpBase::HttpsPort;
        }
    } else if (protocol == Http) {
        if (m_port == FComHttpBase::HttpsPort || m_port == 0) {
            m_port = FComHttpBase::HttpPort;
        }
    } else {
        throw FException("Unknown protocol type", "FComHttpRequest::Protocol(FINT32)");
    }
    m_protocol = protocol;
}

void FComHttpRequest::ObjectName(const wchar_t* name)
{
    if (name && name[0] && name[0] != L'/') {
        throw FException("Incorrect object path (leading slash missing)", "FComHttpRequest::ObjectName()");
    }
    m_objectName = name;
}

void FComHttpRequest::setURL(const wchar_t* url)
{
    const FGStr<wchar_t> text(url);
    if (text.isEmpty()) {
        return;
    }
    const wchar_t* rest = text.c_str();
    // Protocol() runs first, so that it can settle the default port and an explicit one found
    // further down overrides it.
    if (std::wcsncmp(rest, L"http://", 7) == 0) {
        Protocol(Http);
        rest += 7;
    } else if (std::wcsncmp(rest, L"https://", 8) == 0) {
        Protocol(Https);
        rest += 8;
    } else {
        return;
    }
    const wchar_t* slash = std::wcschr(rest, L'/');
    const FStrToken<wchar_t> authority(rest, slash ? slash - rest : FStrLength(rest));
    const wchar_t* path = slash ? slash : L"/";

    const wchar_t* a = authority.data();
    const long n = authority.length();
    // The first '@' ends the credentials. For user:pw@host:8080, at is 7 and colon 4, so the user
    // is 4 characters, the password 7 - 4 - 1 = 2, and the host part the 9 characters after the
    // '@'.
    long at = -1;
    for (long i = 0; i < n && at < 0; ++i) {
        at = a[i] == L'@' ? i : -1;
    }
    FStrToken<wchar_t> user;
    FStrToken<wchar_t> password;
    FStrToken<wchar_t> host(a, n);
    if (at >= 0) {
        host = FStrToken<wchar_t>(a + at + 1, n - at - 1);
        long colon = -1;
        for (long i = 0; i < at && colon < 0; ++i) {
            colon = a[i] == L':' ? i : -1;
        }
        user = FStrToken<wchar_t>(a, colon < 0 ? at : colon);
        if (colon >= 0) {
            password = FStrToken<wchar_t>(a + colon + 1, at - colon - 1);
        }
    }
    FStrToken<wchar_t> server = host;
    const wchar_t* h = host.data();
    // The server ends at the first colon, and the port is read up to the first character that is
    // no digit. In host:8080 the colon is at 4, giving server host and port 8080; with nothing
    // after the colon, m_port keeps what Protocol() left.
    for (long j = 0; j < host.length(); ++j) {
        if (h[j] != L':') {
            continue;
        }
        server = FStrToken<wchar_t>(h, j);
        uint32_t value = 0;
        bool digits = false;
        for (long k = j + 1; k < host.length() && h[k] >= L'0' && h[k] <= L'9'; ++k) {
            value = value * 10u + static_cast<uint32_t>(h[k] - L'0');
            digits = true;
        }
        if (digits && (value & 0xFFFFu) != 0) {
            m_port = static_cast<unsigned short>(value & 0xFFFFu);
        }
        break;
    }
    // Credentials set earlier survive a URL that names no user; a user without a password clears
    // the old password.
    if (!user.isEmpty()) {
        m_user = FGStr<wchar_t>(user);
        m_password = password.isEmpty() ? FGStr<wchar_t>() : FGStr<wchar_t>(password);
    }
    m_server = server.isEmpty() ? FGStr<wchar_t>() : FGStr<wchar_t>(server);
    ObjectName(path);
}

void FComHttpRequest::Version(VersionType version)
{
    if (version != VersionDefault && version != Version10 && version != Version11) {
        throw FException("Unknown HTTP version", "FComHttpRequest::Version(VersionType)");
    }
    m_version = version;
}

void FComHttpRequest::setContent(const void* bytes, unsigned int length)
{
    // The new block is filled before the old one goes, so bytes may point into the present
    // content, and a failed allocation changes nothing. Null bytes or a length of 0 empty the
    // body.
    unsigned char* block = nullptr;
    if (length > 0 && bytes) {
        block = new unsigned char[length];
        std::memcpy(block, bytes, length);
    } else {
        length = 0;
    }
    freeContent();
    m_content = block;
    m_contentLength = length;
    m_contentCapacity = length;
    // A chunked upload reads from this position, so a new piece has to start at 0.
    m_contentPosition = 0;
}

bool FComHttpRequest::appendContent(const void* bytes, unsigned int length)
{
    // The first piece goes through setContent(), which also resets the position; later pieces
    // leave the position alone. For those, bytes must not point into the present content, since
    // growing frees the old block before bytes is read.
    if (m_contentLength == 0) {
        setContent(bytes, length);
        return true;
    }
    if (length == 0 || !bytes) {
        return true;
    }
    // Added in 64 bits so the overflow shows: 4294967290 + 10 gives 4294967300 and is refused,
    // where 32 bits would wrap to 4.
    const uint64_t total = static_cast<uint64_t>(m_contentLength) + length;
    if (total > UINT32_MAX) {
        return false;
    }
    if (total > m_contentCapacity) {
        // Doubling keeps a long answer written in many small pieces linear.
        uint64_t capacity = static_cast<uint64_t>(m_contentCapacity) * 2;
        // Doubling may not be enough: a full 100-byte block taking 300 more bytes would grow to
        // 200, so total, 400, is used.
        if (capacity < total) {
            capacity = total;
        }
        if (capacity > UINT32_MAX) {
            capacity = UINT32_MAX;
        }
        unsigned char* block = new unsigned char[capacity];
        std::memcpy(block, m_content, m_contentLength);
        delete[] m_content;
        m_content = block;
        m_contentCapacity = static_cast<unsigned int>(capacity);
    }
    std::memcpy(m_content + m_contentLength, bytes, length);
    m_contentLength = static_cast<unsigned int>(total);
    return true;
}

const unsigned char* FComHttpRequest::getContent(unsigned int& length) const noexcept
{
    // The pointer is null for an empty body and valid until content is next set, appended or
    // cleared, or the request is destroyed.
    length = m_contentLength;
    return m_content;
}

const unsigned char* FComHttpRequest::getContent(unsigned int& length, unsigned int& position) const noexcept
{
    length = m_contentLength;
    position = m_contentPosition;
    return m_content;
}

TFBinary<unsigned char> FComHttpRequest::Content() const
{
    return TFBinary<unsigned char>(m_content, static_cast<long>(m_contentLength));
}

void FComHttpRequest::clearContent() noexcept
{
    freeContent();
    m_contentPosition = 0;
}

FGStr<wchar_t> FComHttpRequest::getURL() const
{
    FGStr<wchar_t> url;
    unsigned short defaultPort = FComHttpBase::HttpPort;
    if (m_protocol == Https) {
        url.append(L"https://");
        defaultPort = FComHttpBase::HttpsPort;
    } else {
        url.append(L"http://");
    }
    url.append(m_server);
    if (m_port != 0 && m_port != defaultPort) {
        url.append(L":");
        url.appendValueOf(m_port);
    }
    if (m_objectName.isEmpty() || m_objectName.str()[0] != L'/') {
        url.append(L"/");
    }
    url.append(m_objectName);
    return url;
}

FRef<FComHttpResponse> FComHttpRequest::send()
{
    FRef<FComHttpRequest> copy(new FComHttpRequest(*this));
    // The flag is tested before m_provider is used, as the pointer may dangle. A request built
    // with the default constructor carries its own flag, which is false, so it is refused even
    // after Provider() was called.
    if (!m_alive->load(std::memory_order_acquire) || !m_provider) {
        throw FException("Null reference");
    }
    return m_provider->sendRequest(copy, "NoId");
}

// ---------------------------------------------------------------------------
// Response

const char* FComHttpResponse::ErrorText() const noexcept
{
    switch (static_cast<unsigned int>(m_error)) {
    case 0:
        return "";
    case 0x80000002u:
        return "Invalid request";
    case 0x80000003u:
        return "Invalid response";
    case 0x80000004u:
        return "Invalid URL";
    case 0x80000005u:
        return "Connect failed";
    case 0x80000006u:
        return "Server not found";
    case 0x80000008u:
        return "Unsupported version";
    case 0x8000000Bu:
        return "TimeOut error";
    default:
        return "Unknown error error";
    }
}

// ---------------------------------------------------------------------------
// Provider base

std::atomic<bool> FComHttpBase::LogVerbose{false};
std::atomic<bool> FComHttpBase::RedirectLogsToFile{false};

namespace {

std::mutex& settingsLock()
{
    static std::mutex lock;
    return lock;
}

// Where Debian's ca-certificates puts the system's trusted certificates,
// which libcurl reads by default.
constexpr const char* SystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* SystemCaFolder = "/etc/ssl/certs";

// Gives out a reference, so the caller must hold settingsLock() for as long as it uses it.
FGStr<char>& caFile()
{
    static FGStr<char> path;
    return path;
}

}  // namespace

void FComHttpBase::setCaFile(const char* path)
{
    std::lock_guard<std::mutex> guard(settingsLock());
    caFile() = path;
}

FGStr<char> FComHttpBase::getCaFile()
{
    {
        std::lock_guard<std::mutex> guard(settingsLock());
        if (!caFile().isEmpty()) {
            // The return value is copied while the lock is still held, so a setCaFile() on another
            // thread cannot change it midway.
            return caFile();
        }
    }
    // The system's bundle of a temporary root, never the real system's.
    return FSysRoot::prefix().isEmpty() ? FGStr<char>() : FSysRoot::path(SystemCaBundle);
}

FGStr<char> FComHttpBase::getCaFolder()
{
    {
        std::lock_guard<std::mutex> guard(settingsLock());
        if (!caFile().isEmpty()) {
            return FGStr<char>();
        }
    }
    return FSysRoot::prefix().isEmpty() ? FGStr<char>() : FSysRoot::path(SystemCaFolder);
}

FComHttpBase::FComHttpBase() : m_alive(new std::atomic<bool>(true)) {}

// m_handleCache is left out, because FComHttpChunked releases what its own cache holds, and
// handles present in two caches would be released twice.
FComHttpBase::FComHttpBase(const FComHttpBase& other)
    : FThreadLock_T<pthread_mutex_t>(),
      FLoggable(other),
      m_config(other.m_config),
      m_connections(other.m_connections),
      m_alive(other.m_alive),
      m_maxContentLength(other.m_maxContentLength.load())
{
}

FComHttpBase::~FComHttpBase()
{
    // Pairs with the acquire load in send(); the flag itself lives on in the requests that refer
    // to it.
    m_alive->store(false, std::memory_order_release);
}

uint64_t FComHttpBase::maxContentLengthFor(const FComHttpRequest& request) const noexcept
{
    const uint64_t own = getMaxContentLength();
    const uint64_t asked = request.MaxContentLength();
    // Own limit 0 and asked 500 give 500, 1000 and 0 give 1000, 1000 and 500 give 500.
    if (own == 0) {
        return asked;
    }
    return asked != 0 && asked < own ? asked : own;
}

FRef<FComHttpRequest> FComHttpBase::createRequest()
{
    FRef<FComHttpRequest> request(new FComHttpRequest);
    request->m_alive = m_alive;
    request->m_provider = this;
    return request;
}

FMStr<wchar_t> FComHttpBase::getConfig() const
{
    FMStr<wchar_t> copy;
    if (m_config.length() > 0) {
        copy = m_config;
    }
    return copy;
}

int FComHttpBase::setConfig(const wchar_t* config)
{
    FGStr<char> text("FComHttp::setConfig => ");
    text.appendValueOf(config);
    f_dbg_trace(text.c_str());
    return 0;
}

FMStr<wchar_t> FComHttpBase::getDefaultConfig()
{
    FMStr<wchar_t> result;
    FSysInfoNetProxy info;
    info.refreshInfo();
    FRef<FSysInfoObject> object;
    if (info.getObject(FSysInfoNet_Proxy_CONFIG, object) == 0 && object &&
        object->ObjectType() == FSysInfoObject::TypeValue) {
        TFValueBase<FTypeId> value = object->Value();
        value.setName(FSysInfoNetProxy::Name_Config);
        if (FTypeIsArray(value.Type())) {
            FEncXmlTools<wchar_t>::serializeValue(value, result, false, false);
        }
    }
    return result;
}

void* FComHttpBase::getCachedThreadHandle(unsigned long long key) const
{
    return m_handleCache.Item(key, nullptr);
}

void* FComHttpBase::putCachedThreadHandle(unsigned long long key, void* handle)
{
    void* previous = getCachedThreadHandle(key);
    // The earlier handle is not released here; it is returned so that the caller can do it.
    m_handleCache.add(key, handle);
    return previous;
}

FILE* FComHttpBase::getVerboseLogFile()
{
    static std::mutex lock;
    static FILE* file = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (!file) {
        const FGStr<wchar_t> name = FSysInfoPaths::getNewLogFileNameW("Transport_", ".txt");
        if (!name.isEmpty()) {
            // The log folder may be shared by all users: opened as every
            // other log file is, and emptied only once it is known ours.
            FILE* opened = nullptr;
            if (FLogOpenFile(name.c_str(), true, opened) == 0) {
                file = opened;
            }
        }
    }
    return file;
}

}  // namespace FSpace
