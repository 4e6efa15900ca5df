// The XML reader and writer against pugixml on the documents the system
// moves: session messages of 1 to 10 KB and the 611-value module
// configuration. Prints, after the runs, our time over pugixml's.

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "FEncXml.h"
#include "bench_ratio.h"

using namespace FSpace;

namespace {

// A message record: scalar members, escaped text and an array of records,
// grown with participants until it reaches the wanted size.
std::string message(size_t target)
{
    std::string xml =
        "<SessionMessage><iSession>123456</iSession><iSessionKey>987654321</iSessionKey><iClientId>2</iClientId>"
        "<sTopic>Quarterly review &amp; planning &lt;draft&gt;</sTopic><tStart>2024-05-01T10:00:00</tStart>"
        "<gSession>{6f1c2b1e-8a7d-4c3b-9e2f-0a1b2c3d4e5f}</gSession><bRecording>false</bRecording>"
        "<Participants>";
    // The 40 leaves room for the 32 characters of the two closing tags. For a target of 1024 the
    // loop adds participants while the text is shorter than 984, so the result has at least 984 +
    // 32 = 1016 characters and may pass the target by most of one participant.
    for (int i = 0; xml.size() + 40 < target; ++i) {
        // Values vary with i but are the same in each run: bPresenter is true for 0, 5, 10 and so
        // on, and iFlags wraps below 4096, so that i = 111 gives 4107 % 4096 = 11.
        xml += "<Participant><iId>" + std::to_string(1000 + i) + "</iId><sName>User " + std::to_string(i) +
               " &quot;Guest&quot;</sName><sHost>host-" + std::to_string(i) +
               ".example.net</sHost><bPresenter>" + (i % 5 == 0 ? "true" : "false") +
               "</bPresenter><dScale>0.75</dScale><iFlags>" + std::to_string(i * 37 % 4096) + "</iFlags></Participant>";
    }
    xml += "</Participants></SessionMessage>";
    return xml;
}

// The module configuration: one root and 611 member elements of mixed types.
std::string configuration()
{
    std::string xml = "<ModuleConfig>";
    for (int i = 0; i < 611; ++i) {
        const std::string name = "mSetting" + std::to_string(i);
        std::string value;
        // The four kinds of value take turns. As 611 = 4 * 152 + 3, the first three occur 153
        // times each and the last 152 times.
        switch (i % 4) {
        case 0:
            value = std::to_string(i * 1009);
            break;
        case 1:
            // Here i is 1, 5, 9 and so on; i = 1 gives true, and i = 9, a multiple of 3, gives
            // false.
            value = i % 3 ? "true" : "false";
            break;
        case 2:
            // The ampersand is written already escaped because the value goes into the markup
            // unchanged.
            value = "https://relay" + std::to_string(i) + ".example.net/path?a=1&amp;b=2";
            break;
        default:
            value = "0.125";
            break;
        }
        xml += "<" + name + ">" + value + "</" + name + ">";
    }
    xml += "</ModuleConfig>";
    return xml;
}

struct Document {
    std::string name;
    std::string narrow;
    std::wstring wide;
};

std::vector<Document> documents()
{
    std::vector<Document> docs;
    auto addDoc = [&](const std::string& name, const std::string& xml) {
        // Widening one char at a time is right only while the documents are plain ASCII. A
        // multi-byte UTF-8 character would become several wrong wide characters.
        docs.push_back({name, xml, std::wstring(xml.begin(), xml.end())});
    };
    addDoc("message_1k", message(1024));
    addDoc("message_4k", message(4096));
    addDoc("message_10k", message(10240));
    addDoc("config_611", configuration());
    return docs;
}

// A decoded element tree, the input of both writers.
template <typename T>
struct Element {
    std::basic_string<T> name;
    std::basic_string<T> text;
    // With the text in one string and the children apart, the position of text between child
    // elements is lost. The generated documents hold either text or children in an element, so
    // their trees serialize to the same content.
    std::vector<Element> children;
};

// Copies names and text out of the pugixml node recursively, so the result does not depend on the
// parsed document's lifetime. Attributes, comments and CDATA sections are not carried over; the
// generated documents have none.
template <typename T>
Element<T> fromPugi(const pugi::xml_node& node)
{
    Element<T> element;
    const std::string name = node.name();
    element.name.assign(name.begin(), name.end());
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() == pugi::node_pcdata) {
            const std::string text = child.value();
            element.text.append(text.begin(), text.end());
        } else if (child.type() == pugi::node_element) {
            element.children.push_back(fromPugi<T>(child));
        }
    }
    return element;
}

