/*
 * Builds a private desktop setup out of a shell script, a desktop entry and a list of default
 * handlers, then points the environment at it. The script appends to one file, and that file is
 * the sole link between the opened links and urls(), which reads it anew on each call. The
 * constructor sets m_ready last, so an early return leaves ready() false.
 */
#include "UrlRecorder.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace FSpace::Testing {

namespace {

// Used both as the entry's file name and as the handler named in mimeapps.list; the two must match
// for the entry to be found.
constexpr const char* DesktopFile = "kmo-url-recorder.desktop";

}  // namespace

UrlRecorder::UrlRecorder()
{
    if (!m_dir.ok())
        return;
    // xdg-open takes the first word of Exec as the program: no blanks in it.
    if (m_dir.path().find_first_of(" \t'\"\\") != std::string::npos)
        return;
    m_file = m_dir.file("urls");
    const std::string script = m_dir.file("record-url");
    const std::string data = m_dir.file("data");
    const std::string config = m_dir.file("config");
    std::error_code error;
    // Desktop entries are looked up in the applications folder below XDG_DATA_HOME.
    std::filesystem::create_directories(data + "/applications", error);
    if (error)
        return;
    std::filesystem::create_directories(config, error);
    if (error)
        return;
    // One write per URL: a reader sees a line whole or not at all.
    if (!writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + m_file + "'\n") ||
        ::chmod(script.c_str(), 0700) != 0)
        return;
    const char* schemes[] = {"mailto", "http", "https"};
    std::string mimeTypes;
    std::string defaults = "[Default Applications]\n";
    for (const char* scheme : schemes) {
        // For "http" this adds "x-scheme-handler/http;" to the entry's types, and the next line
        // adds "x-scheme-handler/http=kmo-url-recorder.desktop" to the defaults.
        mimeTypes += std::string("x-scheme-handler/") + scheme + ";";
        defaults += std::string("x-scheme-handler/") + scheme + "=" + DesktopFile + "\n";
    }
    // The opener replaces %u with the single URL, which the script receives as $1.
    const std::string entry = "[Desktop Entry]\nType=Application\nName=URL recorder\nNoDisplay=true\nExec=" + script +
                              " %u\nMimeType=" + mimeTypes + "\n";
    if (!writeFile(data + "/applications/" + DesktopFile, entry) || !writeFile(config + "/mimeapps.list", defaults))
        return;

    // The environment changes only after every file is written, so a constructor that gives up
    // earlier leaves it as it was.
    m_environment.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", data.c_str()));
    m_environment.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", config.c_str()));
    for (const char* name : {"BROWSER", "DEFAULT_BROWSER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                             "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID"})
        m_environment.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    m_ready = true;
}

UrlRecorder::~UrlRecorder()
{
    // The old environment comes back in the reverse order it was changed.
    while (!m_environment.empty())
        m_environment.pop_back();
}

std::vector<std::string> UrlRecorder::urls() const
{
    std::vector<std::string> out;
    // Before the first URL the file doesn't exist, and the result is an empty list.
    std::ifstream in(m_file, std::ios::binary);
    if (!in)
        return out;
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    size_t from = 0;
    // Only text ended by a newline counts: "a\nb\nhalf" yields "a" and "b", and "half" waits for a
    // later call.
    for (size_t end = all.find('\n'); end != std::string::npos; end = all.find('\n', from)) {
        out.push_back(all.substr(from, end - from));
        from = end + 1;
    }
    return out;
}

bool UrlRecorder::waitForUrls(size_t count, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count is checked before the deadline, so even a timeout of 0 succeeds when enough URLs
    // are already there.
    while (urls().size() < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace FSpace::Testing
