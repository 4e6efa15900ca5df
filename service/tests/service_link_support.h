/*
 * Lets tests drive the connection and message code of KmoHostService and read the outcome
 * afterwards. LinkService overrides the server lookup, the packager factory and the service's
 * callbacks; a callback turns its arguments into one line of text, appends it to a list, and in
 * some cases then runs the base version. The packagers it creates are kept too, so a test can
 * decode what was sent through them with LinkPackager::headers(). One mutex guards the lists,
 * because service threads append while the test thread reads, and readers get copies. The public
 * switches and throwOn have no lock, so they have to be set before a thread that reads them runs.
 */
#pragma once

// A service whose connection runs on a scripted packager: the stages before
// it (search) and the handlers after it are the test's to record, and every
// log record is kept as its items' texts.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "FComScriptedPackager.h"
#include "service_support.h"

namespace ServiceTest {

// Answers a connect with the connected event when told to.
class LinkPackager : public FComScriptedPackager {
public:
    explicit LinkPackager(bool answer) : m_answer(answer) {}
    int connect(const wchar_t* server) override
    {
        // The scripted base handles the attempt first and its result is returned either way; the
        // event goes out through raiseOnThread, so the caller must wait for it instead of
        // expecting it on return.
        const int result = FComScriptedPackager::connect(server);
        if (m_answer) {
            raiseOnThread([this](IFComPackagerEventInterface* listener) { listener->onPackagerConnected(this); });
        }
        return result;
    }
    // The headers of the frames sent, in order; "" for an empty package.
    std::vector<std::string> headers() const
    {
        std::vector<std::string> out;
        for (const SentFrame& frame : sentFrames()) {
            if (frame.bytes.empty()) {
                // Keeps a place for the empty package, so entry n here belongs to entry n of
                // sentFrames().
                out.emplace_back();
                continue;
            }
            TFBinary<unsigned char> buffer(reinterpret_cast<const unsigned char*>(frame.bytes.data()),
                                           static_cast<long>(frame.bytes.size()));
            FComMessage message(FComMessage::EncodingPlain);
            // A frame that does not parse fails the test but still adds an entry, which keeps the
            // positions aligned.
            EXPECT_TRUE(message.deserializeBin(buffer));
            const TFBinary<unsigned char> header = message.Header();
            out.emplace_back(reinterpret_cast<const char*>(header.Data()), static_cast<size_t>(header.Size()));
        }
        return out;
    }
    size_t keepAlives() const
    {
        size_t count = 0;
        for (const SentFrame& frame : sentFrames()) {
            count += frame.bytes.empty() ? 1 : 0;
        }
        return count;
    }

private:
    const bool m_answer;
};

// One frame's bytes for a header, as the server sends it.
inline std::string frameOf(const std::string& header)
{
    FComMessage message(FComMessage::EncodingPlain);
    message.Header(header.c_str());
    const FRef<TFBinary<unsigned char>> bytes = message.serialize();
    // The length is passed explicitly because a frame is binary and may hold zero bytes.
    return std::string(reinterpret_cast<const char*>(bytes->Data()), static_cast<size_t>(bytes->Size()));
}

// Gives the root element's name, or "" if the text does not start with '<'. For "<A><b/></A>" the
// search from index 1 stops at 2, so substr(1, 1) yields "A". Without a delimiter, end is npos and
// the rest of the text is taken.
inline std::string rootOf(const std::string& header)
{
    const size_t end = header.find_first_of("> /", 1);
    return header.size() > 1 && header[0] == '<' ? header.substr(1, end - 1) : std::string();
}

class LinkService : public KmoHostService {
public:
    LinkService(FServiceContainer& host, ServiceTestPlatform& platform, const KmoServiceTiming& timing = {})
        : KmoHostService(host, platform, timing)
    {
    }
    // The threads have to end here, while the overrides and the recorded lists still exist; once
    // this body is left, a late callback would reach destroyed members.
    ~LinkService() override
    {
        stopServiceThreads();
        endDetachedThreads();
    }

    std::string server = "h:5011";
    bool answerConnect = true;
    // False keeps the "online" note but skips the base's own work.
    bool realOnline = true;
    bool recordHandlers = false;
    // Called with each handler line after it is stored; a throw from it leaves the handler before
    // the real one runs.
    std::function<void(const std::string&)> throwOn;

    FGStr<wchar_t> findKmoServer() override { return widenBytes(server); }
    FRef<IFComPackager> createPackager(unsigned short port, bool) override
    {
        FRef<LinkPackager> packager(new LinkPackager(answerConnect));
        packager->setPort(port);
        // Both lists grow under one lock, so entry n of ports() is the port of entry n of
        // packagers().
        std::lock_guard<std::mutex> guard(m_lock);
        m_packagers.push_back(packager);
        m_ports.push_back(port);
        return FRef<IFComPackager>(packager);
    }
    void onOnline() override
    {
        // Noted before the base runs, so notes caused by the base's work come later in the list.
        note("online");
        if (realOnline) {
            KmoHostService::onOnline();
        }
    }
    void onOffline() override
    {
        note("offline");
        KmoHostService::onOffline();
    }
    void onServerConnected(const wchar_t* server) override { note("connected " + narrowBytes(server)); }
    void onServerConnectFailed(const wchar_t* server, int code, const wchar_t* text) override
    {
        note("connect failed " + narrowBytes(server) + " " + std::to_string(code) + " " + narrowBytes(text));
    }
    void onServerDisconnected(const wchar_t* server, int code, const wchar_t*) override
    {
        note("disconnected " + narrowBytes(server) + " " + std::to_string(code));
    }

