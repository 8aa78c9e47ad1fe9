// Peak memory of each document reader per byte of input: JSON, YAML, XML, XML and binary property lists, INI, and a
// workflow document (YAML and JSON) loaded into a workflow's definitions, each read from a file of about 1, 16 and
// 100 MB (the workflow documents also 100 MB). "peak_per_byte" is the most heap the load held at once, above what the
// program held before it, over the file's size: the reader's own buffers, the tree it builds and any copy made on the
// way. The tree stays alive for the whole load, so the figure cannot be below what the tree itself needs. The time of
// one load is reported too, but the memory is the point: each size runs once.
#include "bench_harness.h"
#include "bench_heap.h"
#include "core/dictionary.h"
#include "core/ini.h"
#include "core/json.h"
#include "core/plist.h"
#include "core/xml.h"
#include "core/yaml.h"
#include "workflow/workflow.h"
#include "workflowbench.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

constexpr int64_t kMegabyte = 1 << 20;

// Appends records made by `record(i)` until the text holds `size` bytes, between a head and a tail.
template <typename Record>
std::string Build(int64_t size, const std::string &head, const std::string &tail, Record record) {
    std::string text = head;
    text.reserve(static_cast<size_t>(size) + 4096);
    for (int64_t i = 0; static_cast<int64_t>(text.size()) < size; i++)
        text += record(i);
    text += tail;
    return text;
}

// The fields every record carries, so that the formats hold comparable trees: a name, a type, a title, an address,
// a size and a flag (short texts, as real documents have).
struct Fields {
    std::string name, title, url, size, flag;
    explicit Fields(int64_t i)
        : name("task" + std::to_string(i)), title("Step " + std::to_string(i) + " of the install"),
          url("https://host.example/files/" + std::to_string(i * 7919 % 100003) + ".bin"),
          size(std::to_string(i * 2654435761 % 1000000007)), flag(i % 3 == 0 ? "true" : "false") {}
};

std::string JsonText(int64_t size) {
    return Build(size, "{\"tasks\":[", "{}]}\n", [](int64_t i) {
        const Fields f(i);
        return "{\"name\":\"" + f.name + "\",\"type\":\"Download\",\"title\":\"" + f.title + "\",\"url\":\"" + f.url +
               "\",\"size\":" + f.size + ",\"executable\":" + f.flag + ",\"tags\":[\"a\",\"b\"]},\n";
    });
}

std::string YamlText(int64_t size) {
    return Build(size, "tasks:\n", "", [](int64_t i) {
        const Fields f(i);
        return "  - name: " + f.name + "\n    type: Download\n    title: " + f.title + "\n    url: " + f.url +
               "\n    size: " + f.size + "\n    executable: " + f.flag + "\n    tags: [a, b]\n";
    });
}

std::string XmlText(int64_t size) {
    return Build(size, "<?xml version=\"1.0\"?>\n<tasks>\n", "</tasks>\n", [](int64_t i) {
        const Fields f(i);
        return "<task name=\"" + f.name + "\" type=\"Download\"><title>" + f.title + "</title><url>" + f.url +
               "</url><size>" + f.size + "</size><executable>" + f.flag + "</executable></task>\n";
    });
}

std::string PlistXmlText(int64_t size) {
    return Build(size,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n<key>tasks</key>\n"
                 "<array>\n",
                 "</array>\n</dict>\n</plist>\n", [](int64_t i) {
                     const Fields f(i);
                     return "<dict><key>name</key><string>" + f.name +
                            "</string><key>type</key><string>Download</string><key>title</key><string>" + f.title +
                            "</string><key>url</key><string>" + f.url + "</string><key>size</key><integer>" + f.size +
                            "</integer><key>executable</key><" + f.flag + "/></dict>\n";
                 });
}

std::string IniText(int64_t size) {
    return Build(size, "", "", [](int64_t i) {
        const Fields f(i);
        return "[" + f.name + "]\ntype=Download\ntitle=" + f.title + "\nurl=" + f.url + "\nsize=" + f.size +
               "\nexecutable=" + f.flag + "\n";
    });
}

// Task definitions as a workflow holds them: a type, a title, arguments and the tasks that follow.
std::string WorkflowYaml(int64_t size) {
    return Build(size, "", "", [](int64_t i) {
        const Fields f(i);
        return f.name + ":\n  type: Download\n  title: " + f.title + "\n  arguments:\n    url: " + f.url +
               "\n    size: " + f.size + "\n    executable: " + f.flag + "\n  complete: [task" + std::to_string(i + 1) +
               ", report]\n";
    });
}

