#include "FXmlConfigFile.h"

#include <algorithm>
#include <vector>

#include "FSysFile.h"

namespace FSpace {

namespace {

[[noreturn]] void readFailed(FIOGCharFile& file)
{
    file.close();
    throw FException("Reading settings.xml failed");
}

}  // namespace

int FXmlConfigFile::loadFromFile(const wchar_t* path)
{
    FIOGCharFile file;
    const int opened = file.open(path, FIOGCharFile::ModeRead);
    if (opened != 0) {
        return opened;
    }

    // A file that cannot be sized (a pipe, say) is not read at all.
    const long long start = file.Position();
    if (start < 0 || file.moveEnd() != 0) {
        readFailed(file);
    }
    const long long size = file.Position();
    if (size < 0 || file.moveTo(start) != 0) {
        readFailed(file);
    }

    // The buffer grows with the bytes that actually arrive: some files
    // report a size they do not hold (a folder reports the largest offset).
    constexpr long long Chunk = 64 * 1024;
    std::vector<char> bytes;
    long long got = 0;
    while (got < size) {
        const long want = static_cast<long>(std::min(size - got, Chunk));
        bytes.resize(static_cast<size_t>(got + want));
        long count = 0;
        if (file.read(bytes.data() + got, want, count) != 0) {
            readFailed(file);
        }
        if (count <= 0) {
            break;
        }
        got += count;
    }
    bytes.resize(static_cast<size_t>(got));
    file.close();

    // One character per byte, zero-extended; the text ends at the first NUL.
    std::vector<wchar_t> text;
    text.reserve(bytes.size() + 1);
    for (const char byte : bytes) {
        if (byte == 0) {
            break;
        }
        text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(byte)));
    }
    text.push_back(0);

    FEncXmlDocument<wchar_t> document;
    if (!document.loadXml(text.data())) {
        return ParseFailed;
    }
    m_root = document.m_root;
    m_document = document;
    return 0;
}

bool FXmlConfigFile::getString(const wchar_t* key, FGStr<wchar_t>& value) const
{
    if (m_root.isNull()) {
        return false;
    }
    // The first child with the tag wins; the others are not looked at.
    for (const FEncXmlNode<wchar_t>& child : m_root->m_children) {
        if (!(child.m_tag == key)) {
            continue;
        }
        FMStr<wchar_t> decoded;
        if (child.m_texts) {
            for (const FEncXmlFragment<wchar_t>& piece : *child.m_texts) {
                FEncXml<wchar_t>::addDecoded(decoded, piece.m_begin, piece.m_length);
            }
        }
        value = FStrToken<wchar_t>(decoded);
        return true;
    }
    return false;
}

bool FXmlConfigFile::getBool(const wchar_t* key, bool defaultValue) const
{
    FGStr<wchar_t> value;
    if (!getString(key, value) || value.isEmpty()) {
        return defaultValue;
    }
    if (value == L"1") {
        return true;
    }
    for (wchar_t* p = value.str(); *p != 0; ++p) {
        if (*p >= L'A' && *p <= L'Z') {
            *p = static_cast<wchar_t>(*p - L'A' + L'a');
        }
    }
    return value == L"true" || value == L"on";
}

}  // namespace FSpace
