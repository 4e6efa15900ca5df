/*
 * Loads the user-visible texts from an XML language file and answers lookups by key. A load takes
 * the preferred languages, streams the XML through expat into one map per language code, picks the
 * current language, reads its system texts and fills its gaps from the default language. The order
 * matters: onLanguage selects the map that the following onKeyPair calls fill, and the choice of
 * language needs the finished maps. The shared instance and the cached preferences are
 * process-wide, each behind its own mutex; making the instance may take the second lock while the
 * first is held.
 */
#include "FFLocalizedText.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "CNSLog.h"
#include "FSysRoot.h"
#include "FUniqueFd.h"

namespace FSpace {

namespace {

// Language identifier (the Windows language id of the file's sections) and
// the language code the platform names the language with.
const std::vector<std::pair<std::string, std::string>> kLanguageKeys = {
    {"", "en"},    {"22-01", "pt-BR"}, {"22-02", "pt"}, {"10", "es"}, {"3", "ca"},  {"7", "de"},
    {"19", "nl"},  {"25", "ru"},       {"5", "cs"},     {"4", "zh-Hans"}, {"17", "ja"}, {"24", "ro"},
    {"21", "pl"},  {"8", "el"},        {"12", "fr"},    {"31", "tr"}, {"16", "it"}, {"27", "sk"},
};

// onKeyPair keeps these keys even in a section it otherwise skips, so allStringsForKey can give
// their texts for every known language of the file, not just the ones loaded in full.
const std::vector<std::string> kRequiredKeys = {"BAR_TAB_TELCO_INFO"};

// Bytes handed to the parser at a time.
constexpr size_t kChunk = 64 * 1024;

std::string replaceAll(std::string text, const std::string& placeholder, const std::string& value)
{
    // An empty placeholder is found at every position, the end of the text included, so the loop
    // below would never finish.
    if (placeholder.empty()) {
        return text;
    }
    size_t at = 0;
    while ((at = text.find(placeholder, at)) != std::string::npos) {
        text.replace(at, placeholder.size(), value);
        // Continue behind the inserted value, so that a value holding its own placeholder is not
        // expanded again: "x%1" with "a%1" for "%1" becomes "xa%1" and the loop ends.
        at += value.size();
    }
    return text;
}

bool equalNoCase(const std::string& a, const std::string& b)
{
    // Equal sizes come first because the comparison covers only the length of a: without that test
    // "pt" would equal "pt-BR".
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::string joined(const FFLocalizedText::PreferredLanguages& languages)
{
    std::string text;
    for (const auto& language : languages) {
        text += language + " ";
    }
    return text;
}

// Guards the file settings below and the making of the shared instance. The pointer is atomic
// besides, so that shared() can read it without the lock once it is set.
std::mutex gSharedLock;
std::atomic<FFLocalizedText*> gShared{nullptr};
std::string gLanguageFile;
// Kept apart from the path, so an empty path given to useLanguageFile still counts as a choice: it
// leads to an instance without texts, not to the bundle's file.
bool gLanguageFileSet = false;
// The file the shared instance was made from; set with it.
std::string gSharedFile;

std::mutex gPreferredLock;
std::function<FFLocalizedText::PreferredLanguages()> gPreferredSource;
// Without a value until the list is first asked for and again after a change of source. An empty
// list is a value too, so "no preference" is cached like any other answer.
std::optional<FFLocalizedText::PreferredLanguages> gPreferred;

}  // namespace

// The expat parser of one load, with the instance as the receiver of its
// elements. No namespace processing, no parameter entities, no external
// entity handler: a DTD names files that are never read.
struct FFLocalizedText::Parser {
    explicit Parser(FFLocalizedText& owner) : owner(owner), parser(XML_ParserCreate(nullptr))
    {
        // The parser is null when expat could not create it; load() tests for that before anything
        // is fed. The user pointer is how the static callback finds its way back to this object.
        if (parser != nullptr) {
            XML_SetUserData(parser, this);
            XML_SetStartElementHandler(parser, &Parser::start);
        }
    }
    ~Parser()
    {
        if (parser != nullptr) {
            XML_ParserFree(parser);
        }
    }
    // A copy would free the same expat parser twice, and expat would still call back into the
    // first object.
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // False, logged, once the parser has stopped.
    bool feed(const char* data, size_t length, bool final)
    {
        // The length must fit an int; callers pass at most kChunk bytes or the largest int. The
        // final flag tells expat that the document ends here, which is when an element left open
        // becomes an error.
        if (XML_Parse(parser, data, static_cast<int>(length), final ? XML_TRUE : XML_FALSE) != XML_STATUS_ERROR) {
            return true;
        }
        CNSLog("FFLocalizedText: XML parser will stop. Error: %s (line %lu, column %lu)",
               XML_ErrorString(XML_GetErrorCode(parser)), static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)),
               static_cast<unsigned long>(XML_GetCurrentColumnNumber(parser)));
        return false;
    }

