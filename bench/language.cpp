// The language file: loading a file of 18 languages with 1,250 texts each for
// a German user, against pugixml parsing the same bytes into hash maps with
// the same choice of sections; and text lookups against a plain
// std::unordered_map::find over the same texts. Expat with no handlers at all
// is the floor of any load through it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include <expat.h>
#include <pugixml.hpp>

#include "CNSLog.h"
#include "FFLocalizedText.h"
#include "LanguageFileFixture.h"
#include "bench_ratio.h"

using namespace FSpace;

namespace {

constexpr int kKeys = 1250;
constexpr int kLookups = 1000000;

const std::string& languageFile()
{
    static const std::string file = kmo_testing::makeLanguageFile(kKeys);
    return file;
}

void BM_Load_Ours(benchmark::State& state)
{
    const std::string& file = languageFile();
    for (auto _ : state) {
        const std::unique_ptr<FFLocalizedText> text = FFLocalizedText::fromData(file.data(), file.size());
        benchmark::DoNotOptimize(text->theTextMap().size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

// The same work with pugixml: every pair of the German and the English
// section, and the key for all languages from the others.
void BM_Load_Pugixml(benchmark::State& state)
{
    const std::string& file = languageFile();
    for (auto _ : state) {
        pugi::xml_document document;
        document.load_buffer(file.data(), file.size(), pugi::parse_default, pugi::encoding_utf8);
        std::unordered_map<std::string, std::unordered_map<std::string, std::string>> sections;
        std::unordered_map<std::string, std::string>* current = nullptr;
        bool full = false;
        for (pugi::xml_node node : document.document_element().children()) {
            const std::string name = node.name();
            if (name == "Language") {
                const std::string id = node.attribute("langKey").value();
                current = &sections[id];
                current->reserve(kKeys);
                full = id.empty() || id == "7";
            } else if (name == "KeyPair" && current != nullptr) {
                const char* key = node.attribute("key").value();
                if (full || std::string(key) == "BAR_TAB_TELCO_INFO") {
                    (*current)[key] = node.attribute("value").value();
                }
            }
        }
        benchmark::DoNotOptimize(sections.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

// Expat's own pass over the bytes: no handler, nothing kept.
void BM_Load_ExpatAlone(benchmark::State& state)
{
    const std::string& file = languageFile();
    for (auto _ : state) {
        XML_Parser parser = XML_ParserCreate(nullptr);
        const XML_Status status = XML_Parse(parser, file.data(), static_cast<int>(file.size()), XML_TRUE);
        XML_ParserFree(parser);
        if (status != XML_STATUS_OK) {
            state.SkipWithError("expat refused the file");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

std::vector<std::string> lookupKeys()
{
    std::vector<std::string> keys;
    for (int n = 0; n < kKeys; ++n) {
        keys.push_back(kmo_testing::languageFileKey(static_cast<int>((static_cast<unsigned>(n) * 2654435761u) % kKeys)));
    }
    return keys;
}

void BM_Lookup_Ours(benchmark::State& state)
{
    const std::string& file = languageFile();
    const std::unique_ptr<FFLocalizedText> text = FFLocalizedText::fromData(file.data(), file.size());
    const auto keys = lookupKeys();
    for (auto _ : state) {
        size_t total = 0;
        for (int i = 0; i < kLookups; ++i) {
            total += text->stringForKey(keys[static_cast<size_t>(i) % keys.size()]).size();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kLookups);
}

void BM_Lookup_UnorderedMap(benchmark::State& state)
{
    const std::string& file = languageFile();
    const std::unique_ptr<FFLocalizedText> text = FFLocalizedText::fromData(file.data(), file.size());
    const std::unordered_map<std::string, std::string> map(text->theTextMap().begin(), text->theTextMap().end());
    const auto keys = lookupKeys();
    for (auto _ : state) {
        size_t total = 0;
        for (int i = 0; i < kLookups; ++i) {
            const auto found = map.find(keys[static_cast<size_t>(i) % keys.size()]);
            total += found != map.end() ? found->second.size() : 0;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kLookups);
}

// A warm-up for each load: the first timed in a process was at times twice
// as slow as the same run later, which the ratio took for ours.
BENCHMARK(BM_Load_Ours)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5);
BENCHMARK(BM_Load_Pugixml)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5);
BENCHMARK(BM_Load_ExpatAlone)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5);
BENCHMARK(BM_Lookup_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup_UnorderedMap)->Unit(benchmark::kMillisecond);

void printRatios(const FBench::RatioReporter& times)
{
    std::printf("\nSpeed relative to the public peer (their time / our time; 1 is as fast)\n");
    if (const auto r = times.ratio("BM_Load_Pugixml", "BM_Load_Ours")) {
        std::printf("  load 18 languages, de-AT   vs pugixml            %6.2f  (target >= 0.5)\n", *r);
    }
    if (const auto r = times.ratio("BM_Load_Pugixml", "BM_Load_ExpatAlone")) {
        std::printf("  expat alone, no handlers   vs pugixml            %6.2f  (the most a load through expat reaches)\n", *r);
    }
    if (const auto r = times.ratio("BM_Lookup_UnorderedMap", "BM_Lookup_Ours")) {
        std::printf("  1M stringForKey lookups    vs unordered_map::find %6.2f  (target >= 0.8)\n", *r);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return FBench::runBenchmarks(argc, argv, printRatios, [] {
        // Lookups of present keys log nothing; keep load lines off the table.
        CNSInitLog(0, -1, "bench", nullptr);
        FFLocalizedText::setPreferredLanguagesSource([] { return FFLocalizedText::PreferredLanguages{"de-AT"}; });
        std::printf("language file: %zu bytes\n", languageFile().size());
    });
}
