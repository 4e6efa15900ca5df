/*
 * Builds a session around a scripted packager and a recording tunnel, so a test can feed it frames
 * and read back what it did. makeScriptedSession gives the session a maker for each of the two and
 * returns plain pointers to them beside the session that owns them. Input is packed with
 * makeFrame; output is read as frames through decodeFrame and sentHeaders, or as log lines through
 * RecordingLogBook. The log book and MakerRecord each carry a mutex, so a test can read them while
 * another thread fills them.
 */
#pragma once

// Shared pieces of the session suites: a driver over the scripted packager
// with a shortened timing profile, a log book that keeps each line's items,
// and frame decoding of what the session sent.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FComMessage.h"
#include "FComRecordingTunnel.h"
#include "FComScriptedPackager.h"
#include "FComSessionTestDriver.h"
#include "FLog.h"

namespace FSpace::Testing {

// Every line as its items' texts.
class RecordingLogBook : public FLogBook {
public:
    void add(const FLogRecord& record) override
    {
        std::vector<std::string> line;
        for (const auto& item : record.Items()) {
            // The string is copied here, while the temporary returned by toCString is still alive.
            line.push_back(item->toCString().c_str());
        }
        // Taken only once the line is complete, so the mutex covers nothing but the append.
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(std::move(line));
    }
    // Stream data is dropped, so lines() holds only what came through add.
    void writeStream(unsigned char, int, const void*, long) override {}
    bool getSessionTransferLog(FGStr<wchar_t>&) override { return false; }

