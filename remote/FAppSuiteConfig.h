#pragma once

// Typed access to the shared preference store for core code, keyed by wide
// strings (narrowed to their bytes).

#include "FTypeString.h"

namespace FSpace {

class RemoteAppSuitePrefs;

class FAppSuiteConfig {
public:
    static constexpr unsigned int ErrorNoValue = 0x80000000u;

    explicit FAppSuiteConfig(const wchar_t* suite) : m_suite(suite != nullptr ? suite : L"") {}
    virtual ~FAppSuiteConfig() = default;

    // 0 with the value written, or ErrorNoValue (output untouched) when the
    // key is missing or holds no number or string.
    virtual unsigned int getData(const wchar_t* key, bool& value) = 0;
    virtual unsigned int getData(const wchar_t* key, unsigned int& value) = 0;
    virtual unsigned int getData(const wchar_t* key, unsigned long long& value) = 0;
    virtual unsigned int getData(const wchar_t* key, FGStr<wchar_t>& value) = 0;
    // Always 0: a failed file write is logged by the store.
    virtual unsigned int setData(const wchar_t* key, const bool& value) = 0;
    virtual unsigned int setData(const wchar_t* key, const unsigned int& value) = 0;
    virtual unsigned int setData(const wchar_t* key, const unsigned long long& value) = 0;
    virtual unsigned int setData(const wchar_t* key, const wchar_t* value) = 0;
    virtual unsigned int setData(const wchar_t* key, const FGStr<wchar_t>& value) = 0;
    virtual unsigned int clearData(const wchar_t* key) = 0;

    // The process-wide configuration on the shared store.
    static FAppSuiteConfig& getInstance();

protected:
    FGStr<wchar_t> m_suite;
};

class FOSXAppSuiteConfig : public FAppSuiteConfig {
public:
    explicit FOSXAppSuiteConfig(RemoteAppSuitePrefs& prefs) : FAppSuiteConfig(L"com.kalmo.remote"), m_prefs(prefs) {}
    static FOSXAppSuiteConfig& getInstance();

    unsigned int getData(const wchar_t* key, bool& value) override;
    unsigned int getData(const wchar_t* key, unsigned int& value) override;
    unsigned int getData(const wchar_t* key, unsigned long long& value) override;
    unsigned int getData(const wchar_t* key, FGStr<wchar_t>& value) override;
    unsigned int setData(const wchar_t* key, const bool& value) override;
    unsigned int setData(const wchar_t* key, const unsigned int& value) override;
    unsigned int setData(const wchar_t* key, const unsigned long long& value) override;
    unsigned int setData(const wchar_t* key, const wchar_t* value) override;
    unsigned int setData(const wchar_t* key, const FGStr<wchar_t>& value) override;
    unsigned int clearData(const wchar_t* key) override;

private:
    RemoteAppSuitePrefs& m_prefs;
};

}  // namespace FSpace
