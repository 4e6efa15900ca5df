#include "KmoServiceGuidFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "CNSLog.h"
#include "FSysRoot.h"
#include "FUniqueFd.h"
#include "PlatFiles.h"
#include "PrefsPlist.h"
#include "RemoteBytes.h"

namespace FSpace {

namespace {

// The file's dictionary; an empty one when there is no trusted file.
PrefsValue readGuidFile(const std::string& path)
{
    PrefsValue root = PrefsValue::dictionary();
    const size_t slash = path.rfind('/');
    std::string contents;
    std::string error;
    if (slash == std::string::npos ||
        !Platform::readTrustedFile(path.substr(0, slash), path.substr(slash + 1), KmoServiceGuidFile::MaxLength,
                                   contents) ||
        !PrefsPlist::parse(contents.data(), contents.size(), root, error)) {
        return PrefsValue::dictionary();
    }
    return root;
}

bool writeWhole(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// Written beside the file and renamed over it: a reader never sees half.
bool replaceGuidFile(const std::string& path, const PrefsValue& root)
{
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    FUniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const int fd = file.get();
    if (fd < 0) {
        return false;
    }
    const bool written = ::fchmod(fd, 0600) == 0 && writeWhole(fd, PrefsPlist::write(root)) && ::fsync(fd) == 0;
    const bool closed = file.close() == 0;
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string KmoServiceGuidFile::path()
{
    return FSysRoot::path("/var/lib/com.kalmo.remote/RemoteGuid.plist").c_str();
}

unsigned int KmoServiceGuidFile::getData(const wchar_t*, bool&) { return ErrorNoValue; }
unsigned int KmoServiceGuidFile::getData(const wchar_t*, unsigned int&) { return ErrorNoValue; }
unsigned int KmoServiceGuidFile::getData(const wchar_t*, unsigned long long&) { return ErrorNoValue; }

unsigned int KmoServiceGuidFile::getData(const wchar_t* key, FGStr<wchar_t>& value)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const PrefsValue root = readGuidFile(path());
    const PrefsValue* found = root.find(narrowBytes(key));
    if (found == nullptr || found->type != PrefsValue::String) {
        return ErrorNoValue;
    }
    value = widenBytes(found->text);
    return 0;
}

unsigned int KmoServiceGuidFile::setData(const wchar_t*, const bool&) { return ErrorWrite; }
unsigned int KmoServiceGuidFile::setData(const wchar_t*, const unsigned int&) { return ErrorWrite; }
unsigned int KmoServiceGuidFile::setData(const wchar_t*, const unsigned long long&) { return ErrorWrite; }

unsigned int KmoServiceGuidFile::setData(const wchar_t* key, const wchar_t* value)
{
    const std::string text = narrowBytes(value != nullptr ? value : L"");
    return store(key, &text);
}

unsigned int KmoServiceGuidFile::setData(const wchar_t* key, const FGStr<wchar_t>& value)
{
    return setData(key, value.c_str());
}

unsigned int KmoServiceGuidFile::clearData(const wchar_t* key)
{
    return store(key, nullptr);
}

unsigned int KmoServiceGuidFile::store(const wchar_t* key, const std::string* value)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const std::string file = path();
    PrefsValue root = readGuidFile(file);
    const std::string name = narrowBytes(key);
    if (value != nullptr) {
        root.set(name, PrefsValue::string(*value));
    } else {
        if (root.find(name) == nullptr) {
            return 0;
        }
        root.remove(name);
    }
    if (!replaceGuidFile(file, root)) {
        CNSLog("KmoServiceGuidFile: cannot write %s (%d)", file.c_str(), errno);
        return ErrorWrite;
    }
    return 0;
}

}  // namespace FSpace
