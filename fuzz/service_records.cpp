// What the session server sends the service is read into the service's own
// records. Any text must read without a crash, what was read must be
// writable, and our written form must read back and settle: writing what
// was read from our own output gives that output again.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FEncStruct.h"
#include "FEncXml.h"
#include "KmoServiceStructs.h"
#include "service_fuzz.h"

using namespace FSpace;
using ServiceFuzz::check;

namespace {

namespace SS = FSpace::ServiceStructs;

const FRecordLayout* const Layouts[] = {
    &FRecordLayoutOf<SS::RegisterServiceReply>(),         &FRecordLayoutOf<SS::UpdateServiceRegistrationReply>(),
    &FRecordLayoutOf<SS::UnregisterServiceReply>(),       &FRecordLayoutOf<SS::UpdateServiceStateReply>(),
    &FRecordLayoutOf<SS::ServiceConnectNotification>(),   &FRecordLayoutOf<SS::ServiceWOLNotification>(),
    &FRecordLayoutOf<SS::ServiceAutoUpdateNotification>(), &FRecordLayoutOf<SS::ServiceAdminService>(),
    &FRecordLayoutOf<SS::RegisterService>(),              &FRecordLayoutOf<SS::ServiceAdminServiceInfo>(),
    &FRecordLayoutOf<SS::UpdateServiceRegistration>(),    &FRecordLayoutOf<SS::UnregisterService>(),
    &FRecordLayoutOf<SS::UpdateServiceState>(),
};
constexpr size_t LayoutCount = sizeof(Layouts) / sizeof(Layouts[0]);

struct Held {
    explicit Held(const FRecordLayout& layout) : record(layout.create()) {}
    ~Held() { TFStructuralBase<char>::Release(record); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    TFStructuralBase<char>* record;
};

std::string written(const TFStructuralBase<char>& record)
{
    FMStr<char> text;
    FEncXmlTools<char>::serializeStructure(record, text, true);
    return std::string(text.c_str() != nullptr ? text.c_str() : "");
}

// The record the root element names, as the dispatch picks it; otherwise
// the first byte picks one.
const FRecordLayout& chosen(const std::string& text, const uint8_t* data, size_t size)
{
    FEncXmlDocument<char> document;
    if (document.loadXml(text.c_str()) && document.m_root) {
        const FMStr<char> tag = document.m_root->TagName();
        for (const FRecordLayout* layout : Layouts) {
            if (tag.c_str() != nullptr && std::strcmp(layout->className, tag.c_str()) == 0) {
                return *layout;
            }
        }
    }
    return *Layouts[size > 0 ? data[0] % LayoutCount : 0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const FRecordLayout& layout = chosen(text, data, size);

    Held received(layout);
    FEncXmlTools<char>::deserializeStructure(*received.record, text.c_str());
    const std::string first = written(*received.record);

    Held again(layout);
    check(FEncXmlTools<char>::deserializeStructure(*again.record, first.c_str()));
    const std::string second = written(*again.record);

    Held settled(layout);
    check(FEncXmlTools<char>::deserializeStructure(*settled.record, second.c_str()));
    check(written(*settled.record) == second);
    return 0;
}
