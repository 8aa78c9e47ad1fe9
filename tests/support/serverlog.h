// The request logs of tools/repo_server.py. The server writes an answer's line only once the answer has ended (its
// last byte has left, or it broke off: the client gone, a failure in the server), so a client that holds its whole
// answer, or a program that has ended, can look before the line is there. With --arrivals it also writes a line per
// request as soon as it has read the request's head, and a log read once it holds an answer for every arrival misses
// nothing the client was answered.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/dictionary.h"
#include "support/jsonline.h"
#include "support/testutil.h"

namespace xjqtest {

// One line of either log; range is empty without one, status and bytes are 0 in the arrivals. broken marks an answer
// that broke off: its status is 0 when its head never left, and bytes counts the body's bytes that did.
struct ServedRequest {
    std::string method, path, range;
    int64_t status = 0, bytes = 0;
    int64_t seq = 0; // the request's place in the order of arrival, from 1
    bool broken = false;
};

class ServerLog {
public:
    ServerLog() = default;
    // The answers go to the file; the arrivals beside it, under the same name with "-arrivals" before the extension.
    explicit ServerLog(std::filesystem::path log)
        : log_(std::move(log)),
          arrivals_(log_.parent_path() / (log_.stem().string() + "-arrivals" + log_.extension().string())) {}

    // Adds the server's options that write both files to its command line.
    void AddOptions(std::vector<std::string> *command) const {
        command->insert(command->end(), {"--log", log_.string(), "--arrivals", arrivals_.string()});
    }
    const std::filesystem::path &Path() const { return log_; }

    // The requests the server answered, in the order they arrived, once it has answered every request it has read (a
    // test failure when that takes a minute). Not in the order the answers' lines were written: a client that sends
    // its next request once it holds the whole answer can have that one answered before the first one's line is.
    std::vector<ServedRequest> Answered() const {
        std::vector<ServedRequest> answered;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            answered = Read(log_);
            const size_t arrived = Read(arrivals_).size();
            if (answered.size() >= arrived) {
                std::stable_sort(answered.begin(), answered.end(),
                                 [](const ServedRequest &a, const ServedRequest &b) { return a.seq < b.seq; });
                return answered;
            }
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << log_ << ": " << answered.size() << " answers for " << arrived << " requests";
                return answered;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Answered(), each request as "path status".
    std::vector<std::string> PathsAndStatuses() const {
        std::vector<std::string> lines;
        for (const ServedRequest &request : Answered())
            lines.push_back(request.path + " " + std::to_string(request.status));
        return lines;
    }
    // True when one of Answered() went to a path that begins with the text.
    bool AnsweredBelow(std::string_view prefix) const {
        const std::vector<ServedRequest> answered = Answered();
        return std::any_of(answered.begin(), answered.end(),
                           [&](const ServedRequest &request) { return request.path.starts_with(prefix); });
    }
    // The requests the server has read so far, answered or not.
    std::vector<ServedRequest> Arrived() const { return Read(arrivals_); }
    // Forgets the requests so far once each has its answer's line, so that no late line of theirs joins the next.
    void Clear() const {
        Answered();
        Remove();
    }
    // Removes both files at once: for a server that has ended (and writes nothing more) or has not started.
    void Remove() const {
        std::error_code ignored;
        std::filesystem::remove(log_, ignored);
        std::filesystem::remove(arrivals_, ignored);
    }

private:
    // The whole lines of the file as they are now (a line still being written is left for the next look).
    static std::vector<ServedRequest> Read(const std::filesystem::path &path) {
        std::string whole = ReadText(path);
        const size_t last = whole.rfind('\n');
        whole.resize(last == std::string::npos ? 0 : last + 1);
        std::vector<ServedRequest> entries;
        std::istringstream lines(whole);
        JsonLine parsed(true);
        for (std::string line; std::getline(lines, line);) {
            DictionaryItem *value = parsed.Parse(line);
            EXPECT_NE(value, nullptr) << path << ": " << line;
            ServedRequest request;
            if (Dictionary *fields = Members(parsed.Document(), value).dict) {
                for (auto [key, text] : {std::pair<const char *, std::string *>{"method", &request.method},
                                         {"path", &request.path},
                                         {"range", &request.range}})
                    if (const char *found = nullptr; Dictionary_GetStringByKey(fields, key, &found))
                        *text = found;
                Dictionary_GetInt64ByKey(fields, "status", &request.status);
                Dictionary_GetInt64ByKey(fields, "bytes", &request.bytes);
                Dictionary_GetInt64ByKey(fields, "seq", &request.seq);
                Dictionary_GetBooleanByKey(fields, "broken", &request.broken);
            }
            entries.push_back(std::move(request));
        }
        return entries;
    }

    std::filesystem::path log_, arrivals_;
};

} // namespace xjqtest
