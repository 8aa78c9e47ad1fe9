// The XML reader on one generated 5 MB document beside two peers reading the same bytes: pugixml building its
// document tree (each side makes, fills and releases its tree; the peak resident memory of each is measured), and
// expat reporting every element, attribute and text run to handlers that count them.
#include "bench_harness.h"
#include "bench_heap.h"
#include "core/xml.h"

#include <benchmark/benchmark.h>
#include <expat.h>
#include <pugixml.hpp>

#include <cstdint>
#include <string>

namespace {

// A catalog of file entries with attributes, nested elements, entities, comments and long text runs, about 5 MB.
const std::string &Document() {
    static const std::string text = [] {
        std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<catalog version=\"3\" generated=\"2024-01-01T00:00:00Z\">\n"
                          "  <!-- generated benchmark document -->\n";
        static const char *const kWords[] = {"alpha",  "beta",   "gamma", "delta", "content", "piece",
                                             "update", "remote", "build", "local", "digest",  "storage"};
        uint32_t state = 12345;
        auto next = [&] {
            state = state * 1103515245u + 12345u;
            return state >> 8;
        };
        static const char kHex[] = "0123456789abcdef";
        for (int i = 0; out.size() < 5u * 1024 * 1024; ++i) {
            const std::string id = std::to_string(i);
            out += "  <item id=\"" + id + "\" kind=\"file\" flags='rw'>\n";
            out += "    <name>dir/" + std::string(kWords[next() % 12]) + "/file_" + id + ".bin</name>\n";
            out += "    <size>" + std::to_string(next() % 100000000) + "</size>\n";
            out += "    <digest algorithm=\"sha256\">";
            for (int k = 0; k < 64; ++k)
                out += kHex[next() % 16];
            out += "</digest>\n    <tags><tag>" + std::string(kWords[next() % 12]) + "</tag><tag>" +
                   std::string(kWords[next() % 12]) + " &amp; " + std::string(kWords[next() % 12]) + "</tag></tags>\n";
            out += "    <description>";
            for (int k = 0; k < 12; ++k) {
                out += kWords[next() % 12];
                out += k % 5 == 4 ? " &lt;b&gt; " : " ";
            }
            out += "</description>\n  </item>\n";
        }
        out += "</catalog>\n";
        return out;
    }();
    return text;
}

bool ReadOurs(const std::string &text) {
    Dictionary *dict = Dictionary_Create();
    Xml xml;
    Xml_Init(&xml, dict);
    bool ok = Xml_ParseBuffer(&xml, text.data(), (int64_t)text.size());
    Xml_Destroy(&xml);
    Dictionary_Release(&dict);
    return ok;
}

bool ReadPugixml(const std::string &text) {
    pugi::xml_document document;
    return document.load_buffer(text.data(), text.size());
}

void BM_Xml_ReadIntoDictionary(benchmark::State &state) {
    xjqbench::RunTreeRead(state, Document(), ReadOurs);
}
BENCHMARK(BM_Xml_ReadIntoDictionary)->Unit(benchmark::kMillisecond);

void BM_Pugixml_ReadIntoDocument(benchmark::State &state) {
    xjqbench::RunTreeRead(state, Document(), ReadPugixml);
}
BENCHMARK(BM_Pugixml_ReadIntoDocument)->Unit(benchmark::kMillisecond);

struct Counts {
    int64_t elements = 0;
    int64_t attributes = 0;
    int64_t textBytes = 0;
};

void XMLCALL OnStart(void *user, const XML_Char *, const XML_Char **attributes) {
    auto *counts = static_cast<Counts *>(user);
    ++counts->elements;
    for (; *attributes != nullptr; attributes += 2)
        ++counts->attributes;
}

void XMLCALL OnEnd(void *, const XML_Char *) {}

void XMLCALL OnText(void *user, const XML_Char *, int length) {
    static_cast<Counts *>(user)->textBytes += length;
}

void BM_Expat_ReadEvents(benchmark::State &state) {
    const std::string &text = Document();
    Counts counts;
    for (auto _ : state) {
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetUserData(parser, &counts);
        XML_SetElementHandler(parser, OnStart, OnEnd);
        XML_SetCharacterDataHandler(parser, OnText);
        if (XML_Parse(parser, text.data(), (int)text.size(), 1) != XML_STATUS_OK)
            state.SkipWithError("parse failed");
        XML_ParserFree(parser);
    }
    benchmark::DoNotOptimize(counts.elements);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_Expat_ReadEvents)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    // The reader has no event mode, so expat's rate stands in the table as the floor of an XML read, not as a ratio.
    return xjqbench::Main(argc, argv, {{"BM_Xml_ReadIntoDictionary", "BM_Pugixml_ReadIntoDocument"}});
}
