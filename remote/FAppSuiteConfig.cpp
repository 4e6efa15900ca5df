/*
 * Turns typed reads and writes with wide keys into calls on the preference store, narrowing the
 * key on the way. A getter returns ErrorNoValue before it touches the output when the store gives
 * no value; setters and clearData pass the change on and return 0. Nothing is cached here, so each
 * read asks the store again.
 */
#include "FAppSuiteConfig.h"

#include <cstdint>
#include <string>

#include "RemoteAppSuitePrefs.h"
#include "RemoteBytes.h"

namespace FSpace {

FAppSuiteConfig& FAppSuiteConfig::getInstance()
{
    return FOSXAppSuiteConfig::getInstance();
}

FOSXAppSuiteConfig& FOSXAppSuiteConfig::getInstance()
{
    // Built on the first call; it keeps a reference, so the store must live as long as it does.
    static FOSXAppSuiteConfig instance(RemoteAppSuitePrefs::sharedInstance());
    return instance;
}

unsigned int FOSXAppSuiteConfig::getData(const wchar_t* key, bool& value)
{
    const std::optional<PrefsNumber> number = m_prefs.numberForKey(narrowBytes(key));
    if (!number) {
        return ErrorNoValue;
    }
    // A real is tested as a real: 0.5 reads as true, where an integer cast would make it 0.
    value = number->isReal ? number->real != 0 : number->integer != 0;
    return 0;
}

unsigned int FOSXAppSuiteConfig::getData(const wchar_t* key, unsigned int& value)
{
    const std::optional<PrefsNumber> number = m_prefs.numberForKey(narrowBytes(key));
    if (!number) {
        return ErrorNoValue;
    }
    // Keeps the low 32 bits: a stored -1 reads as 4294967295, which undoes the signed store in
    // setData.
    value = static_cast<unsigned int>(static_cast<int32_t>(number->asInteger()));
    return 0;
}

unsigned int FOSXAppSuiteConfig::getData(const wchar_t* key, unsigned long long& value)
{
    const std::optional<PrefsNumber> number = m_prefs.numberForKey(narrowBytes(key));
    if (!number) {
        return ErrorNoValue;
    }
    value = static_cast<unsigned long long>(number->asInteger());
    return 0;
}

unsigned int FOSXAppSuiteConfig::getData(const wchar_t* key, FGStr<wchar_t>& value)
{
    const std::optional<std::string> text = m_prefs.stringForKey(narrowBytes(key));
    if (!text) {
        return ErrorNoValue;
    }
    value = widenBytes(*text);
    return 0;
}

unsigned int FOSXAppSuiteConfig::setData(const wchar_t* key, const bool& value)
{
    m_prefs.setBool(value, narrowBytes(key));
    return 0;
}

unsigned int FOSXAppSuiteConfig::setData(const wchar_t* key, const unsigned int& value)
{
    // Stored signed: 4294967295 goes in as -1.
    m_prefs.setNumber(static_cast<int32_t>(value), narrowBytes(key));
    return 0;
}

unsigned int FOSXAppSuiteConfig::setData(const wchar_t* key, const unsigned long long& value)
{
    m_prefs.setNumber(static_cast<long long>(value), narrowBytes(key));
    return 0;
}

unsigned int FOSXAppSuiteConfig::setData(const wchar_t* key, const wchar_t* value)
{
    m_prefs.setString(narrowBytes(value), narrowBytes(key));
    return 0;
}

unsigned int FOSXAppSuiteConfig::setData(const wchar_t* key, const FGStr<wchar_t>& value)
{
    m_prefs.setString(narrowBytes(value.c_str()), narrowBytes(key));
    return 0;
}

unsigned int FOSXAppSuiteConfig::clearData(const wchar_t* key)
{
    m_prefs.removeValueForKey(narrowBytes(key));
    return 0;
}

}  // namespace FSpace