    // Bytes already in memory go in one piece where they fit expat's length.
    bool feedAll(const char* data, size_t length)
    {
        // The loop stops while 1 to kWhole bytes are left, so the last piece always goes out with
        // the final flag. Empty data goes straight to that call, where expat reports that there is
        // no root element.
        constexpr size_t kWhole = static_cast<size_t>(std::numeric_limits<int>::max());
        while (length > kWhole) {
            if (!feed(data, kWhole, false)) {
                return false;
            }
            data += kWhole;
            length -= kWhole;
        }
        return feed(data, length, true);
    }

    static const char* attribute(const XML_Char** attributes, const char* name)
    {
        // expat passes names and values in turn, closed by a null pointer, hence the step of two.
        // A missing attribute gives null, which onLanguage and onKeyPair both accept.
        for (size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
            if (std::strcmp(attributes[i], name) == 0) {
                return attributes[i + 1];
            }
        }
        return nullptr;
    }

    static void XMLCALL start(void* user, const XML_Char* name, const XML_Char** attributes)
    {
        auto* self = static_cast<Parser*>(user);
        // No handler is set for the end of an element, so a KeyPair belongs to the Language that
        // started last. Elements with other names are ignored.
        if (std::strcmp(name, "Language") == 0) {
            self->owner.onLanguage(attribute(attributes, "langKey"));
        } else if (std::strcmp(name, "KeyPair") == 0) {
            self->owner.onKeyPair(attribute(attributes, "key"), attribute(attributes, "value"));
        }
    }

    FFLocalizedText& owner;
    XML_Parser parser;
};

FFLocalizedText::FFLocalizedText() = default;

FFLocalizedText::FFLocalizedText(const std::string& path) : m_path(path)
{
    // Returning before load() leaves the language, the system texts and the text map unset, so
    // lookups find nothing.
    if (path.empty()) {
        CNSLog("Cannot load language resource file: %s", path.c_str());
        return;
    }
    load([this, &path](Parser& parser) { return parseLanguageFile(parser, path); }, path);
}

std::unique_ptr<FFLocalizedText> FFLocalizedText::fromData(const void* data, size_t length)
{
    // The default constructor is private, which std::make_unique could not reach.
    std::unique_ptr<FFLocalizedText> text(new FFLocalizedText);
    // load() runs the lambda before it returns and the texts are copied into strings, so data has
    // to live only for this call.
    text->load([data, length](Parser& parser) { return parser.feedAll(static_cast<const char*>(data), length); },
              "(data)");
    return text;
}