// The definitions of the workflow load benchmark: fewer fields, one of them a long note.
std::string WorkflowNotes(int64_t size) {
    const std::string note(400, 'x');
    return Build(size, "", "", [&](int64_t i) {
        const Fields f(i);
        return f.name + ":\n  type: Noop\n  title: " + f.title + "\n  url: " + f.url + "\n  note: " + note + "\n";
    });
}

std::string WorkflowJson(int64_t size) {
    return Build(size, "{\n", "\"end\":{\"type\":\"Noop\"}}\n", [](int64_t i) {
        const Fields f(i);
        return "\"" + f.name + "\":{\"type\":\"Download\",\"title\":\"" + f.title + "\",\"arguments\":{\"url\":\"" +
               f.url + "\",\"size\":" + f.size + ",\"executable\":" + f.flag + "},\"complete\":[\"task" +
               std::to_string(i + 1) + "\",\"report\"]},\n";
    });
}

// The document's file in a folder of the run's own, written once per format and size.
class Files {
public:
    Files() {
        char pattern[] = "/tmp/readermemory.XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            folder_ = pattern;
    }
    ~Files() {
        if (!folder_.empty())
            std::filesystem::remove_all(folder_);
    }
    Files(const Files &) = delete;
    Files &operator=(const Files &) = delete;

    // The path of the file, or "" when it cannot be made.
    std::string Get(const std::string &name, int64_t size, std::string (*make)(int64_t)) {
        const std::string path = folder_ + "/" + std::to_string(size / kMegabyte) + "-" + name;
        if (folder_.empty())
            return "";
        if (made_.emplace(path, true).second) {
            const std::string text = make(size);
            std::ofstream out(path, std::ios::binary);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            if (!out.flush())
                return "";
        }
        return path;
    }

    // The binary property list of the XML one, by python3's plistlib; "" when python3 cannot make it.
    std::string GetBinaryPlist(int64_t size) {
        const std::string xml = Get("plist.xml", size, PlistXmlText);
        const std::string path = folder_ + "/" + std::to_string(size / kMegabyte) + "-binary.plist";
        if (xml.empty())
            return "";
        if (made_.emplace(path, true).second) {
            const std::string command = "python3 -c 'import plistlib,sys; plistlib.dump(plistlib.load(open(sys.argv[1],"
                                        "\"rb\")), open(sys.argv[2], \"wb\"), fmt=plistlib.FMT_BINARY)' '" +
                                        xml + "' '" + path + "'";
            if (system(command.c_str()) != 0)
                return "";
        }
        return path;
    }

private:
    std::string folder_;
    std::map<std::string, bool> made_;
};

Files &TheFiles() {
    static Files files;
    return files;
}

// The heap held when the load had finished, before its result was released: the tree the load leaves.
int64_t gKept = 0;

void NoteKept() {
    gKept = xjqbench::g_heapLive.load();
}

