// What the tests of the skin's script objects share: a recorder of one object's notifications (name and a typed
// picture of the information) and a call of a script method by name through a class's dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/json.h"
#include "core/notification.h"
#include "crypto/crc.h"
#include "support/centertest.h"
#include "support/testutil.h"

namespace skintest {

// Records the named notifications of one sender for one target, in arrival order.
class NotificationRecorder {
public:
    NotificationRecorder(const char *sender, const char *target, std::vector<std::string> names)
        : sender_(sender), target_(target), names_(std::move(names)) {
        for (const std::string &name : names_)
            NotificationCenter_AddInstanceObserver(sender_.c_str(), name.c_str(), target_.c_str(), this, Record);
    }
    ~NotificationRecorder() {
        for (const std::string &name : names_)
            NotificationCenter_RemoveInstanceObserver(sender_.c_str(), name.c_str(), target_.c_str(), this, Record);
    }
    NotificationRecorder(const NotificationRecorder &) = delete;
    NotificationRecorder &operator=(const NotificationRecorder &) = delete;

    // "Name info" per notification received.
    std::vector<std::string> seen;
    // The count of notifications with that name.
    int Count(const std::string &name) const {
        int n = 0;
        for (const std::string &line : seen)
            n += line == name || line.starts_with(name + " ");
        return n;
    }
    // Pumps until a notification of that name arrived; false only when none came within the main thread's patience.
    bool WaitFor(const std::string &name) {
        return xjqtest::PumpNotificationsUntil([&] { return Count(name) > 0; });
    }

private:
    static bool Record(void *user, const char *, const char *notification, const char *, Dictionary *info) {
        auto *self = static_cast<NotificationRecorder *>(user);
        std::string line = notification;
        if (info != nullptr)
            line += " " + xjqtest::DescribeDictionary(info);
        self->seen.push_back(line);
        return true;
    }
    std::string sender_;
    std::string target_;
    std::vector<std::string> names_;
};

// Calls the method by name with the arguments (the inside of a JSON object) through the dispatcher; the answer as
// compact JSON, or "failed" when the dispatcher refused the call.
template <typename Dispatcher>
std::string CallMethod(Dispatcher dispatch, void *object, const char *method, const std::string &arguments = {}) {
    Dictionary *root = Dictionary_Create();
    Json json;
    Json_Init(&json, root, true);
    const std::string text =
        std::string(R"({"method":")") + method + "\"" + (arguments.empty() ? "" : ",") + arguments + "}";
    EXPECT_TRUE(Json_ParseText(&json, text.c_str())) << text;
    Dictionary *request = Dictionary_Unwrap(root);
    Dictionary_SetInt64ByKey(request, "#methodHash", CRC_Compute(0, method, strlen(method)));
    Dictionary *response = Dictionary_Create();
    std::string answer = "failed";
    if (dispatch(object, request, response)) {
        std::ostringstream out;
        Json writer;
        Json_Init(&writer, response, true);
        Json_WriteToOutputStream(out, &writer);
        answer = "{" + out.str() + "}";
    }
    Dictionary_Release(&response);
    Dictionary_Release(&root);
    return answer;
}

} // namespace skintest
