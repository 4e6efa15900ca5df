#include "FAppSuiteConfig.h"

#include <cstdint>
#include <string>

#include "RemoteAppSuitePrefs.h"

namespace FSpace {

namespace {

std::string bytes(const wchar_t* text)
{
    std::string out;
    for (const wchar_t* p = text; p != nullptr && *p != 0; ++p) {
        out.push_back(static_cast<char>(*p));
    }
    return out;
}

}  // namespace

FAppSuiteConfig& FAppSuiteConfig::getInstance()
{
    return FOSXAppSuiteConfig::getInstance();
}

FOSXAppSuiteConfig& FOSXAppSuiteConfig::getInstance()
{
    static FOSXAppSuiteConfig instance(RemoteAppSuitePrefs::sharedInstance());
    return instance;
}

unsigned int FOSXAppSuiteConfig::getData(const wchar_t* key, bool& value)
{
    const std::optional<PrefsNumber> number = m_prefs.numberForKey(bytes(key));
    if (!number) {
        return ErrorNoValue;
    }
    value = number->isReal ? number->real != 0 : number->integer != 0;
    return 0;
}

unsigned int FOSXAppSuiteConfig::getData(const wchar_t* key, unsigned int& value)
{
    const std::optional<PrefsNumber> number = m_prefs.numberForKey(bytes(key));
    if (!number) {
        return ErrorNoValue;
    }
    value = static_cast<unsigned int>(static_cast<int32_t>(number->asInteger()));
    return 0;
}

unsigned int FOSXAppSuiteConfig::getData(const wchar_t* key, unsigned long long& value)
{
    const std::optional<PrefsNumber> number = m_prefs.numberForKey(bytes(key));
    if (!number) {
        return ErrorNoValue;
    }
    value = static_cast<unsigned long long>(number->asInteger());
    return 0;
}

unsigned int FOSXAppSuiteConfig::getData(const wchar_t* key, FGStr<wchar_t>& value)
{
    const std::optional<std::string> text = m_prefs.stringForKey(bytes(key));
    if (!text) {
        return ErrorNoValue;
    }
    FMStr<wchar_t> wide;
    for (unsigned char c : *text) {
        const wchar_t unit[2] = {static_cast<wchar_t>(c), 0};
        wide.appendValueOf(unit);
    }
    value = wide.c_str();
    return 0;
}

unsigned int FOSXAppSuiteConfig::setData(const wchar_t* key, const bool& value)
{
    m_prefs.setBool(value, bytes(key));
    return 0;
}

unsigned int FOSXAppSuiteConfig::setData(const wchar_t* key, const unsigned int& value)
{
    m_prefs.setNumber(static_cast<int32_t>(value), bytes(key));
    return 0;
}

unsigned int FOSXAppSuiteConfig::setData(const wchar_t* key, const unsigned long long& value)
{
    m_prefs.setNumber(static_cast<long long>(value), bytes(key));
    return 0;
}

unsigned int FOSXAppSuiteConfig::setData(const wchar_t* key, const wchar_t* value)
{
    m_prefs.setString(bytes(value), bytes(key));
    return 0;
}

unsigned int FOSXAppSuiteConfig::setData(const wchar_t* key, const FGStr<wchar_t>& value)
{
    m_prefs.setString(bytes(value.c_str()), bytes(key));
    return 0;
}

unsigned int FOSXAppSuiteConfig::clearData(const wchar_t* key)
{
    m_prefs.removeValueForKey(bytes(key));
    return 0;
}

}  // namespace FSpace
