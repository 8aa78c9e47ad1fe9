// The aggregate task type: content entries as actions in document order, the "target" task and key, content that is
// not a mapping of task names, fetched content narrowed by "source", the action counts in its progress, and a task
// without content.
#include "workflow/aggregate.h"

#include <map>
#include <string>

#include "workflow/queuefixture.h"
#include "workflow/taskrequest.h"

namespace {

using queuetest::Contains;

std::map<std::string, std::string> gDocuments; // URL -> JSON

bool StartFetch(void *, TaskRequest *request, const char *url, bool, int32_t, int32_t *code, int32_t *extraCode) {
    auto found = gDocuments.find(url);
    if (found == gDocuments.end()) {
        *code = 964;
        *extraCode = 2;
        return false;
    }
    Dictionary *root = tasktest::ParseJson(found->second.c_str());
    TaskRequest_FinishAttempt(request, root, 0, 0);
    Dictionary_Release(&root);
    return true;
}

const TaskFetcher kFetcher{nullptr, StartFetch, [](void *, TaskRequest *) {}};

class AggregateTest : public queuetest::WorkflowFixture {
protected:
    void SetUp() override {
        WorkflowFixture::SetUp();
        TaskRequest_SetFetcher(&kFetcher);
        gDocuments = {{"https://example.com/list.json", R"({"data": {"items": {"t": [{"v": 7}, {"v": 8}]}}})"}};
    }
    void TearDown() override {
        WorkflowFixture::TearDown();
        TaskRequest_SetFetcher(nullptr);
    }
    // The Start infos of the tasks that ran for the aggregate, joined by " | ".
    std::string Runs() const {
        std::string text;
        for (const queuetest::Seen &s : seen)
            if (s.notification == "Start" && s.task != "g")
                text += (text.empty() ? "" : " | ") + s.task + " " + s.info.substr(0, s.info.find(",type:"));
        return text;
    }
};

TEST_F(AggregateTest, ContentEntriesBecomeActionsInOrder) {
    struct Row {
        const char *aggregate; // the arguments of "g", type added
        const char *runs;      // each action's task and definition as its Start shows it
        const char *result;
    } rows[] = {
        // Two keys, one a list of three: four actions in document order.
        {R"("content": {"a": [{"v": 1}, {"v": 2}, {"v": 3}], "b": {"v": 4}})",
         R"(a a:D{type:S"Test",v:F1} | a a:D{type:S"Test",v:F2} | a a:D{type:S"Test",v:F3} | b b:D{type:S"Test",v:F4})",
         "successful:Btrue"},
        // A target with a key: every entry runs that task, its values under that key.
        {R"("content": {"x": {"v": 1}, "y": [{"v": 2}]}, "target": "t.inner")",
         R"(t t:D{type:S"Test",inner:D{w:F0,v:F1}} | t t:D{type:S"Test",inner:D{w:F0,v:F2}})", "successful:Btrue"},
        // Empty content: no action, yet the queue starts and completes the task.
        {R"("content": {})", "", "successful:Btrue"},
        // A scalar first item with a target: the whole content is one action.
        {R"("content": {"k": "text", "m": {"v": 1}}, "target": "t")",
         R"(t t:D{type:S"Test",inner:D{w:F0},k:S"text",m:D{v:F1}})", "successful:Btrue"},
        // A list as content, with a target.
        {R"("content": [{"v": 1}, {"v": 2}], "target": "t")",
         R"(t t:D{type:S"Test",inner:D{w:F0},v:F1} | t t:D{type:S"Test",inner:D{w:F0},v:F2})", "successful:Btrue"},
        // Content given as JSON text: unsigned, it is read only where documents need no signature.
        {R"("content": "{\"b\": {\"v\": 5}}", "authenticate": false)", R"(b b:D{type:S"Test",v:F5})",
         "successful:Btrue"},
        {R"("content": "{\"b\": {\"v\": 5}}")", "", "Json_Error_DecodeSignature\",S\"Task_Error_MissingArg"},
        // Fetched content narrowed by "source".
        {R"("url": "https://example.com/list.json", "source": "data.items")",
         R"(t t:D{type:S"Test",inner:D{w:F0},v:F7} | t t:D{type:S"Test",inner:D{w:F0},v:F8})", "successful:Btrue"},
        {R"("url": "https://example.com/list.json", "source": "data.none")", "", "Aggregate_Error_Merge"},
        // Neither url nor readable content: the task fails instead of never ending.
        {R"("content": "not json")", "", "Task_Error_MissingArg"},
        {R"("other": 1)", "", "Task_Error_MissingArg"},
        // An entry naming no task of the workflow still runs, and fails there.
        {R"("content": {"nothing": {"v": 1}})", "", "successful:Bfalse"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.aggregate);
        NewWorkflow();
        ClearSeen();
        const std::string document = std::string(R"({"g": {"type": "Aggregate", )") + row.aggregate +
                                     R"(}, "a": {"type": "Test"}, "b": {"type": "Test"},
                                       "t": {"type": "Test", "inner": {"w": 0}}})";
        Load(document.c_str());
        const std::string result = Run("g");
        EXPECT_TRUE(Contains(result, row.result)) << result;
        EXPECT_EQ(Runs(), row.runs);
    }
}

TEST_F(AggregateTest, ProgressAggregateAddsTheActionCounts) {
    struct Row {
        const char *arguments;
        bool counted;
    } rows[] = {
        {R"("progressAggregate": true)", true},
        {R"("progressAggregate": true, "progress": false)", false},
        {R"("progress": true)", true},
        {"\"x\": 0", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.arguments);
        NewWorkflow();
        ClearSeen();
        const std::string document = std::string(R"({"g": {"type": "Aggregate", "content": {"a": [{}, {}]}, )") +
                                     row.arguments + R"(}, "a": {"type": "Test"}})";
        Load(document.c_str());
        EXPECT_TRUE(Contains(Run("g"), "successful:Btrue"));
        std::string reports;
        for (const queuetest::Seen *s : Of("g", "Status"))
            if (Contains(s->info, "totalActions"))
                reports += s->info + "\n";
        EXPECT_EQ(Contains(reports, "aggregateProgress:D{completeActions:I0,totalActions:I2}"), row.counted) << reports;
        EXPECT_EQ(Contains(reports, "aggregateProgress:D{completeActions:I2,totalActions:I2}"), row.counted) << reports;
    }
}

} // namespace
