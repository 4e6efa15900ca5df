#pragma once

// One telephone dial-in entry of a telephone conference, as the user
// interface shows it. A plain value; not shared between threads.

#include <string>

namespace FSpace {

class TelcoInfo {
public:
    bool defaultSetting() const { return m_defaultSetting; }
    void setDefaultSetting(bool value) { m_defaultSetting = value; }
    const std::string& langCode() const { return m_langCode; }
    void setLangCode(std::string value) { m_langCode = std::move(value); }
    const std::string& phoneNr() const { return m_phoneNr; }
    void setPhoneNr(std::string value) { m_phoneNr = std::move(value); }
    const std::string& costs() const { return m_costs; }
    void setCosts(std::string value) { m_costs = std::move(value); }
    const std::string& country() const { return m_country; }
    void setCountry(std::string value) { m_country = std::move(value); }
    const std::string& langId() const { return m_langId; }
    void setLangId(std::string value) { m_langId = std::move(value); }

    // "TelcoInfo: <language code>, <country>, <language id>  phone: <number> <costs>"
    std::string description() const;

private:
    bool m_defaultSetting = false;
    std::string m_langCode;
    std::string m_phoneNr;
    std::string m_costs;
    std::string m_country;
    std::string m_langId;
};

}  // namespace FSpace
