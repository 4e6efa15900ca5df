// The "exec:" command's thread: an optional download, then the start of the
// program in a login session, which this platform does not support. The
// server names the URL and the program: the body is fetched over HTTPS only
// and lands in a private folder of the service, never where the server points.

#include <fcntl.h>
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
#include "FUniqueFd.h"
#include "KmoHostService.h"
#include "KmoProcessController.h"

namespace FSpace {

namespace {

// One byte per character, keeping its low 8 bits: U+0141 comes out as 0x41, 'A'. Checks on a name
// therefore belong after this step, on the bytes the file system gets.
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
    // "../../bin/tool" gives "tool"; "bin/" gives an empty last part, which is refused below.
    const size_t slash = name.rfind('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (last.empty() || last == "." || last == ".." || last.size() > 255) {
        return std::string();
    }
    return last;
}

// Creates the file new, never through a link; false leaves nothing behind.
bool writeNewFile(const std::string& path, const unsigned char* data, unsigned int length)
{
    // O_EXCL makes an existing name an error instead of overwriting it. Mode 0600 lets the owner
    // alone read and write, and O_CLOEXEC keeps the descriptor out of programs the process starts.
    FUniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const int fd = file.get();
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < length) {
        // write may take fewer bytes than asked, so the loop goes on from done. An error or a zero
        // result ends it, and the length comparison below then reports failure.
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Closed by hand because close can still report a failed write, which the destructor could not
    // pass on.
    const bool closed = file.close() == 0;
    if (done != length || !closed) {
        ::unlink(path.c_str());
        return false;
    }
    return true;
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
    // The search stops at the first slash, so an '@' in the path is not taken for the end of a
    // user part.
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
    // Keeps everything up to and including the colon; the text from '@' on follows the stars.
    FGStr<wchar_t> out(FStrToken<wchar_t>(text, colon + 1 - text));
    out.append(FStrToken<wchar_t>(L"***"));
    out.append(FStrToken<wchar_t>(at));
    return out;
}

FGStr<wchar_t> KmoHostService::executeFolder()
{
    // Made once per process and shared by later downloads. mkdtemp fills in the X characters in
    // place and creates the folder for its owner alone. A failure is kept as well: the folder
    // stays empty text, and downloadExe then sends no request.
    static const FGStr<wchar_t> folder = [] {
        std::string pattern = narrowOf(FSysInfoPaths::getTempFolderW()) + "KalmoHostSvc-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            return FGStr<wchar_t>();
        }
        return FGStr<wchar_t>(pattern.c_str());
    }();
    return folder;
}

// threaded_performExecute takes 0 as started and passes info on to addSubProcess only then.
unsigned int KmoHostService::createSessionProcess(const FGStr<wchar_t>& commandLine, _KmoProcessInfo& info,
                                                  unsigned int session, bool impersonate)
{
    return KmoProcessController::CreateSessionProcess(commandLine.c_str(), info, session, impersonate);
}

// program is input and output: its last path component names the file, and once a body has arrived
// under a usable name it holds the full path inside the service's folder.
bool KmoHostService::downloadExe(FGStr<wchar_t> url, FGStr<wchar_t>& program)
{
    const FGStr<wchar_t> folder = executeFolder();
    if (program.isEmpty()) {
        // Without a given name, process id and tick count form one, such as
        // "KalmoHostSvc[412_98765].exe".
        FGStr<wchar_t> name(L"KalmoHostSvc[");
        name.appendValueOf(static_cast<int>(::getpid()));
        name.append(FStrToken<wchar_t>(L"_"));
        name.appendValueOf(GetTickCount());
        name.append(FStrToken<wchar_t>(L"].exe"));
        program = folder;
        program.append(FStrToken<wchar_t>(L"/"));
        program.append(FStrToken<wchar_t>(name));
    }
    const bool secure = std::wcsncmp(url.c_str(), L"https://", 8) == 0;
    FRef<FComHttpResponse> response;
    if (secure && !folder.isEmpty()) {
        FRef<FComHttpBase> client(new FComHttpChunked());
        if (!m_strHttpConfig.isEmpty()) {
            client->setConfig(m_strHttpConfig.c_str());
        }
        FRef<FComHttpRequest> request = client->createRequest();
        try {
            request->Version(static_cast<FComHttpRequest::VersionType>(m_httpVersion));
            request->setURL(url.c_str());
            request->Verb(L"GET");
            // Milliseconds to whole seconds, rounded up: 1500 becomes 2, and 1 becomes 1, not 0.
            request->TimeOut((m_timing.executeDownload + 999) / 1000);
            request->MaxContentLength(FComDownload::maxBodyLength());
            response = client->sendRequest(request, "NoId");
            // 407 is a proxy asking for authentication. The same request is sent once more; a
            // second 407 ends as an HTTP error below.
            if (response && response->Error() == 0 && response->StatusCode() == 407) {
                response = client->sendRequest(request, "NoId");
            }
        } catch (const FException&) {
            // An exception leaves no response, even if the first request had brought one.
            response = FRef<FComHttpResponse>();
        }
    }
    FLogRecord record;
    bool written = false;
    // The missing response is tested first, since the other branches all read from it.
    if (!response) {
        record << "RemoteService" << " Download failed - internal error";
    } else if (response->Error() != 0 || response->ContentOverLimit()) {
        const char* source = response->NativeErrorSource();
        record << " Download failed" << response->Error() << FGStr<char>(source ? source : "")
               << response->NativeError();
    } else if (response->StatusCode() != 200) {
        record << "Download failed" << "HTTP Error" << response->StatusCode();
    } else if (response->getContentLength() == 0) {
        record << " Download failed" << "Empty response";
    } else {
        unsigned int length = 0;
        const unsigned char* body = response->getContent(length);
        // This tells of the transfer alone; whether the file was written is the return value.
        record << " Download succeeded" << length;
        // The name is judged after narrowing, so a character whose low byte is '/' counts as a
        // separator here, just as it would in open.
        const std::string name = fileNameOf(narrowOf(program));
        if (!name.empty()) {
            const std::string path = narrowOf(folder) + "/" + name;
            program = FGStr<wchar_t>(path.c_str());
            written = writeNewFile(path, body, length);
        }
    }
    addUserLogRecord(record);
    return written;
}

void KmoHostService::threaded_performExecute(unsigned int session, bool impersonate, FGStr<wchar_t> program,
                                             FGStr<wchar_t> arguments, FGStr<wchar_t> url)
{
    // Set only when this run fetched the file, so the clean-up below cannot remove a program that
    // was merely named.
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
    // The space is added even when arguments is empty.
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