void FFLocalizedText::load(const std::function<bool(Parser&)>& parse, const std::string& name)
{
    // Must come before parsing: parserCanSkipLanguage decides by this list which sections are
    // kept.
    m_preferred = preferredLanguages();
    m_skipLang = m_haveLang = m_haveDefaultLang = false;
    {
        Parser parser(*this);
        if (parser.parser == nullptr) {
            CNSLog("Failed to initialize XML parser for language file: '%s'", name.c_str());
        } else {
            // The result is not used on purpose of the flow below: a parse that stopped early has
            // been logged, and the sections read up to that point still serve.
            parse(parser);
        }
    }
    // These two matter only during parsing; the pointer may refer to m_unmapped, which is emptied
    // next.
    m_currentParserMap = nullptr;
    m_unmapped.clear();
    determineApplicationLanguage();
    // Done before the test for a text table, so the system texts are there even when the language
    // file gave no section.
    loadSystemTextResourcesFor(m_currentLanguage);

    auto chosen = m_languageMap.find(m_currentLanguage);
    if (chosen == m_languageMap.end()) {
        CNSLog("FFLocalizedText: no text table for language '%s' in language file: '%s'", m_currentLanguage.c_str(),
               name.c_str());
        // m_textMap stays null here, and theTextMap() then answers with an empty section.
        m_currentLanguage.clear();
        return;
    }
    // With German {A: Ja} chosen and English {A: Yes, B: No}, the German section becomes {A: Ja,
    // B: No}. The section itself is changed, so languageMap() and allStringsForKey() show the
    // added texts as German ones too.
    if (m_currentLanguage != m_defaultLang) {
        auto fallback = m_languageMap.find(m_defaultLang);
        if (fallback != m_languageMap.end()) {
            // insert keeps the chosen section's own texts.
            chosen->second.insert(fallback->second.begin(), fallback->second.end());
        }
    }
    // Elements of a std::map do not move, and the map is not changed after loading, so the pointer
    // holds as long as the instance.
    m_textMap = &chosen->second;
}

bool FFLocalizedText::parseLanguageFile(Parser& parser, const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        CNSLog("Language file does not exist: '%s'", path.c_str());
        return false;
    }
    // Only a regular file is read: a FIFO or a device would block the
    // client's start or never end. Non-blocking in case it is swapped in
    // after the check.
    const FUniqueFd file(S_ISREG(info.st_mode) ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1);
    const int fd = file.get();
    // A path that is no regular file ends here too, with -1 and without having been opened. The
    // mask keeps the permission bits in the log and drops the file type.
    if (fd < 0) {
        CNSLog("Language file is not readable: '%s'\nAttributes:{mode = %o; owner = %u; group = %u; size = %lld}",
               path.c_str(), static_cast<unsigned>(info.st_mode & 07777), static_cast<unsigned>(info.st_uid),
               static_cast<unsigned>(info.st_gid), static_cast<long long>(info.st_size));
        return false;
    }
    // Read in chunks: memory grows with the pairs kept, never with the file.
    std::vector<char> buffer(kChunk);
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            // A signal interrupted the read before any byte arrived; the same read is simply
            // repeated.
            if (errno == EINTR) {
                continue;
            }
            CNSLog("Language file is not readable: '%s', error: %s", path.c_str(), std::strerror(errno));
            ok = false;
            break;
        }
        // The end of the file is fed as well, as an empty final piece: only then can expat report
        // a document that was cut off.
        if (!parser.feed(buffer.data(), static_cast<size_t>(got), got == 0)) {
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
    }
    return ok;
}

void FFLocalizedText::onLanguage(const char* identifier)
{
    const std::optional<std::string> code =
        identifier != nullptr ? winLanguageKeyToLanguageCode(identifier) : std::nullopt;
    // Called for every section, unknown ones included, and before its pairs arrive: it sets the
    // flag that onKeyPair tests.
    m_skipLang = parserCanSkipLanguage(code);
    if (code) {
        // A skipped language gets a section as well, to hold its required keys. The address taken
        // below stays valid while further sections are added, since map elements do not move.
        Section& section = m_languageMap[*code];
        section.clear();
        // Room for a full language.
        section.reserve(1250);
        m_currentParserMap = &section;
    } else {
        CNSLog("No mapping for windows language id: %s", identifier != nullptr ? identifier : "(null)");
        m_unmapped.clear();
        // The pairs of an unknown section need a target of their own; with the old pointer they
        // would land in the section before it.
        m_currentParserMap = &m_unmapped;
    }
}

