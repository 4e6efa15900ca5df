// Loading the module configuration: a full "moduleconfig.xml" (every member
// off its default, ten telephone entries) through FOCSettings::fromData,
// against pugixml parsing the same bytes and filling a plain struct of the
// same members through a name table. Prints our time over pugixml's.

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "CNSLog.h"
#include "FOCSettings.h"
#include "bench_ratio.h"

using namespace FSpace;

namespace {

// Times two loaders on one in-memory copy of the configuration. A Python script writes the XML
// into a temporary folder, and the text member table becomes a map from element names to slots
// plus a struct of default values. The setup step in main fills both statics before it registers
// the two benchmarks that read them, and a run is skipped with an error unless ten telephone
// entries arrive. The ratio is looked up by the registered names, so these must stay the same in
// both places.
const char* const kTable = KMO_SOURCE_DIR "/engine/customization/tests/customization_table.txt";

// A file that can't be opened gives an empty string, with no other sign of failure to the caller.
std::string readAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The full file, written by the tests' independent writer.
std::string fullFile()
{
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/kmo-bench-config-XXXXXX";
    if (!::mkdtemp(folder)) {
        return {};
    }
    const std::string xml = std::string(folder) + "/full.xml";
    const std::string expected = std::string(folder) + "/full.txt";
    const std::string command = std::string("python3 " KMO_SOURCE_DIR
                                            "/engine/customization/tests/write_full_config.py ") +
                                kTable + " " + xml + " " + expected;
    std::string text;
    if (std::system(command.c_str()) == 0) {
        text = readAll(xml);
    }
    // The files go before the folder because rmdir removes only an empty one. This also runs after
    // a failed command, when the text stays empty.
    std::remove(xml.c_str());
    std::remove(expected.c_str());
    ::rmdir(folder);
    return text;
}

// pugixml's side: the same members in plain C++ types.
struct PlainTelco {
    std::wstring langCode, number, costs;
    bool isDefault = false;
    std::wstring country, language;
};

struct PlainCustomization {
    std::vector<char> flags;
    std::vector<int> ints;
    unsigned short port = 0;
    std::vector<std::wstring> texts;
    std::vector<PlainTelco> telco;
};

enum Kind { Flag, Int, UShort, Text, Telco };

struct Slot {
    Kind kind;
    size_t index;
};

struct NameTable {
    std::unordered_map<std::string, Slot> slots;
    PlainCustomization defaults;
    // Counts the member rows of the table and gives fill() the size of its list of members already
    // seen.
    size_t count = 0;
};

// The name table and the defaults, from the member table of the tests.
NameTable nameTable()
{
    NameTable table;
    std::istringstream lines(readAll(kTable));
    std::string record;
    for (std::string line; std::getline(lines, line);) {
        // A row reads name, type, initial value. A "record" row instead names the record that the
        // rows after it belong to, so the current record is kept across lines and just the rows of
        // Customization become members.
        std::istringstream words(line);
        std::string name, type, initial;
        words >> name;
        if (name.empty() || name[0] == '#' || name == "block") {
            continue;
        }
        if (name == "record") {
            words >> record;
            continue;
        }
        if (record != "Customization") {
            continue;
        }
        words >> type >> initial;
        PlainCustomization& d = table.defaults;
        if (type == "2") {
            // The index is the size before the push, so the third flag gets index 2. Slot and
            // default must be added together, or fill() would write to the wrong element.
            table.slots[name] = {Flag, d.flags.size()};
            d.flags.push_back(initial == "true");
        } else if (type == "128") {
            table.slots[name] = {Int, d.ints.size()};
            // std::stoi throws when the initial value isn't a number, and nothing here catches it,
            // so a malformed row ends the program.
            d.ints.push_back(std::stoi(initial));
        } else if (type == "16") {
            table.slots[name] = {UShort, 0};
            d.port = static_cast<unsigned short>(std::stoi(initial));
        } else if (type == "2097152") {
            table.slots[name] = {Text, d.texts.size()};
            d.texts.emplace_back();
        } else {
            table.slots[name] = {Telco, 0};
        }
        ++table.count;
    }
    return table;
}

// Bytes widened one by one, as our reader holds them.
std::wstring wide(const char* text)
{
    std::wstring out;
    for (; *text; ++text) {
        // Going through unsigned char keeps bytes above 127 positive. UTF-8 isn't decoded: the two
        // bytes C3 A9 become two wide characters, 0xC3 and 0xA9.
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*text)));
    }
    return out;
}

