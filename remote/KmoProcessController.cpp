/*
 * Finds the running program's folder from the /proc/self/exe link and builds quoted paths to other
 * programs from it. The link is read through one process-wide atomic pointer, so the source can be
 * swapped while other threads ask for a path.
 */
#include "KmoProcessController.h"

#include <unistd.h>

#include <atomic>
#include <string>

namespace FSpace {

namespace {

ssize_t readOwnPath(char* buffer, size_t size)
{
    return ::readlink("/proc/self/exe", buffer, size);
}

std::atomic<KmoProcessController::PathSource> g_pathSource{&readOwnPath};

FGStr<wchar_t> widenPath(const std::string& text)
{
    FGStr<wchar_t> out;
    out.appendValueOf(text.c_str());
    return out;
}

}  // namespace

void KmoProcessController::setPathSource(PathSource source)
{
    g_pathSource.store(source != nullptr ? source : &readOwnPath);
}

FGStr<wchar_t> KmoProcessController::GetModuleDirectory()
{
    char buffer[4096];
    const ssize_t length = g_pathSource.load()(buffer, sizeof(buffer) - 1);
    // readlink gives -1 on failure, which ends here as an empty folder.
    if (length < 1 || static_cast<size_t>(length) >= sizeof(buffer)) {
        return FGStr<wchar_t>();
    }
    const std::string path(buffer, static_cast<size_t>(length));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return FGStr<wchar_t>();
    }
    // Keeps the slash, so a name can be appended directly: "/opt/a/b" gives "/opt/a/".
    return widenPath(path.substr(0, slash + 1));
}

FGStr<wchar_t> KmoProcessController::GetExecutablePath(const wchar_t* name)
{
    std::wstring path = name != nullptr ? name : L"";
    const bool absolute = !path.empty() && path[0] == L'/';
    // Replaces every occurrence, not just an ending; "a.exe.exe" becomes "a.app.app". The search
    // resumes after the four characters just written.
    for (size_t at = path.find(L".exe"); at != std::wstring::npos; at = path.find(L".exe", at + 4)) {
        path.replace(at, 4, L".app");
    }
    if (!absolute) {
        const FGStr<wchar_t> folder = GetModuleDirectory();
        path.insert(0, folder.c_str() != nullptr ? folder.c_str() : L"");
    }
    if (path.find(L'"') == std::wstring::npos) {
        std::wstring quoted(1, L'"');
        quoted.append(path);
        quoted.push_back(L'"');
        path.swap(quoted);
    }
    return FGStr<wchar_t>(path.c_str());
}

uint32_t KmoProcessController::CreateSessionProcess(const wchar_t*, _KmoProcessInfo&, unsigned long long, bool)
{
    return 0x80000000u;
}

}  // namespace FSpace
