// The GNOME proxy settings as the proxy reader takes them from GSettings:
// any installed schemas, any mode, host, user and URL text, any port
// number and switches. Besides staying within the input: no key is read
// from a schema that is not installed, a proxy is used only with a host and
// a port within 1..65535 or 0, and only the mode's own fields are filled.
// Layout: schema byte (bit 0 main, 1 http, 2 https), then each value read,
// in the order asked: a text is a length byte and bytes (its first byte
// below 3 picks "auto", "manual" or "none"), a number 4 bytes, a switch a byte.

#include <cstddef>
#include <cstdint>
#include <string>

#include "SystemProxySettings.h"
#include "input_reader.h"

using FSpace::Testing::Reader;
using Tal::SystemProxySettings;

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

class FuzzKeys : public SystemProxySettings::GnomeKeys {
public:
    explicit FuzzKeys(Reader& in) : m_in(in), m_schemas(in.byte()) {}

    bool hasSchema(const std::string& schema) override { return m_schemas & bit(schema); }
    std::string text(const std::string& schema, const char*) override
    {
        installed(schema);
        const uint8_t length = m_in.byte();
        if (length < 3) {
            static const char* const modes[] = {"auto", "manual", "none"};
            return modes[length];
        }
        std::string out;
        for (uint8_t i = 3; i < length && m_in.left() > 0; ++i) {
            out.push_back(static_cast<char>(m_in.byte()));
        }
        return out;
    }
    int integer(const std::string& schema, const char*) override
    {
        installed(schema);
        return m_in.number();
    }
    bool boolean(const std::string& schema, const char*) override
    {
        installed(schema);
        return m_in.byte() & 1;
    }

private:
    static unsigned bit(const std::string& schema) { return schema.empty() ? 1 : schema == "http" ? 2 : 4; }
    void installed(const std::string& schema) const { check(m_schemas & bit(schema)); }

    Reader& m_in;
    unsigned m_schemas;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    FuzzKeys keys(in);
    SystemProxySettings out;
    out.useHttp = out.useHttps = true;  // whatever was there before goes
    out.credentials.push_back({"stale", 1, "u", "p"});
    SystemProxySettings::readGnomeKeys(keys, out);
    check(out.credentials.empty());
    check(out.useHttp == !out.httpHost.empty() && out.useHttps == !out.httpsHost.empty());
    check(out.useHttp || (out.httpPort == 0 && out.httpUser.empty()));
    check(out.useHttps || (out.httpsPort == 0 && out.httpsUser.empty()));
    check(out.autoConfigUrl.empty() || (!out.useHttp && !out.useHttps));
    return 0;
}
