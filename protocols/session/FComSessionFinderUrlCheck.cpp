// The URL check and the connection context of the finder.

#include <cstring>

#include "FComSessionFinder.h"

namespace FSpace {

namespace {

// Works in place and changes only A to Z, so bytes of other alphabets keep their values. A null
// pointer is accepted and does nothing.
void lowerLetters(char* text)
{
    for (char* p = text; p != nullptr && *p != 0; ++p) {
        if (*p >= 'A' && *p <= 'Z') {
            *p = static_cast<char>(*p - 'A' + 'a');
        }
    }
}

FGStr<wchar_t> widenedUrl(const char* text)
{
    FGStr<wchar_t> out;
    out.appendValueOf(text);
    return out;
}

// The head has to end with an opening quote, since the text added after the description starts
// with the closing one.
FGStr<wchar_t> warningLine(const wchar_t* head, const FComSearch::SearchWarningArg& arg)
{
    FGStr<wchar_t> line(head);
    line.append(FStrToken<wchar_t>(arg.description));
    line.append(FStrToken<wchar_t>(L"' error code:"));
    line.appendValueOf(arg.code);
    line.append(FStrToken<wchar_t>(L" error code native:"));
    line.appendValueOf(arg.nativeError);
    line.append(FStrToken<wchar_t>(L" error source:"));
    line.append(FStrToken<wchar_t>(arg.source));
    return line;
}

}  // namespace

// ---------------------------------------------------------------------------
// ConnectionContextType

FComSessionFinder::ConnectionContextType::ConnectionContextType(const ConnectionContextType& other)
{
    *this = other;
}

// Copies the fields but not the lock; the copy constructor goes through here as well.
FComSessionFinder::ConnectionContextType& FComSessionFinder::ConnectionContextType::operator=(
    const ConnectionContextType& other)
{
    // Must come before the guards, or self-assignment would take the same lock twice.
    if (this == &other) {
        return *this;
    }
    // Both locks are held for the whole copy, so the fields taken from the other object belong
    // together.
    Guard mine(m_lock);
    Guard theirs(other.m_lock);
    m_user = other.m_user;
    m_proxyServer = other.m_proxyServer;
    m_proxyPort = other.m_proxyPort;
    m_proxyUser = other.m_proxyUser;
    m_proxyPass = other.m_proxyPass;
    m_httpConfig = other.m_httpConfig;
    return *this;
}

// Like the other getters, this returns by value under the lock, so the caller keeps no reference
// to a guarded field. Two getter calls lock separately: a server and a port read one after the
// other may come from different settings. Copy the whole context where they have to match.
FGStr<wchar_t> FComSessionFinder::ConnectionContextType::User() const
{
    Guard guard(m_lock);
    return m_user;
}

FGStr<wchar_t> FComSessionFinder::ConnectionContextType::ProxyServer() const
{
    Guard guard(m_lock);
    return m_proxyServer;
}

unsigned short FComSessionFinder::ConnectionContextType::ProxyPort() const
{
    Guard guard(m_lock);
    return m_proxyPort;
}

FGStr<wchar_t> FComSessionFinder::ConnectionContextType::ProxyUser() const
{
    Guard guard(m_lock);
    return m_proxyUser;
}

FGStr<wchar_t> FComSessionFinder::ConnectionContextType::ProxyPass() const
{
    Guard guard(m_lock);
    return m_proxyPass;
}

FGStr<wchar_t> FComSessionFinder::ConnectionContextType::HttpConfig() const
{
    Guard guard(m_lock);
    return m_httpConfig;
}

void FComSessionFinder::ConnectionContextType::User(const wchar_t* user)
{
    Guard guard(m_lock);
    m_user = user;
}

void FComSessionFinder::ConnectionContextType::ProxyServer(const wchar_t* server)
{
    Guard guard(m_lock);
    m_proxyServer = server;
}

void FComSessionFinder::ConnectionContextType::ProxyPort(unsigned short port)
{
    Guard guard(m_lock);
    m_proxyPort = port;
}

void FComSessionFinder::ConnectionContextType::ProxyUser(const wchar_t* user)
{
    Guard guard(m_lock);
    m_proxyUser = user;
}

void FComSessionFinder::ConnectionContextType::ProxyPass(const wchar_t* password)
{
    Guard guard(m_lock);
    m_proxyPass = password;
}

void FComSessionFinder::ConnectionContextType::HttpConfig(const wchar_t* config)
{
    Guard guard(m_lock);
    m_httpConfig = config;
}

// ---------------------------------------------------------------------------
// The finder's context

FComSessionFinder::ConnectionContextType FComSessionFinder::ConnectionContext() const
{
    // The return value is built before the guard is released, so the copy is complete before
    // another thread can replace m_context. The finder lock is taken first and the context's own
    // lock inside it; keep that order.
    Guard guard(m_finderLock);
    return m_context;
}

// Stores the context and brings all three searches into line with it, under the finder lock
// throughout, so that two callers can't leave the searches with a mixture of their settings.
void FComSessionFinder::ConnectionContext(const ConnectionContextType& context)
{
    Guard guard(m_finderLock);
    m_context = context;
    const FGStr<wchar_t> config = m_context.HttpConfig();
    const FGStr<wchar_t> proxyUser = m_context.ProxyUser();
    const FGStr<wchar_t> proxyPass = m_context.ProxyPass();
    const FGStr<wchar_t> proxyServer = m_context.ProxyServer();
    FGStr<wchar_t> proxy;
    // Server and port are joined into one text: "px" and 8080 give "px:8080". Without a server the
    // port is ignored and the text stays empty; the loop below still hands that empty text to a
    // search that holds another proxy, so the old one does not linger.
    if (!proxyServer.isEmpty()) {
        proxy = proxyServer;
        proxy.append(FStrToken<wchar_t>(L":"));
        proxy.appendValueOf(m_context.ProxyPort());
    }
    for (FComSearchQuickestHttp* search : {&m_updateSearch, &m_bestSearch, &m_urlCheckSearch}) {
        // Each setter is called only for a value that differs, so storing the same context again
        // calls none of them.
        if (!(search->getHttpConfig() == config)) {
            search->setHttpConfig(config.c_str());
        }
        if (!(search->getProxyServer() == proxy)) {
            search->setProxyServer(proxy.c_str());
        }
        if (!(search->getProxyUser() == proxyUser)) {
            search->setProxyUser(proxyUser.c_str());
        }
        if (!(search->getProxyPass() == proxyPass)) {
            search->setProxyPass(proxyPass.c_str());
        }
    }
}

// ---------------------------------------------------------------------------
// The URL check

bool FComSessionFinder::URLCheck(const wchar_t* url, const char* expected)
{
    {
        // This scope covers the log line alone and ends before the search is started. If it is
        // refused, the check is not started and the caller gets false.
        HookScope scope(*this);
        if (!scope) {
            return false;
        }
        FGStr<wchar_t> line(L"perfomring URL check, using URL:'");
        line.appendValueOf(url);
        line.append(FStrToken<wchar_t>(L"' expecting string:'"));
        line.appendValueOf(expected);
        line.append(FStrToken<wchar_t>(L"'"));
        log(line);
    }
    {
        // The expected text has to be in place before the search starts, because
        // URLCheck_Succeeded compares the answer with it.
        Guard guard(m_finderLock);
        m_expectedContent = expected;
    }
    m_urlCheckSearch.enableCertificateCheck(true);
    // The permission is tested and the search started under one lock, so no other holder of
    // m_startLock can come between the two. The return value tells only about the start; the
    // outcome of the comparison arrives through onURLCheckSucceeded or onURLCheckFailed.
    Guard start(m_startLock);
    if (!startsAllowed()) {
        return false;
    }
    applyBodyLimit();
    return m_urlCheckSearch.search(url);
}

// An HTTP success is only half of the check: the answer must also contain the expected text,
// without regard to the case of ASCII letters. Otherwise the check ends in onURLCheckFailed.
void FComSessionFinder::URLCheck_Succeeded(FComSearch*, FComSearch::SearchSucceededArg& arg)
{
    HookScope scope(*this);
    if (!scope) {
        return;
    }
    FGStr<char> answer;
    // The content comes as bytes with a size, so the string is built with an explicit length.
    // Missing or empty content leaves the answer empty.
    if (arg.content.Data() != nullptr && arg.content.Size() > 0) {
        const FGStr<char> bytes(
            FStrToken<char>(reinterpret_cast<const char*>(arg.content.Data()), arg.content.Size()));
        answer = bytes.str();
    }
    {
        FGStr<wchar_t> line(L"URL check HTTP succeeded received:'");
        line.append(FStrToken<wchar_t>(widenedUrl(answer.str())));
        line.append(FStrToken<wchar_t>(L"'"));
        log(line);
    }
    bool matched = false;
    FGStr<char> expected;
    {
        Guard guard(m_finderLock);
        // With no expected text, whatever arrived is a match, even an empty answer.
        if (m_expectedContent.isEmpty()) {
            matched = true;
        } else {
            // The member itself is lowered, which does no harm if it happens again. The copy lets
            // the comparison and the logging run without the finder lock.
            lowerLetters(m_expectedContent.str());
            expected = m_expectedContent;
        }
    }
    if (!matched) {
        lowerLetters(answer.str());
        // An expected "OK" is found in "Status: Ok", since both are lower case by now. An empty
        // answer never matches here.
        matched = !answer.isEmpty() && std::strstr(answer.c_str(), expected.c_str()) != nullptr;
    }
    if (matched) {
        log(FGStr<wchar_t>(L"URL check succeeded"));
        onURLCheckSucceeded();
        return;
    }
    // Both texts appear in lower case in this line; the answer as it was received is in the
    // earlier log line.
    FGStr<wchar_t> line(L"URL check failed '");
    line.append(FStrToken<wchar_t>(widenedUrl(answer.str())));
    line.append(FStrToken<wchar_t>(L"' != '"));
    line.append(FStrToken<wchar_t>(widenedUrl(expected.str())));
    line.append(FStrToken<wchar_t>(L"'"));
    log(line);
    // The transfer itself worked, so there is no error code to pass on. The mismatch is reported
    // through the same hook as a failed transfer, with the lowered answer in the description.
    FComSearch::SearchWarningArg warning;
    warning.code = 0;
    warning.nativeError = 0;
    warning.description = L"No content match: ";
    warning.description.append(FStrToken<wchar_t>(widenedUrl(answer.str())));
    onURLCheckFailed(warning);
}

void FComSessionFinder::URLCheck_Failed(FComSearch*, FComSearch::SearchWarningArg& arg)
{
    HookScope scope(*this);
    if (scope) {
        log(warningLine(L"URL check HTTP failed description:'", arg));
        onURLCheckFailed(arg);
    }
}

// Only logged: a warning does not call onURLCheckFailed and so does not decide the check.
void FComSessionFinder::URLCheck_Warning(FComSearch*, FComSearch::SearchWarningArg& arg)
{
    HookScope scope(*this);
    if (scope) {
        log(warningLine(L"URL check HTTP warning description:'", arg));
    }
}

void FComSessionFinder::URLCheck_Requirement(FComSearch*, FComSearch::SearchRequirementArg& arg)
{
    HookScope scope(*this);
    if (scope) {
        FGStr<wchar_t> line(L"URL check HTTP server authentication required data:'");
        line.append(FStrToken<wchar_t>(arg.requirement));
        line.append(FStrToken<wchar_t>(L"'"));
        log(line);
        onServerAuthRequired(arg.cancel);
    }
}

void FComSessionFinder::URLCheck_Canceled(FComSearch*, int& number)
{
    HookScope scope(*this);
    if (scope) {
        FGStr<wchar_t> line(L"URL check HTTP canceled: ");
        line.appendValueOf(number);
        log(line);
    }
}

// Only logged, as the outcome is reported by URLCheck_Succeeded or URLCheck_Failed.
void FComSessionFinder::URLCheck_Completed(FComSearch*, bool&)
{
    HookScope scope(*this);
    if (scope) {
        log(FGStr<wchar_t>(L"URL check HTTP completed"));
    }
}

}  // namespace FSpace
