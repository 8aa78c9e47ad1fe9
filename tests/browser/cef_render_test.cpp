// The render side of the CEF page bridge on the fake engine runtime: the extension, the natives' checks and
// results, the request script, and the process messages in both directions.
#include "browser/cef/cefrender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/cef/cefapp.h"
#include "browser/cef/cefruntime.h"
#include "browser/cef/cefwebbrowser.h"
#include "core/cmdline.h"
#include "support/centertest.h"
#include "support/fakecefharness.h"
#include "support/testutil.h"
#include "tests/plugins/fakecef.h"
#include "workflow/workflowapp.h"

namespace {

// Drives the render-process handler through its C function pointers, as the engine would, against
// a fake runtime that records what it is asked. The fixture registers the script extension and
// creates one browser; Call then plays a page calling a native, and Deliver plays a message
// arriving from the browser process. Tests stage what a script evaluation or a page global yields,
// act, and read back the evaluated scripts or the recorded calls. That staging is state shared
// with the runtime, so it must be in place before the call it is meant to affect.
struct NativeResult {
    bool handled = false;
    // Kept apart from the text, because a call that returns nothing must stay distinct from one
    // that returns false or an empty string.
    bool hasValue = false;
    std::string value; // the string, or "true"/"false"
    std::string thrown;
};

class CefRenderTest : public ::testing::Test, public xjqtest::FakeCefHarness {
protected:
    void SetUp() override {
        StartServices("prog --single-process", false);
        // A fatal assertion inside a helper ends only that helper; the wrapper makes SetUp stop as
        // well, before it uses an engine that did not start.
        ASSERT_NO_FATAL_FAILURE(StartEngine());
        cef_app_t *app = CefApp_Get();
        render_ = app->get_render_process_handler(app);
        // The handler came with a reference of its own, released in TearDown, so the one on the
        // application object can go at once.
        CefRef_Release(app);
        // The extension is registered inside this callback, so its handler can be fetched only
        // afterwards.
        render_->on_web_kit_initialized(render_);
        handler_ = fakecef_extension_handler();
        ASSERT_NE(handler_, nullptr);
        CefString url("https://content/");
        cef_window_info_t info{};
        cef_browser_settings_t settings{};
        browser_ =
            CefApi_Get()->cef_browser_host_create_browser_sync(&info, nullptr, url.Get(), &settings, nullptr, nullptr);
        // Drops what the browser's creation recorded, so tests can compare the call log exactly
        // from their first action on.
        fakecef_clear_calls();
    }
    void TearDown() override {
        CefRef_Release(browser_);
        CefRef_Release(render_);
        StopEngine();
        StopServices();
    }
    // Calls a native as V8 does; the arguments' references go to the handler.
    NativeResult Call(const char *name, std::vector<cef_v8value_t *> arguments) {
        NativeResult result;
        CefString native(name);
        cef_v8value_t *retval = nullptr;
        cef_string_t exception{};
        // A nonzero answer means only that the name was recognised. A refused call is still
        // handled and reports its error through the exception string.
        result.handled = handler_->execute(handler_, native.Get(), nullptr, arguments.size(), arguments.data(), &retval,
                                           &exception) != 0;
        result.thrown = CefString_ToUtf8(&exception);
        CefApi_Get()->cef_string_utf16_clear(&exception);
        if (retval != nullptr) {
            result.hasValue = true;
            // Text is tried first and everything else is read as a boolean, so 3f2a stays 3f2a and
            // a true value becomes the word true.
            if (!fakecef_v8_text(retval, &result.value))
                result.value = retval->get_bool_value(retval) ? "true" : "false";
            CefRef_Release(retval);
        }
        return result;
    }
    static cef_v8value_t *S(const char *text) { return fakecef_v8_string(text); }
    static cef_v8value_t *I(int value) { return fakecef_v8_int(value); }
    // The callee releases the browser and frame references it is given. Without the two added
    // here, the fixture's own browser reference would be used up and TearDown would release it
    // once too often. The message's reference goes with the call, so each message serves for one
    // delivery.
    bool Deliver(cef_process_message_t *message) {
        CefRef_Add(browser_);
        cef_frame_t *frame = fakecef_main_frame();
        CefRef_Add(frame);
        return render_->on_process_message_received(render_, browser_, frame, PID_BROWSER, message) != 0;
    }