    std::vector<std::vector<std::string>> lines() const
    {
        // The copy is made under the lock, so callers can walk the result while more lines arrive.
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    // Lines whose first two items are these.
    std::vector<std::vector<std::string>> linesStarting(const std::string& first, const std::string& second) const
    {
        std::vector<std::vector<std::string>> out;
        // lines() takes the lock itself. Holding m_lock here as well would deadlock, since
        // std::mutex is not recursive.
        for (const auto& line : lines()) {
            if (line.size() >= 2 && line[0] == first && line[1] == second) {
                out.push_back(line);
            }
        }
        return out;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::vector<std::string>> m_lines;
};

// What the packager maker was given.
struct MakerRecord {
    std::mutex lock;
    FComTransporter* transporter = nullptr;
    bool hadVerifier = false;
    bool multi = false;
    // Counts the maker's runs, while the fields above keep only the arguments of the latest one.
    int calls = 0;
};

struct ScriptedSession {
    FComScriptedPackager* packager = nullptr;  // owned by the session
    FComRecordingTunnel* tunnel = nullptr;     // owned by the session
    FReference<FComSessionTestDriver> session;
    std::shared_ptr<MakerRecord> maker = std::make_shared<MakerRecord>();
    FRef<FLogBook> bookRef;
    RecordingLogBook* book = nullptr;  // owned by bookRef
};

// Changes two values and leaves the other timings at their defaults. A test that wants keep-alives
// out of the way passes a large value, such as 600000 for ten minutes.
inline FComSessionTiming shortTiming(unsigned int keepAliveMs = 20)
{
    FComSessionTiming timing;
    timing.keepAliveMs = keepAliveMs;
    timing.readyToSendMs = 5;
    return timing;
}

inline ScriptedSession makeScriptedSession(FComSessionTiming timing = shortTiming(),
                                           TFBinary<unsigned char> signerKey = TFBinary<unsigned char>(),
                                           FSessionSettings settings = FSessionSettings(),
                                           FComTransporter* transporter = nullptr,
                                           FRef<FComSessionPermissionManager> permissions = nullptr)
{
    ScriptedSession out;
    // Starting from the production set means that whatever is not replaced below stays the real
    // component.
    FComSessionComponents components = FComSessionComponents::production();
    components.timing = timing;
    // The maker lambda holds its own share of the record, so the record lives as long as either
    // side needs it.
    std::shared_ptr<MakerRecord> maker = out.maker;
    FComScriptedPackager** made = &out.packager;
    components.packager = [maker, made](FComTransporter* t, FRef<FEncProvider> verifier, bool multi) {
        std::lock_guard<std::mutex> guard(maker->lock);
        maker->transporter = t;
        maker->hadVerifier = static_cast<bool>(verifier);
        maker->multi = multi;
        ++maker->calls;
        *made = new FComScriptedPackager();
        return FRef<IFComPackager>(*made);
    };
    FComRecordingTunnel** tunnel = &out.tunnel;
    components.tunnel = [tunnel] {
        *tunnel = new FComRecordingTunnel();
        return FRef<FComSessionTunnel>(*tunnel);
    };
    out.session = new FComSessionTestDriver(permissions, settings, transporter, signerKey, components);
    out.book = new RecordingLogBook();
    out.bookRef = FRef<FLogBook>(out.book);
    // Attached after construction, so lines logged by the session's constructor are not in the
    // book.
    out.session->attachLogBook(out.bookRef);
    return out;
}

// The header text and content of one sent frame; false when it is no frame.
inline bool decodeFrame(const std::string& bytes, std::string& header, std::string& content, int* encoding = nullptr)
{
    TFBinary<unsigned char> buffer(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<long>(bytes.size()));
    FComMessage message(FComMessage::EncodingPlain);
    // On failure the caller's header, content and encoding keep their old values.
    if (!message.deserializeBin(buffer)) {
        return false;
    }
    const TFBinary<unsigned char> h = message.Header();
    header.assign(reinterpret_cast<const char*>(h.Data()), static_cast<size_t>(h.Size()));
    const long contentLength = message.ContentLength();
    const unsigned char* data = static_cast<const unsigned char*>(static_cast<const void*>(message));
    // The length is passed explicitly, so zero bytes inside the content survive; a negative length
    // gives empty content.
    content.assign(reinterpret_cast<const char*>(data), contentLength > 0 ? static_cast<size_t>(contentLength) : 0);
    if (encoding != nullptr) {
        *encoding = message.Encoding();
    }
    return true;
}

inline std::vector<std::string> sentHeaders(const FComScriptedPackager& packager)
{
    std::vector<std::string> out;
    // Frames that do not decode are skipped, so positions in the result need not match those in
    // sentFrames().
    for (const auto& frame : packager.sentFrames()) {
        std::string header, content;
        if (decodeFrame(frame.bytes, header, content)) {
            out.push_back(header);
        }
    }
    return out;
}

// A frame of encoding 1 (or the given one) around a header and content.
inline std::string makeFrame(const std::string& header, const std::string& content = std::string(),
                             FComMessage::EncodingType encoding = FComMessage::EncodingPlain)
{
    FComMessage message(encoding);
    // The header goes in without a length and so ends at its first zero byte, while the content
    // below is passed with its size and may be binary.
    message.Header(header.c_str());
    if (!content.empty()) {
        message.Content(content.data(), static_cast<long>(content.size()));
    }
    FRef<TFBinary<unsigned char>> frame = message.serialize();
    return std::string(reinterpret_cast<const char*>(frame->Data()), static_cast<size_t>(frame->Size()));
}

// The text of the first <name> element of a record's XML; empty when there is none.
inline std::string xmlMember(const std::string& xml, const std::string& name)
{
    // Matches the bare tag only; an element written with attributes is not found.
    const std::string open = "<" + name + ">";
    const size_t start = xml.find(open);
    if (start == std::string::npos) {
        return std::string();
    }
    const size_t from = start + open.size();
    // For "<a>12</a>" and "a", from is 3 and the closing tag is at 5, giving the two characters
    // "12". Without a closing tag the count becomes huge and substr returns everything up to the
    // end.
    return xml.substr(from, xml.find("</" + name + ">", from) - from);
}

}  // namespace FSpace::Testing