void FFLocalizedText::onKeyPair(const char* key, const char* value)
{
    // A pair ahead of the first Language element has no section to go to, and one lacking either
    // attribute is incomplete; both are dropped.
    if (m_currentParserMap == nullptr || key == nullptr || value == nullptr) {
        return;
    }
    if (!m_skipLang || std::find(kRequiredKeys.begin(), kRequiredKeys.end(), key) != kRequiredKeys.end()) {
        (*m_currentParserMap)[key] = value;
    }
}

bool FFLocalizedText::parserCanSkipLanguage(const std::optional<std::string>& code)
{
    // With both found, nothing further is needed in full: determineApplicationLanguage looks only
    // at the first preference, and load() fills gaps only from the default language.
    if (m_haveDefaultLang && m_haveLang) {
        return true;
    }
    bool skip = true;
    if (code) {
        for (size_t i = 0; i < m_preferred.size(); ++i) {
            const std::string& language = m_preferred[i];
            if (language == *code) {
                // Only an exact match of the first preference sets the flag. With "pt-BR" first, a
                // "pt" section is kept but the search goes on, as the better "pt-BR" section may
                // still follow.
                if (i == 0) {
                    m_haveLang = true;
                }
                skip = false;
                break;
            }
            const size_t dash = language.find('-');
            // A regional preference also keeps the section of its plain language: "pt-PT" keeps
            // "pt". The part before the dash must be the whole code, so "zh-TW" does not keep
            // "zh-Hans".
            if (dash != std::string::npos && language.compare(0, dash, *code) == 0) {
                skip = false;
                break;
            }
        }
        // The default language is kept whatever the preferences are. When "en" is also the first
        // preference, this one section sets both flags.
        if (*code == m_defaultLang) {
            m_haveDefaultLang = true;
            skip = false;
        }
    }
    return skip;
}

void FFLocalizedText::determineApplicationLanguage()
{
    if (m_preferred.empty()) {
        CNSLog("No preferred languages in NSLocale. Using default lang: %s", m_defaultLang.c_str());
        m_currentLanguage = m_defaultLang;
        return;
    }
    // Later preferences are not tried here, although their sections may have been kept.
    const std::string& first = m_preferred.front();
    if (m_languageMap.count(first) != 0) {
        CNSLog("Language set to preferred language: %s", first.c_str());
        m_currentLanguage = first;
        return;
    }
    // No exact section: try the language without its region. "de-AT" becomes "de" if the file has
    // that section.
    const size_t dash = first.find('-');
    if (dash != std::string::npos && m_languageMap.count(first.substr(0, dash)) != 0) {
        m_currentLanguage = first.substr(0, dash);
        CNSLog("Language set to: %s, preferred: %s", m_currentLanguage.c_str(), first.c_str());
        return;
    }
    CNSLog("Preferred language not supported: %s, using default language: %s", first.c_str(), m_defaultLang.c_str());
    // Set without a look at the map; load() finds out whether the section exists.
    m_currentLanguage = m_defaultLang;
}

void FFLocalizedText::loadSystemTextResourcesFor(const std::string& code)
{
    CNSLog("Loading system text resources for: '%s', Preferrences: %s", code.c_str(), joined(m_preferred).c_str());
    const std::string folder = std::string(FSysRoot::path("/usr/share/kalmo").c_str());
    // The chosen language's file is tried first, then the default's. A candidate that is missing,
    // no regular file or cannot be opened leads on to the next; the first one opened ends the
    // search, even if it is too large.
    for (const std::string& candidate : {code, m_defaultLang}) {
        if (candidate.empty()) {
            continue;
        }
        const std::string path = folder + "/" + candidate + ".lproj/Localizable.strings";
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        std::ifstream file(path, std::ios::binary);
        if (!file.good()) {
            continue;
        }
        // Tested before the buffer is made, because the size on disk decides how much memory is
        // taken. A file of exactly the limit, 16777216 bytes, is still read.
        if (static_cast<unsigned long long>(info.st_size) > MaxStringsFileSize) {
            CNSLog("FFLocalizedText: system text file too large: '%s'", path.c_str());
            return;
        }
        // What the file holds now, up to the size it had: it may change meanwhile.
        std::string bytes(static_cast<size_t>(info.st_size), '\0');
        file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A file that shrank since the size was taken yields fewer bytes; without the cut the zero
        // bytes left at the end would be parsed as text.
        bytes.resize(static_cast<size_t>(file.gcount()));
        m_systemTextMap = readStringsData(bytes.data(), bytes.size());
        return;
    }
}

