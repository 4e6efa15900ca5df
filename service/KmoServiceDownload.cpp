#include "KmoServiceDownload.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cwchar>

#include "FType.h"
#include "FUniqueFd.h"

namespace FSpace {

KmoServiceDownload::KmoServiceDownload(FRef<FComHttpBase> client, const FGStr<wchar_t>& config,
                                       FComHttpRequest::VersionType version, unsigned int timeoutMs,
                                       FRef<FLogBook> book)
    : m_client(client), m_version(version), m_timeoutSec((timeoutMs + 999) / 1000)
{
    if (!m_client) {
        return;
    }
    if (!config.isEmpty()) {
        m_client->setConfig(config.c_str());
    }
    if (book) {
        m_client->attachLogBook(book);
    }
}

FRef<FComHttpResponse> KmoServiceDownload::get(const FGStr<wchar_t>& url, uint64_t maxLength)
{
    // Root runs what comes down: never over a channel without TLS.
    if (!m_client || std::wcsncmp(url.c_str(), L"https://", 8) != 0) {
        return FRef<FComHttpResponse>();
    }
    FRef<FComHttpResponse> response;
    try {
        m_request = m_client->createRequest();
        m_request->Version(m_version);
        m_request->setURL(url.c_str());
        m_request->Verb(L"GET");
        m_request->TimeOut(m_timeoutSec);
        m_request->MaxContentLength(maxLength);
        response = m_client->sendRequest(m_request, "NoId");
        if (response && response->Error() == 0 && response->StatusCode() == 407) {
            response = m_client->sendRequest(m_request, "NoId");
        }
    } catch (const FException&) {
        response = FRef<FComHttpResponse>();
    }
    return response;
}

KmoServiceDownload::Outcome KmoServiceDownload::outcomeOf(const FComHttpResponse* response)
{
    if (response == nullptr) {
        return Outcome::NoResponse;
    }
    if (response->Error() != 0 || response->ContentOverLimit()) {
        return Outcome::TransportError;
    }
    if (response->StatusCode() != 200) {
        return Outcome::HttpStatus;
    }
    unsigned int length = 0;
    const unsigned char* body = response->getContent(length);
    return body == nullptr || length == 0 ? Outcome::EmptyBody : Outcome::Body;
}

int KmoServiceDownload::saveNewFile(const std::string& path, const unsigned char* data, unsigned int length)
{
    FUniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const int fd = file.get();
    if (fd < 0) {
        return errno != 0 ? errno : -1;
    }
    size_t done = 0;
    bool failed = false;
    while (done < length) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        done += static_cast<size_t>(n);
    }
    const bool closed = file.close() == 0;
    int code = 0;
    if (done == 0 && length != 0 && failed) {
        code = 1;
    } else if (done != length || !closed) {
        code = -2;
    }
    if (code != 0) {
        // A part of a download is of no use to anyone.
        ::unlink(path.c_str());
    }
    return code;
}

}  // namespace FSpace
