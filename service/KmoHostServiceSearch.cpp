// Choosing the session server: the direct servers, or the hosts of a
// server list fetched from update servers, raced against each other; and
// what the session-server search reports while it runs.

#include "KmoHostService.h"

#include <cwchar>
#include <string>

#include "FComServerAddress.h"
#include "FComSessionFinder.h"
#include "ProxySettings.h"
#include "RemoteBytes.h"

namespace FSpace {

namespace {

// Eight digits with leading zeros, so 31 gives "0000001f" and -1 gives "ffffffff". The buffer
// holds these eight and the closing NUL.
void appendSearchHex(FGStr<wchar_t>& text, int value)
{
    wchar_t digits[9];
    std::swprintf(digits, 9, L"%08x", static_cast<unsigned int>(value));
    text.append(digits);
}

// The failure's lines: the code, then " @" source and ": " message when
// they are not empty.
void appendSearchFailure(FGStr<wchar_t>& text, int code, const FGStr<wchar_t>& source, const FGStr<wchar_t>& message)
{
    text.append(FGStr<wchar_t>::NewLine);
    // 407 is the HTTP status for a proxy that asks for a login, and it is written out in words.
    // Another code, such as 5 with source "a" and message "b", gives "Error 5 @a: b" on a new
    // line.
    if (code == 407) {
        text.append(L"Proxy authentication required");
    } else {
        text.append(L"Error ");
        text.appendValueOf(code);
    }
    if (!source.isEmpty()) {
        text.append(L" @");
        text.append(source);
    }
    if (!message.isEmpty()) {
        text.append(L": ");
        text.append(message);
    }
}

}  // namespace

FGStr<wchar_t> KmoHostService::serverCandidate(const FGStr<wchar_t>& server)
{
    FGStr<wchar_t> candidate;
    const wchar_t* text = server.c_str();
    if (text == nullptr || std::wcsstr(text, L"://") == nullptr) {
        candidate.append(L"http://");
    }
    candidate.append(server);
    const long length = server.length();
    // The length is tested first, because an empty text has no last character to look at.
    if (length == 0 || server.c_str()[length - 1] != L'/') {
        candidate.append(L"/");
    }
    candidate.append(L";");
    return candidate;
}

// The candidate for a server from the direct list. One with a scheme is used as it stands and
// clears reason; one without is parsed as an address and gets its port. An address that does not
// parse gives an empty text, and reason is left to the parser.
FGStr<wchar_t> KmoHostService::directServerCandidate(const FGStr<wchar_t>& server, std::string& reason)
{
    const std::string text = narrowBytes(server);
    if (text.find("://") != std::string::npos) {
        reason.clear();
        return serverCandidate(server);
    }
    // A host without a port is asked on the session port, where the
    // connection then goes: asked on port 80, the answer would say nothing
    // of the server the connection reaches.
    FComServerAddress address;
    if (!FComServerAddress::parse(text, address, reason)) {
        return FGStr<wchar_t>();
    }
    return serverCandidate(widenBytes(address.text()));
}

FGStr<wchar_t> KmoHostService::serverOfUrl(const FGStr<wchar_t>& url)
{
    const wchar_t* text = url.c_str();
    if (text == nullptr) {
        return FGStr<wchar_t>();
    }
    const wchar_t* scheme = std::wcsstr(text, L"://");
    const wchar_t* begin = scheme != nullptr ? scheme + 3 : text;
    const wchar_t* end = begin;
    // A query or fragment may follow the host without a slash, so '?' and '#' end it as well.
    while (*end != L'\0' && *end != L'/' && *end != L'?' && *end != L'#') {
        ++end;
    }
    FGStr<wchar_t> server;
    server.append(FStrToken<wchar_t>(begin, end - begin));
    return server;
}

// Joins the hosts of all ranges in list order. Ranges without hosts add nothing, and an empty list
// gives an empty text.
FGStr<wchar_t> KmoHostService::serverCandidates(const FList<FComSessionFinder::ServerRange>& ranges)
{
    FGStr<wchar_t> candidates;
    for (long i = 0; i < ranges.getCount(); ++i) {
        for (long j = 0; j < ranges[i].hosts.getCount(); ++j) {
            candidates.append(serverCandidate(ranges[i].hosts[j]));
        }
    }
    return candidates;
}

// Applied before each of the two searches. Empty settings are not passed on, so the search keeps
// what it has for them.
void KmoHostService::configureSearch(ServerSearch& search)
{
    if (!m_strHttpConfig.isEmpty()) {
        search.setHttpConfig(m_strHttpConfig.c_str());
    }
    if (!m_strProxyUser.isEmpty()) {
        search.setProxyUser(m_strProxyUser.c_str());
    }
    if (!m_strProxyPassword.isEmpty()) {
        search.setProxyPass(m_strProxyPassword.c_str());
    }
    search.setHttpVersion(static_cast<FComHttpRequest::VersionType>(m_httpVersion));
    search.setMaxContentLength(FComSessionFinder::searchMaxLength());
}

// For callers that do not hold the service lock. Code in findKmoServer that already holds it
// writes m_strLastError directly.
void KmoHostService::setLastError(const FGStr<wchar_t>& text)
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    m_strLastError = text;
}

