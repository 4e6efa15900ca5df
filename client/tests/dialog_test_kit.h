// What the dialog suites share: the shipped language file, the client's main
// loop on the GUI thread, a main window for the dialogs, and the answers'
// texts.
#pragma once
#include "ClientTestKit.h"
#include "FFLocalizedText.h"
#include "FOCTypes.h"
#include "PlatMainLoopQt.h"

#include <gtest/gtest.h>

#include <QMainWindow>
#include <QString>

#include <memory>
#include <optional>
#include <string>

namespace FSpace::Client::Testing {

// The text under `key` of an answer; "<none>" without an answer, "<absent>"
// without the key.
inline std::string textOf(const std::optional<FOCDictionary>& answer, const std::string& key)
{
    if (!answer)
        return "<none>";
    const auto found = answer->find(key);
    return found == answer->end() ? "<absent>" : std::get<std::string>(found->second);
}

class DialogWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FFLocalizedText::setPreferredLanguagesSource([] { return FFLocalizedText::PreferredLanguages{"en"}; });
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        qtTestApp();
        m_loop = std::make_unique<PlatMainLoopQt::Installed>();
        m_window = std::make_unique<QMainWindow>();
    }
    void TearDown() override
    {
        m_window.reset();
        m_loop.reset();
        FFLocalizedText::setPreferredLanguagesSource(nullptr);
    }
    QMainWindow* window() { return m_window.get(); }
    static QString localized(const char* key)
    {
        return QString::fromStdString(FFLocalizedText::shared()->stringForKey(key));
    }

private:
    std::unique_ptr<PlatMainLoopQt::Installed> m_loop;
    std::unique_ptr<QMainWindow> m_window;
};

}  // namespace FSpace::Client::Testing