// Loads the file once per iteration; the first load's peak heap over the file's size is the figure, beside what the
// load kept ("kept_per_byte"), so that the difference shows the buffers and copies it held only on the way.
template <typename Load> void Measure(benchmark::State &state, const std::string &path, Load load) {
    std::error_code error;
    const auto size = path.empty() ? 0 : std::filesystem::file_size(path, error);
    if (path.empty() || error || size == 0) {
        state.SkipWithError("no document");
        return;
    }
    int64_t peak = -1;
    int64_t kept = 0;
    for (auto _ : state) {
        bool ok = false;
        const int64_t before = xjqbench::g_heapLive.load();
        const int64_t used = xjqbench::PeakHeapOf([&] { ok = load(path.c_str()); });
        if (!ok) {
            state.SkipWithError("the document does not load");
            return;
        }
        if (peak < 0) {
            peak = used;
            kept = gKept - before;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.counters["input_bytes"] = static_cast<double>(size);
    state.counters["peak_bytes"] = static_cast<double>(peak);
    state.counters["peak_per_byte"] = static_cast<double>(peak) / static_cast<double>(size);
    state.counters["kept_per_byte"] = static_cast<double>(kept) / static_cast<double>(size);
}

// Reads the file into a fresh Dictionary with the reader bound by `read`, and releases the tree.
template <typename Read> bool IntoDictionary(Read read) {
    Dictionary *root = Dictionary_Create();
    const bool ok = read(root);
    NoteKept();
    Dictionary_Release(&root);
    return ok;
}

void BM_Json(benchmark::State &state) {
    Measure(state, TheFiles().Get("document.json", state.range(0) * kMegabyte, JsonText), [](const char *path) {
        return IntoDictionary([&](Dictionary *root) {
            Json json{};
            Json_Init(&json, root, false);
            return Json_LoadFile(&json, path);
        });
    });
}

void BM_Yaml(benchmark::State &state) {
    Measure(state, TheFiles().Get("document.yaml", state.range(0) * kMegabyte, YamlText), [](const char *path) {
        return IntoDictionary([&](Dictionary *root) {
            YAML yaml{};
            YAML_Init(&yaml, root);
            const bool ok = YAML_LoadFile(&yaml, path);
            YAML_Destroy(&yaml);
            return ok;
        });
    });
}

void BM_Xml(benchmark::State &state) {
    Measure(state, TheFiles().Get("document.xml", state.range(0) * kMegabyte, XmlText), [](const char *path) {
        return IntoDictionary([&](Dictionary *root) {
            Xml xml{};
            Xml_Init(&xml, root);
            const bool ok = Xml_LoadFile(&xml, path);
            Xml_Destroy(&xml);
            return ok;
        });
    });
}

bool LoadPlist(const char *path) {
    return IntoDictionary([&](Dictionary *root) {
        Plist plist{};
        Plist_Init(&plist, root);
        return Plist_LoadFile(&plist, path);
    });
}

void BM_PlistXml(benchmark::State &state) {
    Measure(state, TheFiles().Get("plist.xml", state.range(0) * kMegabyte, PlistXmlText), LoadPlist);
}

void BM_PlistBinary(benchmark::State &state) {
    Measure(state, TheFiles().GetBinaryPlist(state.range(0) * kMegabyte), LoadPlist);
}

void BM_Ini(benchmark::State &state) {
    Measure(state, TheFiles().Get("document.ini", state.range(0) * kMegabyte, IniText), [](const char *path) {
        return IntoDictionary([&](Dictionary *root) {
            Ini ini{};
            Ini_Init(&ini, root, true);
            return Ini_LoadFile(&ini, path);
        });
    });
}

// The whole of Workflow_LoadFile: the read, and the definitions it leaves in the workflow until the workflow goes.
bool LoadWorkflow(const char *path) {
    Workflow *workflow = Workflow_Create();
    const bool ok = Workflow_LoadFile(workflow, path);
    NoteKept();
    Workflow_Release(&workflow);
    return ok;
}

void BM_WorkflowYaml(benchmark::State &state) {
    Measure(state, TheFiles().Get("workflow.yaml", state.range(0) * kMegabyte, WorkflowYaml), LoadWorkflow);
}

void BM_WorkflowNotes(benchmark::State &state) {
    Measure(state, TheFiles().Get("notes.yaml", state.range(0) * kMegabyte, WorkflowNotes), LoadWorkflow);
}

void BM_WorkflowJson(benchmark::State &state) {
    Measure(state, TheFiles().Get("workflow.json", state.range(0) * kMegabyte, WorkflowJson), LoadWorkflow);
}

// The figure is memory, which one load tells exactly: each size is loaded once.
void Sizes(benchmark::internal::Benchmark *bench) {
    bench->Arg(1)->Arg(16)->Arg(100)->ArgName("MB")->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Json)->Apply(Sizes);
BENCHMARK(BM_Yaml)->Apply(Sizes);
BENCHMARK(BM_Xml)->Apply(Sizes);
BENCHMARK(BM_PlistXml)->Apply(Sizes);
BENCHMARK(BM_PlistBinary)->Apply(Sizes);
BENCHMARK(BM_Ini)->Apply(Sizes);
BENCHMARK(BM_WorkflowYaml)->Apply(Sizes);
BENCHMARK(BM_WorkflowJson)->Apply(Sizes);
BENCHMARK(BM_WorkflowNotes)->Apply(Sizes);

} // namespace

int main(int argc, char **argv) {
    const xjqbench::WorkflowServices services;
    return xjqbench::Main(argc, argv, {});
}