FGStr<wchar_t> KmoHostService::lastError()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    return m_strLastError;
}

// Returns the host and port of the server that won the race, or an empty text after noting the
// reason in the last error and the log. Direct servers come first; the server list is fetched only
// when they yield no candidate. So a direct server that does not answer leads to a failure and not
// to the list.
FGStr<wchar_t> KmoHostService::findKmoServer()
{
    m_httpVersion = 0;
    Tal::ProxySettings::initFromSystemPreferences();

    FGStr<wchar_t> candidates;
    for (long i = 0; i < m_listDirectServers.getCount(); ++i) {
        std::string reason;
        // An entry that does not parse adds nothing to the candidates, and its reason is not
        // reported. If no entry is usable, the text stays empty and the server list is tried.
        if (!m_listDirectServers[i].isEmpty()) {
            candidates.append(directServerCandidate(m_listDirectServers[i], reason));
        }
    }

    if (candidates.isEmpty()) {
        configureSearch(m_searchUpdate);
        // Configured sources replace the built-in ones entirely; the two are not mixed.
        const FGStr<wchar_t> sources =
            m_strServerListSources.isEmpty() ? FComSessionFinder::getDefaultInitServerList() : m_strServerListSources;
        if (!m_searchUpdate.search(sources.c_str())) {
            setLastError(FGStr<wchar_t>(L"Failed to download list of kalmo-servers"));
            FLogRecord record;
            record << "RemoteService" << "UpdateServerChallenge failed";
            addLogRecord(record);
            return FGStr<wchar_t>();
        }
        const std::vector<unsigned char> answer = m_searchUpdate.content();
        // A search can run and still bring nothing usable, so an empty answer is treated like a
        // failed one. The "[2]" in the log entry tells this case from a search that returned
        // false.
        if (!m_searchUpdate.succeeded() || answer.empty()) {
            FLogRecord record;
            record << "RemoteService" << "UpdateServerChallenge[2] failed";
            {
                FGStr<wchar_t> text(L"Failed to download list of kalmo-servers");
                // Held until the whole text is built and stored, so a reader of the last error
                // gets either the old text or the complete new one.
                FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
                const int code = m_searchUpdate.failureCode();
                // With code 0 there are no details to add: the text stays at its first line, and
                // the warnings are not listed either.
                if (code != 0) {
                    const FGStr<wchar_t> source = m_searchUpdate.failureSource();
                    const FGStr<wchar_t> message = m_searchUpdate.failureMessage();
                    appendSearchFailure(text, code, source, message);
                    record << code << source << message;
                    // Service lock, then the search's result lock.
                    const FList<ServerSearch::RecordedWarning> warnings = m_searchUpdate.warnings();
                    for (long i = 0; i < warnings.getCount(); ++i) {
                        const ServerSearch::RecordedWarning& warning = warnings[i];
                        // Warnings without a code are left out of both the text and the log
                        // record.
                        if (warning.code == 0) {
                            continue;
                        }
                        text.append(FGStr<wchar_t>::NewLine);
                        text.append(L"Warning 0x");
                        appendSearchHex(text, warning.code);
                        record << warning.code;
                        if (!warning.source.isEmpty()) {
                            text.append(L" @");
                            text.append(warning.source);
                            record << warning.source;
                        }
                        if (!warning.message.isEmpty()) {
                            text.append(L": ");
                            text.append(warning.message);
                            record << warning.message;
                        }
                    }
                }
                m_strLastError = text;
            }
            addLogRecord(record);
            return FGStr<wchar_t>();
        }
        // Byte for byte, no character set: the list is read up to a NUL.
        std::wstring list;
        // Each byte becomes the character with the same number, so 0xE9 turns into U+00E9 and is
        // not read as part of a UTF-8 sequence. The bytes "ab", NUL, "cd" give "ab".
        for (unsigned char byte : answer) {
            if (byte == 0) {
                break;
            }
            list.push_back(static_cast<wchar_t>(byte));
        }
        candidates = serverCandidates(FComSessionFinder::decodeServerList(list.c_str()));
    }

    configureSearch(m_searchSession);
    const bool started = m_searchSession.search(candidates.c_str());
    FGStr<wchar_t> winner;
    bool won = false;
    {
        // The answer and the winning URL are read under one hold of the result lock, so they
        // belong to the same outcome. The block ends before the service lock is taken further
        // down: the order used above is service lock first, and taking them the other way round
        // could deadlock.
        std::lock_guard<std::recursive_mutex> guard(m_searchSession.resultLock());
        // The state of the search counts only if this run started; otherwise a win left over from
        // an earlier run could be taken for a new one.
        won = started && m_searchSession.succeeded();
        if (won) {
            winner = m_searchSession.winningUrl();
        }
    }
    if (won) {
        FLogRecord record;
        record << "RemoteService" << "Session Server Challenge succeeded" << winner;
        addLogRecord(record);
        // The connection splits its server text at the first colon, so the
        // whole URL would connect to a host named after the scheme.
        return serverOfUrl(winner);
    }
    FLogRecord record;
    record << "RemoteService" << "Session Server Challenge failed for" << candidates;
    {
        FGStr<wchar_t> text(L"Failed to find a kalmo server");
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        // For the same reason a search that did not start reports code 0 and not the failure of an
        // earlier run. The text then stays at its first line.
        const int code = started ? m_searchSession.failureCode() : 0;
        if (code != 0) {
            const FGStr<wchar_t> source = m_searchSession.failureSource();
            const FGStr<wchar_t> message = m_searchSession.failureMessage();
            appendSearchFailure(text, code, source, message);
            record << code;
            if (!source.isEmpty()) {
                record << source;
            }
            if (!message.isEmpty()) {
                record << message;
            }
        }
        m_strLastError = text;
    }
    // Logged after the block has ended, so the service lock is not held while the record is
    // written.
    addLogRecord(record);
    return FGStr<wchar_t>();
}

// Logs a single error while the search is still running. It does not touch the last error, which
// findKmoServer sets from the search's final state.
void KmoHostService::ServerSearch_Failed(FComSearch*, FComSearch::SearchWarningArg& arg)
{
    FLogRecord record;
    record << "RemoteService" << "Server Search Error" << arg.nativeError << arg.description << "Source:"
           << arg.source;
    addLogRecord(record);
}

// Same fields as for an error. For the list search, findKmoServer also adds the recorded warnings
// to the last error if that search fails with a code.
void KmoHostService::ServerSearch_Warning(FComSearch*, FComSearch::SearchWarningArg& arg)
{
    FLogRecord record;
    record << "RemoteService" << "Server Search Warning" << arg.nativeError << arg.description << "Source:"
           << arg.source;
    addLogRecord(record);
}

}  // namespace FSpace