// Expects c to be a copy of the table's defaults: its vectors already have their full length, and
// members absent from the XML keep their default. Unknown elements are skipped. On a false return
// c is left partly filled.
bool fill(const pugi::xml_node& root, const NameTable& table, PlainCustomization& c)
{
    std::vector<char> seen(table.count, 0);
    size_t seenIndex = 0;
    for (const pugi::xml_node& child : root.children()) {
        const auto found = table.slots.find(child.name());
        if (found == table.slots.end()) {
            continue;
        }
        const Slot slot = found->second;
        // One flat index per member, to refuse a member given twice.
        switch (slot.kind) {
        // Flags come first, then ints, then texts, with the port and the telephone list in the
        // last two places. With 3 flags, 2 ints and 4 texts the count is 11: int 1 maps to 4, text
        // 0 to 5, the port to 9 and the list to 10. This relies on the table having exactly one
        // UShort and one Telco row.
        case Flag: seenIndex = slot.index; break;
        case Int: seenIndex = c.flags.size() + slot.index; break;
        case Text: seenIndex = c.flags.size() + c.ints.size() + slot.index; break;
        case UShort: seenIndex = table.count - 2; break;
        case Telco: seenIndex = table.count - 1; break;
        }
        if (seen[seenIndex]++) {
            return false;
        }
        const pugi::xml_text text = child.text();
        switch (slot.kind) {
        case Flag: c.flags[slot.index] = text.as_bool(); break;
        case Int: c.ints[slot.index] = text.as_int(); break;
        case UShort: c.port = static_cast<unsigned short>(text.as_uint()); break;
        case Text: c.texts[slot.index] = wide(text.get()); break;
        case Telco:
            for (const pugi::xml_node& entry : child.children("TelCoEntry")) {
                // A missing child is no error in pugixml: its text reads as an empty string and
                // as_bool gives false.
                PlainTelco t;
                t.langCode = wide(entry.child("LangCode").text().get());
                t.number = wide(entry.child("Number").text().get());
                t.costs = wide(entry.child("Costs").text().get());
                t.isDefault = entry.child("IsDefault").text().as_bool();
                t.country = wide(entry.child("Country").text().get());
                t.language = wide(entry.child("Language").text().get());
                c.telco.push_back(std::move(t));
            }
            break;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    CNSInitLog(0, -1, "bench", nullptr);
    // Static storage lets the benchmark lambdas, which capture nothing, use these after the setup
    // lambda has returned.
    static std::string bytes;
    static NameTable table;
    auto setup = [] {
        bytes = fullFile();
        table = nameTable();
        std::printf("moduleconfig.xml: %zu bytes, %zu members\n", bytes.size(), table.count);
        benchmark::RegisterBenchmark("load/ours", [](benchmark::State& state) {
            for (auto _ : state) {
                FRef<FOCSettings> settings = FOCSettings::fromData(bytes.data(), bytes.size());
                if (settings.isNull() || settings->getSettingsClass().telcoEntries.ArrayItemCount() != 10) {
                    state.SkipWithError("the full file did not load");
                    break;
                }
                benchmark::DoNotOptimize(settings);
            }
        });
        benchmark::RegisterBenchmark("load/pugixml", [](benchmark::State& state) {
            for (auto _ : state) {
                pugi::xml_document xml;
                // The copy of the defaults is made inside the timed loop, so pugixml's side also
                // pays for building its members in each round.
                PlainCustomization plain = table.defaults;
                // load_buffer parses a private copy and leaves the bytes untouched, so the next
                // iteration can load them again.
                if (!xml.load_buffer(bytes.data(), bytes.size()) || !fill(xml.document_element(), table, plain) ||
                    plain.telco.size() != 10) {
                    state.SkipWithError("pugixml did not load the full file");
                    break;
                }
                benchmark::DoNotOptimize(plain);
            }
        });
    };
    return FBench::runBenchmarks(
        argc, argv,
        [](const FBench::RatioReporter& times) {
            std::printf("\nTime ratio, ours / pugixml (above 1: ours is slower)\n");
            if (const auto r = times.ratio("load/ours", "load/pugixml")) {
                std::printf("  load full moduleconfig.xml  %6.2f\n", *r);
            }
        },
        setup);
}
