#pragma once

// Mail attachments: the abstract base, and the calendar file of a planned
// meeting ("conference.ics" in the temporary folder).
//
// Threads: an object is used by one thread at a time.

#include "FTypeGuid.h"
#include "FTypeString.h"
#include "FTypeTime.h"

namespace FSpace {

class FComMailAttachment {
public:
    virtual ~FComMailAttachment() = default;
    // Produces the attachment.
    virtual bool Create() = 0;
    // Does nothing here; true.
    virtual bool Destroy() { return true; }
    // The attachment's file path.
    virtual bool onGetFileName(FGStr<wchar_t>& name) = 0;
};

class FComICSFile : public FComMailAttachment {
public:
    static constexpr const wchar_t* FileName = L"conference.ics";

    // Builds the whole calendar text; null texts count as empty. The event's
    // UID is a GUID made here, the same for every Create of this object.
    FComICSFile(const wchar_t* summary, const wchar_t* description, FTime start, FTime end);
    ~FComICSFile() override;

    // The same as SaveToTemp.
    bool Create() override;
    // Writes the text, narrowed to 8 bits and cut at its first zero byte, to
    // the temporary folder followed directly by "conference.ics" (the working
    // folder when the temporary path is empty). The bytes go to a new file
    // of mode 0600 in that folder, renamed over the target, so a link or a
    // foreign file at the fixed name is replaced, never followed or cut. False,
    // with no partial file left, when the file cannot be made, written or
    // renamed; the name is composed all the same.
    bool SaveToTemp();
    // Does nothing: the file stays. False.
    bool Destroy() override;
    // False, name untouched, before any Create composed a name; otherwise the
    // path, true when it is not empty.
    bool onGetFileName(FGStr<wchar_t>& name) override;

    const FGStr<wchar_t>& Text() const { return m_strText; }

private:
    FGStr<wchar_t> m_strText;
    FGStr<wchar_t> m_strFileName;
    bool m_bNamed = false;
};

// Empties text and appends the time as "YYYYMMDDTHHMMSSZ"; true.
bool getTimestamp(FTime time, FGStr<wchar_t>& text);

}  // namespace FSpace