template <typename T>
void writeOurs(const Element<T>& element, FMStr<T>& out)
{
    FEncXml<T>::addOpenTag(out, element.name.c_str(), nullptr);
    // The tree holds decoded text, so it has to be escaped again here: "&" must go out as "&amp;".
    FEncXml<T>::addEncoded(out, element.text.c_str(), static_cast<long>(element.text.size()));
    for (const auto& child : element.children) {
        writeOurs(child, out);
    }
    FEncXml<T>::addCloseTag(out, element.name.c_str());
}

// What a reader does after the parse: every name compared, every text and
// attribute decoded.
template <typename T>
size_t readOurs(const FEncXmlNode<T>& node, FMStr<T>& scratch)
{
    // The sum covers tag lengths only, as decoded text goes to scratch. It gives the caller a
    // result to pass to DoNotOptimize, so that the walk is not dropped; it is not comparable with
    // readPugi's sum, which adds text lengths too.
    size_t total = static_cast<size_t>(node.m_tag.m_length);
    if (node.m_texts) {
        for (const auto& piece : *node.m_texts) {
            FEncXml<T>::addDecoded(scratch, piece.m_begin, piece.m_length);
        }
    }
    for (const auto& attribute : node.m_attributes) {
        FEncXml<T>::addDecoded(scratch, attribute.value.m_begin, attribute.value.m_length);
    }
    for (const auto& child : node.m_children) {
        total += readOurs(child, scratch);
    }
    return total;
}

// The default parse has already decoded the values, so reading means scanning each string to its
// terminator. For <a><bc>x</bc></a> the result is 1 + 2 + 1 = 4.
size_t readPugi(const pugi::xml_node& node)
{
    size_t total = std::char_traits<char>::length(node.name());
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() == pugi::node_pcdata) {
            total += std::char_traits<char>::length(child.value());
        } else if (child.type() == pugi::node_element) {
            total += readPugi(child);
        }
    }
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        total += std::char_traits<char>::length(attribute.value());
    }
    return total;
}

struct StringWriter : pugi::xml_writer {
    std::string out;
    // pugixml hands over its output in pieces, so each call appends and none may replace what is
    // there.
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

void registerAll(const std::vector<Document>& docs)
{
    for (const Document& doc : docs) {
        // The registered closures keep this pointer and run after this function has returned. The
        // caller's vector must therefore outlive the runs and must not be resized or reassigned
        // meanwhile.
        const Document* d = &doc;
        auto reg = [&](const std::string& name, auto fn) {
            // d and fn are captured by value because reg and the loop's locals are gone when the
            // benchmark runs.
            benchmark::RegisterBenchmark(name.c_str(), [d, fn](benchmark::State& state) {
                for (auto _ : state) {
                    fn(*d);
                }
                // Wide runs count the narrow size too, so bytes per second compare across
                // character types for the same document.
                state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d->narrow.size()));
            })->Unit(benchmark::kMicrosecond);
        };

        // Parse: ours keeps values raw and decodes on demand; pugixml's
        // minimal mode does the same, its default mode decodes while parsing.
        reg("parse/ours_narrow/" + doc.name, [](const Document& x) {
            // A new document for each iteration puts its construction and destruction into the
            // measured time, as in the pugixml variants.
            FEncXmlDocument<char> xml;
            long end = 0;
            benchmark::DoNotOptimize(xml.loadXml(x.narrow.data(), static_cast<long>(x.narrow.size()), end));
        });
        reg("parse/ours_wide/" + doc.name, [](const Document& x) {
            FEncXmlDocument<wchar_t> xml;
            benchmark::DoNotOptimize(xml.loadXml(x.wide.c_str()));
        });
        reg("parse/pugixml/" + doc.name, [](const Document& x) {
            pugi::xml_document xml;
            benchmark::DoNotOptimize(xml.load_buffer(x.narrow.data(), x.narrow.size()));
        });
        reg("parse/pugixml_minimal/" + doc.name, [](const Document& x) {
            pugi::xml_document xml;
            benchmark::DoNotOptimize(xml.load_buffer(x.narrow.data(), x.narrow.size(), pugi::parse_minimal));
        });