FFLocalizedText::Dictionary FFLocalizedText::readStringsData(const char* data, size_t length)
{
    Dictionary pairs;
    // The one read position, shared by the three helpers below: each moves it past what it has
    // accepted.
    size_t at = 0;
    // Leaves the position on the next character that is neither blank nor comment, or at the end
    // of the data. False only for a block comment that is never closed.
    auto skipBlank = [&]() -> bool {
        for (;;) {
            while (at < length && (data[at] == ' ' || data[at] == '\t' || data[at] == '\r' || data[at] == '\n')) {
                ++at;
            }
            if (at + 1 < length && data[at] == '/' && data[at + 1] == '*') {
                const char* end = static_cast<const char*>(::memmem(data + at + 2, length - at - 2, "*/", 2));
                if (end == nullptr) {
                    return false;
                }
                at = static_cast<size_t>(end - data) + 2;
            } else if (at + 1 < length && data[at] == '/' && data[at + 1] == '/') {
                while (at < length && data[at] != '\n') {
                    ++at;
                }
            } else {
                return true;
            }
        }
    };
    // Reads one quoted string into out, without its quotes. On false, out may hold a part of it,
    // which the caller does not store.
    auto quoted = [&](std::string& out) -> bool {
        if (!skipBlank() || at >= length || data[at] != '"') {
            return false;
        }
        ++at;
        out.clear();
        while (at < length) {
            const char c = data[at++];
            if (c == '"') {
                return true;
            }
            if (c == '\\') {
                // A backslash as the last byte has nothing to escape, so the string counts as
                // unterminated.
                if (at >= length) {
                    return false;
                }
                const char escaped = data[at++];
                // Only n has a meaning of its own; any other escaped character stands for itself,
                // so a backslash before a quote gives the quote and one before t gives a plain t.
                out += escaped == 'n' ? '\n' : escaped;
            } else {
                out += c;
            }
        }
        return false;
    };
    auto expect = [&](char c) -> bool {
        if (!skipBlank() || at >= length || data[at] != c) {
            return false;
        }
        ++at;
        return true;
    };
    std::string key;
    std::string value;
    for (;;) {
        if (!skipBlank()) {
            CNSLog("FFLocalizedText: unterminated comment in system text file");
            break;
        }
        if (at >= length) {
            break;
        }
        // The tests run from left to right and stop at the first that fails, which leaves the
        // position near the fault for the log. The pair is stored only after its semicolon, so an
        // entry without one is not kept.
        if (!quoted(key) || !expect('=') || !quoted(value) || !expect(';')) {
            CNSLog("FFLocalizedText: malformed system text entry at byte %zu", at);
            break;
        }
        // A key that occurs again replaces the earlier text.
        pairs[key] = value;
    }
    return pairs;
}

// --- Class operations --------------------------------------------------------

