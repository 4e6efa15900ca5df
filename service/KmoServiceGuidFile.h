#pragma once

// "RemoteGuid" and nothing else: the key of the shared store that names this
// machine to the session server, kept in a property list only root reads
// ("<root>/var/lib/com.kalmo.remote/RemoteGuid.plist", 0600) instead of the
// store every account can read. Text values only; the numeric forms have
// no value here.
//
// Threads: every member may be called from any thread; one lock.

#include <mutex>
#include <string>

#include "FAppSuiteConfig.h"

namespace FSpace {

class KmoServiceGuidFile : public FAppSuiteConfig {
public:
    static constexpr unsigned int ErrorWrite = 0x80000001u;
    static constexpr size_t MaxLength = 64 * 1024;

    KmoServiceGuidFile() : FAppSuiteConfig(L"com.kalmo.remote") {}
    // The file under the current root prefix.
    static std::string path();

    unsigned int getData(const wchar_t* key, bool& value) override;
    unsigned int getData(const wchar_t* key, unsigned int& value) override;
    unsigned int getData(const wchar_t* key, unsigned long long& value) override;
    unsigned int getData(const wchar_t* key, FGStr<wchar_t>& value) override;
    unsigned int setData(const wchar_t* key, const bool& value) override;
    unsigned int setData(const wchar_t* key, const unsigned int& value) override;
    unsigned int setData(const wchar_t* key, const unsigned long long& value) override;
    unsigned int setData(const wchar_t* key, const wchar_t* value) override;
    unsigned int setData(const wchar_t* key, const FGStr<wchar_t>& value) override;
    // 0 also when the key or the file was absent.
    unsigned int clearData(const wchar_t* key) override;

private:
    unsigned int store(const wchar_t* key, const std::string* value);
    std::mutex m_lock;
};

}  // namespace FSpace
