// Helpers the test programs share: temporary folders, whole files as text, the bytes of a memory stream, a picture
// of a Dictionary, python3 as a peer, checks run as another user, and a fixture that reads back the log it writes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/memstream.h"
#include "core/stream.h"

namespace xjqtest {

// How long a wait lasts before it counts as a hang: far beyond any start on a starved machine, well inside the test
// runner's own limit.
constexpr std::chrono::seconds kHangLimit{120};

// Asks the condition every 20 ms until it holds or the hang limit has passed; whether it held. For what the test can
// only look at from outside (the X server's view of a window, a file a child writes whole), not for lines a program
// writes (tests/support/lineprogram.h waits for those).
inline bool Eventually(const std::function<bool()> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Creates a fresh folder /tmp/<prefix>XXXXXX; an empty path (and a test failure) when that fails.
inline std::filesystem::path MakeTempFolder(const std::string &prefix) {
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "no temporary folder " << pattern;
        return {};
    }
    return pattern;
}

// A temporary folder removed with everything in it when the holder goes.
class TempFolder {
public:
    explicit TempFolder(const std::string &prefix) : path_(MakeTempFolder(prefix)) {}
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    const std::filesystem::path &Path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
inline std::string ReadText(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the file with the bytes.
inline void WriteText(const std::filesystem::path &path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// How often the needle stands in the text, overlapping places counted.
inline size_t CountOf(const std::string &text, const std::string &needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        count++;
    return count;
}

// The bytes a memory stream holds.
inline std::string MemoryStreamText(MemoryStream *ms) {
    std::string out;
    if (MemoryStream_GetLength(ms) > 0) {
        uint8_t *bytes = MemoryStream_GetBufferStart(ms);
        out.assign(reinterpret_cast<const char *>(bytes), (size_t)MemoryStream_GetLength(ms));
        MemoryStream_ReleaseBuffer(ms, &bytes);
    }
    return out;
}

// A readable stream over a text that hands over at most `step` bytes a read and, once `failAt` bytes are read,
// records `failCode` as its error and fails. Which other slots it has is chosen: readers behave differently when a
// stream can tell its size or position.
struct ChunkStream {
    enum Slots { ReadOnly, ReadAndSize, ReadSizeAndTell };

    Stream stream;
    std::string data;
    size_t position = 0;
    size_t step;
    size_t failAt = std::string::npos;
    int32_t failCode = 5;

    ChunkStream(std::string text, size_t stepSize, Slots slots) : data(std::move(text)), step(stepSize) {
        static const StreamOps kOps[] = {Ops(false, false), Ops(true, false), Ops(true, true)};
        Stream_Init(&stream, this, &kOps[slots]);
    }
    // Reading always; the size and the position only when the slots ask for them.
    static StreamOps Ops(bool size, bool tell) {
        StreamOps ops{};
        ops.read = Read;
        if (size)
            ops.getSize = GetSize;
        if (tell)
            ops.tell = Tell;
        return ops;
    }
    ChunkStream(const ChunkStream &) = delete;
    ChunkStream &operator=(const ChunkStream &) = delete;

    static bool Read(void *context, void *buffer, int32_t length, int32_t *count) {
        auto *self = static_cast<ChunkStream *>(context);
        *count = 0;
        if (self->position >= self->failAt) {
            Stream_SetError(&self->stream, self->failCode);
            return false;
        }
        const size_t n =
            std::min({(size_t)length, self->step, self->failAt - self->position, self->data.size() - self->position});
        memcpy(buffer, self->data.data() + self->position, n);
        self->position += n;
        *count = (int32_t)n;
        return n > 0;
    }
    static bool Tell(void *context, int64_t *position) {
        *position = (int64_t) static_cast<ChunkStream *>(context)->position;
        return true;
    }
    static bool GetSize(void *context, int64_t *size) {
        *size = (int64_t) static_cast<ChunkStream *>(context)->data.size();
        return true;
    }
};

// Writes the script to peer.py in the folder and runs python3 on it with the arguments; the std::system result.
inline int RunPythonScript(const std::filesystem::path &folder, const std::string &script,
                           const std::string &arguments) {
    std::ofstream(folder / "peer.py") << script;
    return std::system(("python3 " + (folder / "peer.py").string() + " " + arguments).c_str());
}

// The standard output of a shell command (standard error passes through); empty when it cannot be started.
inline std::string CommandOutput(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t count = 0;
    while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, count);
    pclose(pipe);
    return out;
}

// The path of a program of tools/ in this build.
inline std::filesystem::path ToolPath(const char *name) {
    return std::filesystem::path(XJQ_BINARY_DIR) / "tools" / name;
}

// One call of a macro-function provider: the name, the argument, whether it answers and the value it gives.
struct MacroRow {
    const char *name;
    const char *argument;
    bool handled;
    std::string value;
};

// Calls the provider for each row (on a writable copy of the argument) and checks its answer and value.
template <typename Provider, size_t N> void ExpectMacroRows(Provider provider, const MacroRow (&rows)[N]) {
    for (const MacroRow &row : rows) {
        std::string argument = row.argument;
        std::string value;
        EXPECT_EQ(provider(row.name, argument.data(), value), row.handled) << row.name << ":" << row.argument;
        EXPECT_EQ(value, row.value) << row.name << ":" << row.argument;
    }
}

// Runs the steps with log lines going to the console, and gives what was written there (standard error).
inline std::string ConsoleLog(const std::function<void()> &steps) {
    const uint32_t flags = Debug_Flags();
    Debug_SetFlags(flags | DEBUG_FLAG_CONSOLE);
    ::testing::internal::CaptureStderr();
    steps();
    std::string text = ::testing::internal::GetCapturedStderr();
    Debug_SetFlags(flags);
    return text;
}

// Runs the check in a child process as the user nobody (a root process passes every permission check) and gives
// the child's exit code; without root the check runs as this user, who is refused the same way.
inline int RunAsNobody(const std::function<int()> &check) {
    if (geteuid() != 0)
        return check();
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        _exit(check());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// How DescribeDictionary marks attribute items, and whether it shows Float64 items as the number they hold (so that
// texts of one value in two forms agree) rather than as their text.
struct DescribeStyle {
    char attributeMark = '#';
    bool numeric = false;
};

// A compact, typed picture of a Dictionary: key:TypeLetter value per item (N, B, I, F, S"text", X and the hex bytes
// of an item of unknown type), containers as L[...] and D{...}, attribute keys after the style's mark.
inline std::string DescribeDictionary(Dictionary *dict, const DescribeStyle &style = {}) {
    std::string out;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(dict, &item); more; more = Dictionary_GetNextItem(dict, item, &item)) {
        if (!out.empty())
            out += ',';
        const char *key = nullptr;
        if (Dictionary_GetItemKey(dict, item, &key)) {
            if (Dictionary_IsItemAttribute(dict, item))
                out += style.attributeMark;
            out += std::string(key) + ":";
        }
        const char *text = nullptr;
        size_t length = 0;
        Dictionary_GetItemValue(dict, item, &text, &length);
        const std::string value(text != nullptr ? text : "", text != nullptr ? length : 0);
        Dictionary *child = nullptr;
        switch (Dictionary_GetItemType(dict, item)) {
        case DictionaryType_Unknown: {
            out += "X";
            static const char kHex[] = "0123456789abcdef";
            for (unsigned char c : value) {
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
            break;
        }
        case DictionaryType_Null:
            out += "N";
            break;
        case DictionaryType_Boolean:
            out += "B" + value;
            break;
        case DictionaryType_Int64:
            out += "I" + value;
            break;
        case DictionaryType_Float64:
            if (style.numeric) {
                double number = 0;
                Dictionary_GetItemFloat64(dict, item, &number);
                char shown[40];
                snprintf(shown, sizeof shown, "F%.17g", number);
                out += shown;
            } else {
                out += "F" + value;
            }
            break;
        case DictionaryType_String:
            out += "S\"" + value + "\"";
            break;
        case DictionaryType_List:
            Dictionary_GetItemChild(dict, item, &child);
            out += "L[" + DescribeDictionary(child, style) + "]";
            break;
        case DictionaryType_Dictionary:
            Dictionary_GetItemChild(dict, item, &child);
            out += "D{" + DescribeDictionary(child, style) + "}";
            break;
        default:
            out += "?" + value;
            break;
        }
    }
    return out;
}

// A test with a temporary folder of its own, open to other users (checks run as nobody must reach it), removed
// with everything in it at the end; P names a path inside it.
class FolderTest : public ::testing::Test {
protected:
    explicit FolderTest(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override {
        dir_ = MakeTempFolder(prefix_);
        ASSERT_FALSE(dir_.empty());
        chmod(dir_.c_str(), 0755);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::permissions(dir_, std::filesystem::perms::all, ignored);
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string P(const std::string &name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;

private:
    std::string prefix_;
};

// A test whose log lines go to a file of its own temporary folder, to be read back.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = MakeTempFolder("xjq_log.");
        ASSERT_FALSE(folder_.empty());
        path_ = folder_ / "test.log";
        Debug_SetFlags(DEBUG_FLAG_FILE);
        Log_Init(Log_Get(), "test", path_.c_str(), LOG_LEVEL_DEBUG);
    }
    void TearDown() override {
        Log_CloseFile(Log_Get());
        Debug_SetFlags(0);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    // The lines written so far; the log file starts again empty.
    std::string TakeLog() {
        Log_CloseFile(Log_Get());
        std::string text = ReadText(path_);
        std::filesystem::remove(path_);
        return text;
    }
    std::filesystem::path folder_;
    std::filesystem::path path_;
};

} // namespace xjqtest
