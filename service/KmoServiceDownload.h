#pragma once

// The service's downloads of what the server names (the automatic update's
// archive and signature, the "exec:" command's program): one GET over HTTPS
// only, the body bounded, asked once more after a first 407, and the body
// saved into a file that did not exist before.
//
// Threads: one object on one thread (the update's or the execution's).

#include <cstdint>
#include <string>

#include "FComHttp.h"
#include "FLog.h"

namespace FSpace {

class KmoServiceDownload {
public:
    // What an answer of get is, checked in this order.
    enum class Outcome {
        NoResponse,      // not HTTPS, no client, or an internal error
        TransportError,  // Error() is set, or the body was cut at its bound
        HttpStatus,      // a status other than 200 (also after the repeated 407)
        EmptyBody,       // 200 without a byte
        Body,            // 200 with a body
    };

    // client: the HTTP client of every get (empty: each get has no
    // response). config: the service's HTTP configuration text, given to the
    // client when not empty; book: attached to the client when not empty.
    // timeoutMs: the time of one whole request, rounded up to seconds.
    KmoServiceDownload(FRef<FComHttpBase> client, const FGStr<wchar_t>& config, FComHttpRequest::VersionType version,
                       unsigned int timeoutMs, FRef<FLogBook> book = FRef<FLogBook>());

    // A GET of url with at most maxLength body bytes; when the first answer
    // is 407 the same request goes once more (the client answers the proxy's
    // challenge between the two). Null for a URL that is not "https://", no
    // client, or an exception of the client.
    FRef<FComHttpResponse> get(const FGStr<wchar_t>& url, uint64_t maxLength);

    static Outcome outcomeOf(const FComHttpResponse* response);

    // Writes data into path, created new and never through a link (0600).
    // 0; the open's errno (-1 without one); 1 when a write failed before a
    // byte was written; -2 when not every byte was written or the close
    // failed. A file that was not wholly written is removed.
    static int saveNewFile(const std::string& path, const unsigned char* data, unsigned int length);

private:
    FRef<FComHttpBase> m_client;
    FComHttpRequest::VersionType m_version;
    unsigned int m_timeoutSec;
    // The last get's request, released with the object as the client is.
    FRef<FComHttpRequest> m_request;
};

}  // namespace FSpace