    cef_render_process_handler_t *render_ = nullptr;
    cef_v8handler_t *handler_ = nullptr;
    cef_browser_t *browser_ = nullptr;
};

TEST_F(CefRenderTest, ExtensionCarriesTheNativeInteropScript) {
    EXPECT_EQ(fakecef_extension_name(), "xjq/scriptInvoker");
    const std::string code = fakecef_extension_code();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(code.rfind("var NativeInterop;if (!NativeInterop)   NativeInterop = {};(() => {", 0), 0u) << code;
    EXPECT_NE(code.find("return createInstance(window.instanceId, typeName, instanceId);"), std::string::npos);
    EXPECT_EQ(code.substr(code.size() - 5), "})();");

    fakecef_set_extension_registration(false);
    const std::string log = xjqtest::ConsoleLog([this] { render_->on_web_kit_initialized(render_); });
    EXPECT_NE(log.find("Failed to register cef script invoker"), std::string::npos) << log;
}

// Each row breaks one check. The count is judged before the types, so createInstance with a single
// valid string fails on the count.
TEST_F(CefRenderTest, NativesCheckTheirArguments) {
    struct Row {
        const char *native;
        std::vector<cef_v8value_t *> arguments;
        const char *thrown;
    };
    // The values are created together with the table and Call gives their references away, so a
    // row can be run only once.
    const Row rows[] = {
        {"createInstance", {S("w")}, "CreateInstance - Invalid argument count"},
        {"createInstance", {I(1), S("XJQ.SkinApp")}, "CreateInstance - Invalid argument type (window instance id)"},
        {"createInstance", {S("w"), I(2)}, "CreateInstance - Invalid argument type (type name)"},
        {"hasInstance", {}, "HasInstance - Invalid argument count"},
        {"hasInstance", {I(5)}, "HasInstance - Invalid argument type (instance id)"},
        {"releaseInstance", {}, "ReleaseInstance - Invalid argument count"},
        {"releaseInstance", {I(5)}, "ReleaseInstance - Invalid argument type (instance id)"},
        {"invoke", {S("i")}, "Invoke - Invalid argument count"},
        {"invoke", {I(1), S("{}")}, "Invoke - Invalid argument type (instanceId)"},
        {"invoke", {S("i"), I(1)}, "Invoke - Invalid argument type (method)"},
    };
    for (const Row &row : rows) {
        const NativeResult result = Call(row.native, row.arguments);
        EXPECT_TRUE(result.handled) << row.thrown;
        EXPECT_EQ(result.thrown, row.thrown);
        EXPECT_FALSE(result.hasValue) << row.thrown;
    }
    EXPECT_TRUE(fakecef_eval_codes().empty()) << "no request for a refused call";
    EXPECT_FALSE(Call("other", {}).handled);
}

// Unlike a wrong type, a string with an apostrophe or an empty id is turned down quietly: the call
// is handled, nothing is thrown, no value is returned and no script is evaluated.
TEST_F(CefRenderTest, AnApostropheOrAnEmptyIdSendsNothing) {
    for (const char *id : {"it's", ""}) {
        const NativeResult result = Call("hasInstance", {S(id)});
        EXPECT_TRUE(result.handled);
        EXPECT_FALSE(result.hasValue);
        EXPECT_TRUE(result.thrown.empty());
    }
    const NativeResult created = Call("createInstance", {S("w"), S("XJQ.Skin'App")});
    EXPECT_FALSE(created.hasValue);
    EXPECT_TRUE(fakecef_eval_codes().empty());
}

// Success with a text returns the text, success without one returns true, and 404 returns false.
// When the script itself throws, its message passes to the page and there is no value.
TEST_F(CefRenderTest, StatusesBecomePageValues) {
    struct Row {
        int status;
        const char *text;
        const char *exception;
        const char *value;
    };
    const Row rows[] = {
        {204, "", nullptr, "true"},
        {200, "", nullptr, "true"},
        {201, "3f2a", nullptr, "3f2a"},
        {404, "", nullptr, "false"},
        {0, "", "NetworkError: Failed to execute 'send'", nullptr},
    };
    for (const Row &row : rows) {
        // This plays the pair of status and response text that the request script returns.
        fakecef_set_eval_array(row.status, row.text);
        if (row.exception != nullptr)
            fakecef_set_eval_exception(row.exception);
        const NativeResult result = Call("releaseInstance", {S("id1")});
        if (row.value != nullptr) {
            EXPECT_TRUE(result.hasValue) << row.status;
            EXPECT_EQ(result.value, row.value) << row.status;
        } else {
            EXPECT_FALSE(result.hasValue);
            EXPECT_EQ(result.thrown, row.exception);
        }
    }
}

// Ids and bindings are percent-encoded, so x&c=y becomes x%26c%3Dy and stays one parameter. The
// invoke body travels as a quoted literal given to JSON.parse, so the quote and the call inside it
// cannot end the string and run.
TEST_F(CefRenderTest, RequestScriptKeepsIdsAndBindingsAsData) {
    fakecef_set_eval_array(200, "{}");
    Call("invoke", {S("id\\"), S(R"({"method":"a\"');x()//"})")});
    Call("createInstance", {S("win"), S("XJQ.SkinApp"), S("x&c=y")});
    Call("invoke", {S("id2"), S("")});
    const std::vector<std::string> codes = fakecef_eval_codes();
    ASSERT_EQ(codes.size(), 3u);
    // In the literal, each quote and backslash of the body gains a backslash: a\" turns into
    // a\\\", and only the literal's own last quote closes it.
    EXPECT_EQ(codes[0], "(() => {   const req = new XMLHttpRequest();   req.open(\"POST\", "
                        "\"https://xjq-interop.invalid/?a=id%5C\", false);   "
                        "req.send(JSON.stringify(JSON.parse(\"{\\\"method\\\":\\\"a\\\\\\\"');x()//\\\"}\")));   "
                        "return [req.status, req.responseText];})()");
    EXPECT_NE(codes[1].find("req.open(\"GET\", \"https://xjq-interop.invalid/?a=win&b=XJQ.SkinApp&c=x%26c%3Dy\""),
              std::string::npos)
        << codes[1];
    // An empty body is sent as null, and the parameters b and c are then present but empty, while
    // the first request has neither.
    EXPECT_NE(codes[2].find("req.open(\"POST\", \"https://xjq-interop.invalid/?a=id2&b=&c=\", false);   "
                            "req.send(null);"),
              std::string::npos)
        << codes[2];
}

// The page function gets the id and the payload. One that returns nothing is still called but
// sends no answer; a global that is not a function, a missing payload and an unknown message name
// do not even lead to a call.
TEST_F(CefRenderTest, PageEventsAnswerOnlyWithAString) {
    fakecef_set_global("DispatchInteropCallback", fakecef_v8_function(fakecef_v8_string("ack")));
    EXPECT_TRUE(Deliver(fakecef_message("CEFScriptTask::Run", {"id7", "{\"a\":1}"})));
    fakecef_set_global("DispatchInteropCallback", fakecef_v8_function(nullptr));
    EXPECT_FALSE(Deliver(fakecef_message("CEFScriptTask::Run", {"id7", "{}"})));
    fakecef_set_global("DispatchInteropCallback", fakecef_v8_string("not a function"));
    EXPECT_FALSE(Deliver(fakecef_message("CEFScriptTask::Run", {"id7", "{}"})));
    EXPECT_FALSE(Deliver(fakecef_message("CEFScriptTask::Run", {"id7"})));
    EXPECT_FALSE(Deliver(fakecef_message("Other", {})));
    std::vector<std::string> sent;
    for (const std::string &call : fakecef_calls())
        if (call.rfind("call", 0) == 0 || call.rfind("send_process_message", 0) == 0)
            sent.push_back(call);
    EXPECT_EQ(sent,
              (std::vector<std::string>{"call id7 {\"a\":1}", "send_process_message browser CEFScriptTask::Run id7 ack",
                                        "call id7 {}"}));
}

// Three triggers yield two messages: without a script context the size request still counts as
// handled, but no size is sent.
TEST_F(CefRenderTest, ContentSizeAndUserAgentReports) {
    fakecef_set_eval_value(fakecef_v8_int_array({1200, 3000}));
    EXPECT_TRUE(Deliver(fakecef_message("ContentSize", {})));
    fakecef_set_eval_value(fakecef_v8_string("Agent/1"));
    CefRef_Add(browser_);
    render_->on_browser_created(render_, browser_, nullptr);
    fakecef_set_context(false);
    EXPECT_TRUE(Deliver(fakecef_message("ContentSize", {})));
    std::vector<std::string> sent;
    for (const std::string &call : fakecef_calls())
        if (call.rfind("send_process_message", 0) == 0)
            sent.push_back(call);
    EXPECT_EQ(sent, (std::vector<std::string>{"send_process_message browser ContentSize 1200 3000",
                                              "send_process_message browser UserAgent Agent/1"}));
}

// The sending end of the message that other tests deliver by hand: id first, then the payload
// unchanged. Without a main frame there is no receiver, and the answer is false.
TEST_F(CefRenderTest, ScriptTaskGoesToTheMainFrameRenderer) {
    EXPECT_TRUE(CEFScriptTask_Run(browser_, "id1", "{\"x\":\"\\\"\"}"));
    EXPECT_EQ(fakecef_calls(),
              std::vector<std::string>{"send_process_message renderer CEFScriptTask::Run id1 {\"x\":\"\\\"\"}"});
    fakecef_set_main_frame(false);
    EXPECT_FALSE(CEFScriptTask_Run(browser_, "id1", "{}"));
}

} // namespace