    // Handlers: recorded, and the real ones too unless recordHandlers.
    void onRegisterService(bool success, int code, const wchar_t* text, FGUID guid) override
    {
        handled("RegisterServiceReply " + flags(success, code, text) + " " + narrowBytes(guid.toWString()));
        if (!recordHandlers) {
            KmoHostService::onRegisterService(success, code, text, guid);
        }
    }
    void onUnregisterService(bool success, int code, const wchar_t* text) override
    {
        handled("UnregisterServiceReply " + flags(success, code, text));
        if (!recordHandlers) {
            KmoHostService::onUnregisterService(success, code, text);
        }
    }
    void onUpdateServiceState(bool success, int code, const wchar_t* text, const wchar_t* name) override
    {
        handled("UpdateServiceStateReply " + flags(success, code, text) + " " + shown(name));
        if (!recordHandlers) {
            KmoHostService::onUpdateServiceState(success, code, text, name);
        }
    }
    void onUpdateServiceRegistration(bool success, int code) override
    {
        handled("UpdateServiceRegistrationReply " + flags(success, code, nullptr));
        if (!recordHandlers) {
            KmoHostService::onUpdateServiceRegistration(success, code);
        }
    }
    // This and the two notifications below are only recorded, whatever recordHandlers says.
    void onServiceConnect(const wchar_t* command, const wchar_t* parameters) override
    {
        handled("ServiceConnectNotification " + shown(command) + " " + shown(parameters));
    }
    void onServiceAutoUpdateNotification(const wchar_t* url) override
    {
        handled("ServiceAutoUpdateNotification " + shown(url));
    }
    void onServiceWOLNotification(const wchar_t* mac) override { handled("ServiceWOLNotification " + shown(mac)); }

    void addLogRecord(const FLogRecord& record) override
    {
        std::vector<std::string> items;
        for (const FLogRecord::Item& item : record.Items()) {
            // A null item becomes "", so the items after it keep their positions.
            items.push_back(item ? narrowBytes(item->toWString()) : std::string());
        }
        {
            // The lock ends before the base call: the mutex is not recursive, and a base that came
            // back into a recording override would deadlock.
            std::lock_guard<std::mutex> guard(m_lock);
            m_log.push_back(items);
        }
        KmoHostService::addLogRecord(record);
    }

    // Makes a packager current directly, so sending can be tested without the search and connect
    // stages.
    void setPackager(const FRef<IFComPackager>& packager) { setCurrentPackager(packager); }
    std::vector<std::string> notes()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_notes;
    }
    std::vector<std::string> handlers()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_handlers;
    }
    std::vector<std::vector<std::string>> log()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_log;
    }
    // Matches a whole record: same number of items, same texts, same order. It looks at a
    // snapshot, so a record added meanwhile is missed.
    bool logged(const std::vector<std::string>& items)
    {
        for (const auto& line : log()) {
            if (line == items) {
                return true;
            }
        }
        return false;
    }
    size_t loggedStarting(const std::string& first)
    {
        size_t count = 0;
        for (const auto& line : log()) {
            // The empty check comes first because a record without items has no line[0].
            count += !line.empty() && line[0] == first ? 1 : 0;
        }
        return count;
    }
    std::vector<FRef<LinkPackager>> packagers()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_packagers;
    }
    std::vector<unsigned short> ports()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_ports;
    }
    // Notes are never removed, so one made before the call satisfies it at once; it cannot wait
    // for a second note with the same text.
    bool waitForNote(const std::string& what, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        return eventually(
            [&] {
                for (const std::string& note : notes()) {
                    if (note == what) {
                        return true;
                    }
                }
                return false;
            },
            timeout);
    }

private:
    // Keeps a null pointer apart from an empty text, so tests can tell which one a handler
    // received.
    static std::string shown(const wchar_t* text) { return text == nullptr ? "(null)" : narrowBytes(text); }
    static std::string flags(bool success, int code, const wchar_t* text)
    {
        // For success, code 3 and text "x" this gives "ok 3 x"; with a null text it ends in
        // "(null)".
        return std::string(success ? "ok" : "failed") + " " + std::to_string(code) + " " + shown(text);
    }
    void note(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_notes.push_back(what);
    }
    void handled(const std::string& what)
    {
        {
            // Released before throwOn runs, so that callback may itself call handlers() or
            // notes().
            std::lock_guard<std::mutex> guard(m_lock);
            m_handlers.push_back(what);
        }
        if (throwOn) {
            throwOn(what);
        }
    }

    // Guards the five lists below, not the public settings above.
    std::mutex m_lock;
    std::vector<std::string> m_notes;
    std::vector<std::string> m_handlers;
    std::vector<std::vector<std::string>> m_log;
    std::vector<FRef<LinkPackager>> m_packagers;
    std::vector<unsigned short> m_ports;
};

struct LinkFixture : ServiceFixture {
    std::unique_ptr<LinkService> makeLink(const KmoServiceTiming& timing = {})
    {
        return std::make_unique<LinkService>(host, platform, timing);
    }
};

}  // namespace ServiceTest
