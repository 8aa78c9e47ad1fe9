// YAML reader and writer speed on a 5 MiB catalog document, beside libyaml reading the same bytes: its document
// loader builds a tree as this reader does (each side makes, fills and releases its tree), its event parser is the
// floor of any YAML read. XJQ_YAML_BENCH_DOC names another document.
#include "bench_harness.h"

#include <benchmark/benchmark.h>
#include <yaml.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/dictionary.h"
#include "core/yaml.h"

namespace {

// The same document tools/genyaml.py writes.
std::string Record(int i) {
    char digest[48];
    // Twenty-four zeros and sixteen hexadecimal digits make 40 characters, which fit the 48 bytes
    // with their terminator. Record 1 ends in 000000009e3779b1.
    snprintf(digest, sizeof digest, "%024d%016llx", 0, (unsigned long long)((uint64_t)i * 2654435761ull));
    char text[1536];
    // One record mixes the scalar and collection styles a reader must tell apart: plain, single
    // and double quoted text, escapes, a flow list, a block list, a nested map, an empty value and
    // a comment. The values depend on i alone, so each run gets the same bytes. Record 1 has size
    // 4099, offset 65536 and ratio 0.142857. The size is multiplied in 64 bits because i * 4099
    // passes the int range above i = 523,900.
    snprintf(text, sizeof text,
             "  - name: dir%d/sub%d/file%06d.bin\n"
             "    size: %d\n"
             "    offset: %lld\n"
             "    ratio: %.6f\n"
             "    digest: %s\n"
             "    executable: %s\n"
             "    flags: [pad, gzip, %d]\n"
             "    description: plain text of record %d that runs on for a while, as descriptions do\n"
             "    note: 'single quoted: record %d'\n"
             "    title: \"double \\\"quoted\\\" text\\twith escapes \\u00e9 %d\"\n"
             "    # a comment line inside record %d\n"
             "    tags:\n"
             "      - alpha\n"
             "      - beta-%d\n"
             "    owner:\n"
             "      id: %d\n"
             "      name: user%d\n"
             "      empty:\n",
             i % 97, i % 13, i, (int)((int64_t)i * 4099 % 1000003), (long long)i * 65536, (i % 1000) / 7.0, digest,
             i % 5 == 0 ? "true" : "false", i % 3, i, i, i, i, i % 11, i % 1009, i % 1009);
    return text;
}

// Appends whole records until the size is reached, so the result is never cut inside a record and
// may run over by part of one. A size of zero gives the header alone.
std::string MakeDocument(size_t size) {
    std::string doc = "# benchmark catalog\nversion: 3\nname: \"bench-catalog\"\nsettings:\n  retries: 5\n"
                      "  timeout: 30.5\n  enabled: true\n  mirrors: ['a.example', 'b.example']\nfiles:\n";
    for (int i = 0; doc.size() < size; ++i)
        doc += Record(i);
    return doc;
}

// The text is made at the first call and kept, so the readers on both sides share one buffer. A
// named file that cannot be opened gives an empty document.
const std::string &Document() {
    static const std::string doc = [] {
        if (const std::string path = xjqbench::Setting("XJQ_YAML_BENCH_DOC"); !path.empty()) {
            std::ifstream in(path, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        }
        return MakeDocument(5u << 20);
    }();
    return doc;
}

// Fills a dictionary the caller owns, which lets the write benchmark keep the tree after the
// reader is destroyed.
bool ReadOurs(Dictionary *dict) {
    YAML yaml;
    YAML_Init(&yaml, dict);
    bool ok = YAML_ParseBuffer(&yaml, Document().data(), (int64_t)Document().size());
    YAML_Destroy(&yaml);
    return ok;
}

// libyaml's event parser over the whole document; false on a parse error.
bool ParseLibyaml() {
    const std::string &doc = Document();
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(doc.data()), doc.size());
    bool ok = true;
    for (;;) {
        yaml_event_t event;
        // A failed call leaves no event to delete, but the parser must still be deleted, hence a
        // break and not a return.
        if (!yaml_parser_parse(&parser, &event)) {
            ok = false;
            break;
        }
        // The type is read before the delete, because yaml_event_delete clears the event.
        const bool end = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
        if (end)
            break;
    }
    yaml_parser_delete(&parser);
    return ok;
}

bool LoadLibyaml() {
    const std::string &doc = Document();
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(doc.data()), doc.size());
    yaml_document_t document;
    bool ok = yaml_parser_load(&parser, &document) != 0;
    // A failed load has already released its partial tree, so only a loaded document is deleted
    // here.
    if (ok)
        yaml_document_delete(&document);
    yaml_parser_delete(&parser);
    return ok;
}

bool ReadOursOnce() {
    Dictionary *dict = Dictionary_Create();
    bool ok = ReadOurs(dict);
    Dictionary_Release(&dict);
    return ok;
}

void BM_Yaml_ReadIntoDictionary(benchmark::State &state) {
    // This untimed read also builds the shared text, which keeps its generation out of the loop
    // below.
    if (!ReadOursOnce()) {
        state.SkipWithError("the document does not read");
        return;
    }
    for (auto _ : state) {
        // Creating and releasing the dictionary are timed on purpose, since the libyaml loader
        // also pays for making and freeing its tree.
        Dictionary *dict = Dictionary_Create();
        benchmark::DoNotOptimize(ReadOurs(dict));
        Dictionary_Release(&dict);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)Document().size());
}
BENCHMARK(BM_Yaml_ReadIntoDictionary)->Unit(benchmark::kMillisecond);

void BM_Libyaml_ParseEvents(benchmark::State &state) {
    if (!ParseLibyaml()) {
        state.SkipWithError("libyaml does not parse the document");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(ParseLibyaml());
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)Document().size());
}
BENCHMARK(BM_Libyaml_ParseEvents)->Unit(benchmark::kMillisecond);

void BM_Libyaml_LoadDocument(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(LoadLibyaml());
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)Document().size());
}
BENCHMARK(BM_Libyaml_LoadDocument)->Unit(benchmark::kMillisecond);

void BM_Yaml_WriteFromDictionary(benchmark::State &state) {
    Dictionary *dict = Dictionary_Create();
    // The tree is filled once before the loop, so that only writing is timed.
    ReadOurs(dict);
    YAML yaml;
    YAML_Init(&yaml, dict);
    // The buffer is sized once and overwritten by each iteration, so no output allocation is
    // timed.
    const int64_t size = YAML_GetWriteSize(&yaml);
    std::string out((size_t)size, '\0');
    for (auto _ : state)
        benchmark::DoNotOptimize(YAML_WriteBuffer(&yaml, out.data(), size));
    // The rate counts the bytes written, which need not equal the length of the document that was
    // read.
    state.SetBytesProcessed((int64_t)state.iterations() * size);
    YAML_Destroy(&yaml);
    Dictionary_Release(&dict);
}
BENCHMARK(BM_Yaml_WriteFromDictionary)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    // The reader has no event mode: libyaml's event parser stands in the table, not as a ratio.
    return xjqbench::Main(argc, argv, {{"BM_Yaml_ReadIntoDictionary", "BM_Libyaml_LoadDocument"}});
}