FFLocalizedText* FFLocalizedText::shared()
{
    // Pairs with the release store below: a thread that sees the pointer also sees the finished
    // tables behind it.
    FFLocalizedText* instance = gShared.load(std::memory_order_acquire);
    if (instance != nullptr) {
        return instance;
    }
    std::lock_guard<std::mutex> guard(gSharedLock);
    // Another thread may have made the instance while this one waited for the lock. The lock
    // already orders the two, so a relaxed load is enough.
    instance = gShared.load(std::memory_order_relaxed);
    if (instance == nullptr) {
        // Lives until the process ends: lookups may come from any thread at
        // any time, exit included.
        gSharedFile = gLanguageFileSet ? gLanguageFile : bundleLanguageFile();
        instance = new FFLocalizedText(gSharedFile);
        // Stored only after the constructor has returned, because from here on other threads use
        // the instance without the lock.
        gShared.store(instance, std::memory_order_release);
    }
    return instance;
}

void FFLocalizedText::useLanguageFile(const std::string& path)
{
    std::lock_guard<std::mutex> guard(gSharedLock);
    gLanguageFile = path;
    gLanguageFileSet = true;
}

std::optional<std::string> FFLocalizedText::sharedLanguageFile()
{
    std::lock_guard<std::mutex> guard(gSharedLock);
    if (gShared.load(std::memory_order_relaxed) == nullptr) {
        return std::nullopt;
    }
    return gSharedFile;
}

std::string FFLocalizedText::bundleLanguageFile()
{
    return FSysRoot::path("/usr/share/kalmo/language.xml").c_str();
}

const std::vector<std::string>& FFLocalizedText::requiredKeys()
{
    return kRequiredKeys;
}

FFLocalizedText::PreferredLanguages FFLocalizedText::preferredLanguages()
{
    std::lock_guard<std::mutex> guard(gPreferredLock);
    if (!gPreferred) {
        // The source runs with the lock held, so it must not call preferredLanguages() or
        // setPreferredLanguagesSource() itself: the mutex is not recursive.
        gPreferred = gPreferredSource ? gPreferredSource()
                                      : preferredLanguagesFrom([](const char* name) { return std::getenv(name); });
    }
    return *gPreferred;
}

void FFLocalizedText::setPreferredLanguagesSource(std::function<PreferredLanguages()> source)
{
    std::lock_guard<std::mutex> guard(gPreferredLock);
    gPreferredSource = std::move(source);
    // The next call asks the new source, or the environment again if the source is empty.
    // Instances already made keep the list they were loaded with.
    gPreferred.reset();
}

FFLocalizedText::PreferredLanguages FFLocalizedText::preferredLanguagesFrom(const Environment& environment)
{
    std::string text;
    const char* language = environment("LANGUAGE");
    // A variable that is set but empty counts as not set, here and in the loop below.
    if (language != nullptr && *language != '\0') {
        text = language;
    } else {
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* value = environment(name);
            if (value != nullptr && *value != '\0') {
                text = value;
                break;
            }
        }
    }
    PreferredLanguages languages;
    std::istringstream entries(text);
    std::string entry;
    while (std::getline(entries, entry, ':')) {
        // "de_AT.UTF-8:en" gives "de-AT" and "en". Without a dot or an at sign the search returns
        // npos and the entry stays whole.
        entry = entry.substr(0, entry.find_first_of(".@"));
        for (char& c : entry) {
            if (c == '_') {
                c = '-';
            }
        }
        // Tested after the cut, so "C.UTF-8" is skipped as well.
        if (entry.empty() || entry == "C" || entry == "POSIX") {
            continue;
        }
        // The identifier table knows only "zh-Hans", and the fallback from "zh-CN" would look for
        // a plain "zh".
        if (entry == "zh-CN" || entry == "zh-SG") {
            entry = "zh-Hans";
        }
        languages.push_back(entry);
    }
    return languages;
}

// --- Lookups -------------------------------------------------------------------

const FFLocalizedText::Section& FFLocalizedText::theTextMap() const
{
    // Static, so the reference returned without a text table stays valid, and lookups need no null
    // test of their own.
    static const Section kEmpty;
    return m_textMap != nullptr ? *m_textMap : kEmpty;
}

