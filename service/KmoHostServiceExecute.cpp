// The "exec:" command's thread: an optional download, then the start of the
// program in a login session, which this platform does not support. The
// server names the URL and the program: the body is fetched over HTTPS only
// and lands in a private folder of the service, never where the server points.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cwchar>
#include <mutex>

#include "FComDownload.h"
#include "FComHttp.h"
#include "FComHttpCurl.h"
#include "FComUri.h"
#include "FSysInfoPaths.h"
#include "FTypeTime.h"
#include "KmoHostService.h"
#include "KmoProcessController.h"
#include "KmoServiceDownload.h"

namespace FSpace {

namespace {

std::string narrowOf(const FGStr<wchar_t>& text)
{
    std::string out;
    for (const wchar_t* p = text.c_str(); *p; ++p) {
        out.push_back(static_cast<char>(*p));
    }
    return out;
}

// The last path component of name; empty for "", ".", ".." and names too
// long for the file system.
std::string fileNameOf(const std::string& name)
{
    const size_t slash = name.rfind('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (last.empty() || last == "." || last == ".." || last.size() > 255) {
        return std::string();
    }
    return last;
}

}  // namespace

FGStr<wchar_t> KmoHostService::maskedUrl(const FGStr<wchar_t>& url)
{
    const FGStr<wchar_t> masked = FComMaskSecrets(url.c_str());
    const wchar_t* text = masked.c_str();
    const wchar_t* scheme = std::wcsstr(text, L"://");
    if (!scheme) {
        return masked;
    }
    const wchar_t* authority = scheme + 3;
    const wchar_t* end = authority;
    while (*end && *end != L'/') {
        ++end;
    }
    const wchar_t* at = nullptr;
    for (const wchar_t* p = authority; p < end && !at; ++p) {
        at = *p == L'@' ? p : nullptr;
    }
    const wchar_t* colon = nullptr;
    for (const wchar_t* p = authority; at && p < at && !colon; ++p) {
        colon = *p == L':' ? p : nullptr;
    }
    if (!colon) {
        return masked;
    }
    FGStr<wchar_t> out(FStrToken<wchar_t>(text, colon + 1 - text));
    out.append(FStrToken<wchar_t>(L"***"));
    out.append(FStrToken<wchar_t>(at));
    return out;
}

FGStr<wchar_t> KmoHostService::executeFolder()
{
    static const FGStr<wchar_t> folder = [] {
        std::string pattern = narrowOf(FSysInfoPaths::getTempFolderW()) + "KalmoHostSvc-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            return FGStr<wchar_t>();
        }
        return FGStr<wchar_t>(pattern.c_str());
    }();
    return folder;
}

unsigned int KmoHostService::createSessionProcess(const FGStr<wchar_t>& commandLine, _KmoProcessInfo& info,
                                                  unsigned int session, bool impersonate)
{
    return KmoProcessController::CreateSessionProcess(commandLine.c_str(), info, session, impersonate);
}

bool KmoHostService::downloadExe(FGStr<wchar_t> url, FGStr<wchar_t>& program)
{
    const FGStr<wchar_t> folder = executeFolder();
    if (program.isEmpty()) {
        FGStr<wchar_t> name(L"KalmoHostSvc[");
        name.appendValueOf(static_cast<int>(::getpid()));
        name.append(FStrToken<wchar_t>(L"_"));
        name.appendValueOf(GetTickCount());
        name.append(FStrToken<wchar_t>(L"].exe"));
        program = folder;
        program.append(FStrToken<wchar_t>(L"/"));
        program.append(FStrToken<wchar_t>(name));
    }
    FRef<FComHttpResponse> response;
    if (!folder.isEmpty()) {
        KmoServiceDownload download(FRef<FComHttpBase>(new FComHttpChunked()), m_strHttpConfig,
                                    static_cast<FComHttpRequest::VersionType>(m_httpVersion), m_timing.executeDownload);
        response = download.get(url, FComDownload::maxBodyLength());
    }
    FLogRecord record;
    bool written = false;
    switch (KmoServiceDownload::outcomeOf(response.get())) {
    case KmoServiceDownload::Outcome::NoResponse:
        record << "RemoteService" << " Download failed - internal error";
        break;
    case KmoServiceDownload::Outcome::TransportError: {
        const char* source = response->NativeErrorSource();
        record << " Download failed" << response->Error() << FGStr<char>(source ? source : "")
               << response->NativeError();
        break;
    }
    case KmoServiceDownload::Outcome::HttpStatus:
        record << "Download failed" << "HTTP Error" << response->StatusCode();
        break;
    case KmoServiceDownload::Outcome::EmptyBody:
        record << " Download failed" << "Empty response";
        break;
    case KmoServiceDownload::Outcome::Body: {
        unsigned int length = 0;
        const unsigned char* body = response->getContent(length);
        record << " Download succeeded" << length;
        const std::string name = fileNameOf(narrowOf(program));
        if (!name.empty()) {
            const std::string path = narrowOf(folder) + "/" + name;
            program = FGStr<wchar_t>(path.c_str());
            written = KmoServiceDownload::saveNewFile(path, body, length) == 0;
        }
        break;
    }
    }
    addUserLogRecord(record);
    return written;
}

void KmoHostService::threaded_performExecute(unsigned int session, bool impersonate, FGStr<wchar_t> program,
                                             FGStr<wchar_t> arguments, FGStr<wchar_t> url)
{
    std::string downloaded;
    if (!url.isEmpty()) {
        FLogRecord record;
        if (downloadExe(url, program)) {
            downloaded = narrowOf(program);
            record << "RemoteService" << "exec: download successful";
        } else {
            record << "RemoteService" << "exec: download failed URL: " << maskedUrl(url);
        }
        addLogRecord(record);
    }
    if (program.isEmpty()) {
        FLogRecord record;
        record << "RemoteService" << "exec: failed because Exe parameter is empty" << program << session;
        addLogRecord(record);
        return;
    }
    FGStr<wchar_t> commandLine = KmoProcessController::GetExecutablePath(program.c_str());
    commandLine.append(FStrToken<wchar_t>(L" "));
    commandLine.append(FStrToken<wchar_t>(arguments));
    {
        FLogRecord record;
        record << "RemoteService" << "exec: '" << commandLine << "' impersonate: " << (impersonate ? "true" : "false")
               << "session: " << session;
        addLogRecord(record);
    }
    _KmoProcessInfo info {};
    const unsigned int result = createSessionProcess(commandLine, info, session, impersonate);
    if (result != 0) {
        FLogRecord record;
        record << "CreateSessionProcess failed" << "SessionID:" << session << "Error Code:"
               << static_cast<int>(result) << commandLine;
        addSysLog(FSysLogBase::Error, record);
        // Nothing on this platform can start it: the body does not stay behind.
        if (!downloaded.empty()) {
            ::unlink(downloaded.c_str());
        }
        return;
    }
    addSubProcess(info, SubProcess::ExecutedProgram, -1, L"", L"");
    FLogRecord record;
    record << "CreateSessionProcess succeeded" << commandLine << session;
    addUserLogRecord(record);
}

}  // namespace FSpace
