#pragma once

// How the session's senders put one record on the wire: written as XML with
// empty members left out and sent as a header-only message.

#include "FComSession.h"
#include "FEncStruct.h"

namespace FSpace {

// True only when the record could be written and the packager took it.
template <class Record>
bool sendRecord(FComSession& session, const Record& record)
{
    FMStr<wchar_t> text;
    if (!FEncXmlTools<wchar_t>::serializeStructure(record, text, true)) {
        return false;
    }
    return session.sendMessage(text) > 0;
}

}  // namespace FSpace