const std::string& FFLocalizedText::stringForKey(const std::string& key) const
{
    // Returned by reference, so it has to outlive the call.
    static const std::string kNone;
    const Section& texts = theTextMap();
    auto found = texts.find(key);
    if (found == texts.end()) {
        CNSLog("Language Value \"%s\" not found!", key.c_str());
        return kNone;
    }
    return found->second;
}

std::string FFLocalizedText::mutableStringForKey(const std::string& key) const
{
    std::string text = stringForKey(key);
    text.reserve(text.size() + 100);
    return text;
}

std::string FFLocalizedText::stringForKeyOrDefault(const std::string& key) const
{
    const Section& texts = theTextMap();
    auto found = texts.find(key);
    if (found != texts.end()) {
        return found->second;
    }
    auto fallback = m_languageMap.find(m_defaultLang);
    if (fallback != m_languageMap.end()) {
        auto text = fallback->second.find(key);
        if (text != fallback->second.end()) {
            return text->second;
        }
    }
    return std::string();
}

std::optional<std::string> FFLocalizedText::systemStringForKey(const std::string& key) const
{
    auto found = m_systemTextMap.find(key);
    if (found == m_systemTextMap.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::string FFLocalizedText::stringForKey_withReplacements(
    const std::string& key, const std::vector<std::pair<std::string, std::string>>& replacements) const
{
    std::string text = stringForKey(key);
    // Later pairs also act on text inserted by earlier ones: with ("%2", "%1") and then ("x",
    // "%2"), "%1" ends as "x".
    for (const auto& [value, placeholder] : replacements) {
        text = replaceAll(std::move(text), placeholder, value);
    }
    return text;
}

std::string FFLocalizedText::stringForKey_withReplacementsDictionary(const std::string& key,
                                                                     const Dictionary& replacements) const
{
    std::string text = stringForKey(key);
    // The map gives the placeholders in sorted order, whatever order the caller added them in. One
    // that begins another is applied first: "%1" also matches the start of "%10".
    for (const auto& [placeholder, value] : replacements) {
        text = replaceAll(std::move(text), placeholder, value);
    }
    return text;
}

FFLocalizedText::Dictionary FFLocalizedText::allStringsForKey(const std::string& key) const
{
    Dictionary texts;
    // Walks the table rather than the sections, because the result is keyed by identifier. Skipped
    // languages hold only the required keys, so for other keys they are absent.
    for (const auto& [identifier, code] : kLanguageKeys) {
        auto section = m_languageMap.find(code);
        if (section == m_languageMap.end()) {
            continue;
        }
        auto text = section->second.find(key);
        if (text != section->second.end()) {
            texts[identifier] = text->second;
        }
    }
    return texts;
}

std::string FFLocalizedText::languageCodeForCountry_language(const std::string& country, const std::string& language)
{
    std::optional<std::string> combined;
    // When country and language are the same word, as in "DE" and "de", there is no regional form
    // to look for, and the first plain match ends the loop.
    if (!equalNoCase(country, language)) {
        combined = language + "-" + country;
    }
    std::string result;
    for (const auto& [identifier, code] : kLanguageKeys) {
        if (code.size() == 2) {
            if (equalNoCase(code, language)) {
                // Remembered, but a regional entry further on may still replace it. "US" with "es"
                // finds no "es-US" and keeps "10"; "BR" with "pt" meets "pt-BR" and returns
                // "22-01".
                result = identifier;
                if (!combined) {
                    break;
                }
            }
        } else if (combined && equalNoCase(code, *combined)) {
            result = identifier;
            break;
        }
    }
    return result;
}

std::optional<std::string> FFLocalizedText::winLanguageKeyToLanguageCode(const std::string& identifier)
{
    // Identifiers are compared as text, not as numbers: "07" does not find "7".
    for (const auto& [key, code] : kLanguageKeys) {
        if (key == identifier) {
            return code;
        }
    }
    return std::nullopt;
}

const std::vector<std::pair<std::string, std::string>>& FFLocalizedText::languageKeys()
{
    return kLanguageKeys;
}

}  // namespace FSpace