        // Parse and read every value, as a record reader does.
        reg("parse_read/ours_narrow/" + doc.name, [](const Document& x) {
            FEncXmlDocument<char> xml;
            long end = 0;
            xml.loadXml(x.narrow.data(), static_cast<long>(x.narrow.size()), end);
            // The buffer is new in each iteration, so its growth is part of the time.
            FMStr<char> scratch;
            benchmark::DoNotOptimize(readOurs(*xml.m_root, scratch));
        });
        reg("parse_read/pugixml/" + doc.name, [](const Document& x) {
            pugi::xml_document xml;
            xml.load_buffer(x.narrow.data(), x.narrow.size());
            benchmark::DoNotOptimize(readPugi(xml.document_element()));
        });

        // Serialize a decoded tree of the same content.
        pugi::xml_document parsed;
        parsed.load_buffer(doc.narrow.data(), doc.narrow.size());
        // The trees are built once, outside the timing. They are shared because the closures are
        // copied and outlive this loop pass; a pugi::xml_document, used the same way below, cannot
        // be copied at all.
        const auto narrowTree = std::make_shared<Element<char>>(fromPugi<char>(parsed.document_element()));
        const auto wideTree = std::make_shared<Element<wchar_t>>(fromPugi<wchar_t>(parsed.document_element()));
        reg("serialize/ours_narrow/" + doc.name, [narrowTree](const Document&) {
            FMStr<char> out;
            writeOurs(*narrowTree, out);
            benchmark::DoNotOptimize(out.buffer());
        });
        reg("serialize/ours_wide/" + doc.name, [wideTree](const Document&) {
            FMStr<wchar_t> out;
            writeOurs(*wideTree, out);
            benchmark::DoNotOptimize(out.buffer());
        });
        const auto pugiDoc = std::make_shared<pugi::xml_document>();
        pugiDoc->load_buffer(doc.narrow.data(), doc.narrow.size());
        reg("serialize/pugixml/" + doc.name, [pugiDoc](const Document&) {
            StringWriter writer;
            // Raw format adds no indentation or line breaks, which matches what writeOurs
            // produces.
            pugiDoc->document_element().print(writer, "", pugi::format_raw);
            benchmark::DoNotOptimize(writer.out.data());
        });
    }
}

void printRatios(const FBench::RatioReporter& times, const std::vector<Document>& docs)
{
    struct Pair {
        const char* op;
        const char* ours;
        const char* theirs;
    };
    // The strings must match the registered names piece by piece: "parse", "ours_narrow" and
    // document "message_1k" look up "parse/ours_narrow/message_1k".
    const Pair pairs[] = {
        {"parse", "ours_narrow", "pugixml"},
        {"parse", "ours_narrow", "pugixml_minimal"},
        {"parse", "ours_wide", "pugixml"},
        {"parse_read", "ours_narrow", "pugixml"},
        {"serialize", "ours_narrow", "pugixml"},
        {"serialize", "ours_wide", "pugixml"},
    };
    std::printf("\nTime ratio, ours / pugixml (below 1: ours is faster)\n");
    for (const Document& doc : docs) {
        for (const Pair& p : pairs) {
            const std::string base = std::string(p.op) + "/";
            // A pair without a ratio is left out of the table.
            if (const auto r = times.ratio(base + p.ours + "/" + doc.name, base + p.theirs + "/" + doc.name)) {
                std::printf("  %-12s %-10s %-12s / %-16s %6.2f\n", doc.name.c_str(), p.op, p.ours, p.theirs, *r);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<Document> docs;
    auto setup = [&docs] {
        // The vector must be complete before registerAll takes pointers to its elements. It lives
        // in main, so they stay valid until runBenchmarks returns.
        docs = documents();
        for (const Document& doc : docs) {
            std::printf("%s: %zu bytes\n", doc.name.c_str(), doc.narrow.size());
        }
        registerAll(docs);
    };
    return FBench::runBenchmarks(
        argc, argv, [&docs](const FBench::RatioReporter& times) { printRatios(times, docs); }, setup);
}
