// The dispatchers' shared routines: the method hash of a call, typed parameters with their error cases, JSON
// parameters given as text or as objects, instance parameters of the right and the wrong class (also through a whole
// script call), and the core class factory.
#include "net/apigen.h"

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/thread.h"
#include "crypto/crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

namespace {

// Both ids are used with the same Widget struct, so a check of the object's class has nothing but
// the id to go by.
constexpr uint32_t kWidgetClassId = 0x5717a001;
constexpr uint32_t kGadgetClassId = 0x5717a002;

// A tracked, reference-counted object as script classes make them.
struct Widget {
    // Kept as the first member, because the Class functions are given the Widget pointer itself.
    Class header;
    int32_t uses = 0;
};

// The deleter passed to Class_Construct. It untracks the object before freeing it, so that a
// lookup by instance id cannot reach freed memory, and then clears the caller's pointer.
void DeleteWidget(void **object) {
    Widget *widget = static_cast<Widget *>(*object);
    Class_UntrackInstance(widget);
    delete widget;
    *object = nullptr;
}

// The object comes back with one reference, which the test returns through Class_Release. Tracking
// it is what lets a request name it by its instance id.
Widget *NewWidget(uint32_t classId) {
    Widget *widget = new Widget();
    Class_Construct(widget, classId, DeleteWidget);
    Class_TrackInstance(widget);
    return widget;
}

// The request a page call becomes: parsed JSON with the hash the interop layer adds.
Dictionary *Request(const char *json) {
    // The hash is taken over the bytes of the name without the closing null and stored in the
    // unwrapped request. The holder around it is returned, and that is what the caller releases. A
    // method that is missing or not a string gets no hash.
    Dictionary *root = Dictionary_Create();
    Json reader;
    Json_Init(&reader, root, true);
    EXPECT_TRUE(Json_ParseText(&reader, json)) << json;
    Dictionary *request = Dictionary_Unwrap(root);
    const char *method = nullptr;
    if (Dictionary_GetStringByKey(request, "method", &method))
        Dictionary_SetInt64ByKey(request, "#methodHash", CRC_Compute(0, method, strlen(method)));
    return root;
}

class ApiGenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Classes, threads and the event queue come up before the interop layer, and TearDown ends
        // them in the reverse order.
        Class_Init();
        Thread_Initialize();
        EventQueue_InitGlobal();
        Interop_Init();
    }
    void TearDown() override {
        Interop_Uninit();
        EventQueue_UninitGlobal();
        Thread_Uninitialize();
        Class_Uninit();
    }
};

TEST_F(ApiGenTest, MethodHashIsReadBackAsTheFull32Bits) {
    struct Case {
        const char *json;
        uint32_t hash;
        const char *method;
    } cases[] = {
        {R"({"method":"active"})", 0x4b1efc02u, "active"},
        // A hash with the top bit set must not be lost to a signed 32-bit range check.
        {R"({"method":"poke"})", 0xb221d426u, "poke"},
        {R"({"name":"active"})", 0, nullptr},
        {R"({"method":12})", 0, nullptr},
    };
    for (const Case &c : cases) {
        Dictionary *root = Request(c.json);
        // Starts as a non-null pointer, so the check below can see that a call without a usable
        // method writes null.
        const char *method = "unset";
        EXPECT_EQ(ApiGen_GetMethod(Dictionary_Unwrap(root), "XJQ.Test", &method), c.hash) << c.json;
        if (c.method != nullptr)
            EXPECT_STREQ(method, c.method);
        else
            EXPECT_EQ(method, nullptr);
        Dictionary_Release(&root);
    }
    // A method without its hash.
    Dictionary *request = Dictionary_Create();
    Dictionary_SetStringByKey(request, "method", "active");
    const char *method = nullptr;
    // The result is 0 although the name is handed out: the hash is read from the request and not
    // worked out from the name.
    EXPECT_EQ(ApiGen_GetMethod(request, "XJQ.Test", &method), 0u);
    EXPECT_STREQ(method, "active");
    Dictionary_Release(&request);
}

TEST_F(ApiGenTest, TypedGettersTakeOnlyTheirOwnType) {
    Dictionary *root = Request(R"({"method":"m","flag":true,"count":42,"big":5000000000,"ratio":0.5,
                                  "text":"42","object":{"a":1}})");
    Dictionary *request = Dictionary_Unwrap(root);
    Dictionary_SetInt64ByKey(request, "wide", 7); // an Int64 item is no JSON number
    bool flag = false;
    int32_t count = -1;
    int64_t big = 0;
    double ratio = 0;
    const char *text = nullptr;
    EXPECT_TRUE(ApiGen_GetBoolParam(request, "C", "m", "flag", false, &flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(ApiGen_GetInt32Param(request, "C", "m", "count", false, &count));
    EXPECT_EQ(count, 42);
    // 5000000000 is above the 32-bit limit of 2147483647, so this getter refuses the number and
    // does not cut it down; the 64-bit getter takes it.
    EXPECT_FALSE(ApiGen_GetInt32Param(request, "C", "m", "big", false, &count));
    EXPECT_TRUE(ApiGen_GetInt64Param(request, "C", "m", "big", false, &big));
    EXPECT_EQ(big, 5000000000);
    EXPECT_TRUE(ApiGen_GetDoubleParam(request, "C", "m", "ratio", false, &ratio));
    EXPECT_EQ(ratio, 0.5);
    EXPECT_TRUE(ApiGen_GetStringParam(request, "C", "m", "text", false, &text));
    EXPECT_STREQ(text, "42");

    // Wrong types and missing parameters give false and reset the out value.
    EXPECT_FALSE(ApiGen_GetInt32Param(request, "C", "m", "text", false, &count));
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(ApiGen_GetInt64Param(request, "C", "m", "wide", false, &big));
    EXPECT_EQ(big, 0);
    EXPECT_FALSE(ApiGen_GetBoolParam(request, "C", "m", "count", false, &flag));
    EXPECT_FALSE(flag);
    EXPECT_FALSE(ApiGen_GetStringParam(request, "C", "m", "object", false, &text));
    EXPECT_EQ(text, nullptr);
    EXPECT_FALSE(ApiGen_GetDoubleParam(request, "C", "m", "absent", true, &ratio));
    DictionaryItem *item = nullptr;
    EXPECT_TRUE(ApiGen_GetParam(request, "C", "m", "object", false, DictionaryType_Dictionary, &item));
    EXPECT_NE(item, nullptr);
    Dictionary_Release(&root);
}

TEST_F(ApiGenTest, JsonParametersComeAsTextOrAsObjects) {
    Dictionary *root = Request(R"({"method":"m","asText":"{\"a\": 1}","asList":"[1, 2]","asObject":{"b":2},
                                  "broken":"{\"a\":","scalar":"5"})");
    Dictionary *request = Dictionary_Unwrap(root);
    // The counts show where parsed text is kept: asText and asList each add one item to the
    // request, while asObject is used where it stands, so the total grows by 2. The values are not
    // released one by one; they end with root.
    const uint32_t itemsBefore = Dictionary_GetCount(request);
    Dictionary *value = nullptr;
    int64_t number = 0;

    ASSERT_TRUE(ApiGen_GetJsonParam(request, "C", "m", "asText", false, &value));
    EXPECT_EQ(Dictionary_GetCount(value), 1u);
    EXPECT_TRUE(Dictionary_GetInt64ByKey(value, "a", &number));
    EXPECT_EQ(number, 1);
    EXPECT_TRUE(Dictionary_HasKey(request, "_asText"));

    ASSERT_TRUE(ApiGen_GetJsonParam(request, "C", "m", "asList", false, &value));
    EXPECT_EQ(Dictionary_GetCount(value), 2u);

    const uint32_t itemsAfterText = Dictionary_GetCount(request);
    ASSERT_TRUE(ApiGen_GetJsonParam(request, "C", "m", "asObject", false, &value));
    EXPECT_TRUE(Dictionary_GetInt64ByKey(value, "b", &number));
    EXPECT_EQ(Dictionary_GetCount(request), itemsAfterText);
    EXPECT_EQ(itemsAfterText, itemsBefore + 2);

    // A scalar text parses to the holding item itself.
    ASSERT_TRUE(ApiGen_GetJsonParam(request, "C", "m", "scalar", false, &value));
    EXPECT_EQ(Dictionary_GetCount(value), 1u);

    // Text that does not parse leaves nothing behind and is a wrong type.
    EXPECT_FALSE(ApiGen_GetJsonParam(request, "C", "m", "broken", false, &value));
    EXPECT_EQ(value, nullptr);
    EXPECT_FALSE(Dictionary_HasKey(request, "_broken"));
    EXPECT_FALSE(ApiGen_GetJsonParam(request, "C", "m", "absent", true, &value));
    Dictionary_Release(&root);
}

TEST_F(ApiGenTest, InstanceParametersAreCheckedForTheirClassAndHeldForTheCall) {
    Widget *widget = NewWidget(kWidgetClassId);
    Widget *gadget = NewWidget(kGadgetClassId);
    // The request names two live objects and one id that belongs to none.
    std::string json = std::string(R"({"method":"m","widget":")") + widget->header.InstanceId + R"(","gadget":")" +
                       gadget->header.InstanceId + R"(","ghost":"0123456789abcdef0123456789abcdef"})";
    Dictionary *root = Request(json.c_str());
    Dictionary *request = Dictionary_Unwrap(root);

    void *object = nullptr;
    ASSERT_TRUE(ApiGen_GetInstanceParam(request, "C", "m", "widget", false, kWidgetClassId, &object));
    EXPECT_EQ(object, widget);
    // The getter adds a reference for the caller, from 1 to 2, so the object stays alive during
    // the call. Each successful get therefore needs its own Class_Release.
    EXPECT_EQ(widget->header.RefCount, 2);
    Class_Release(&object);
    EXPECT_EQ(widget->header.RefCount, 1);

    // Starting from a non-null pointer shows that a refusal writes null. The gadget's count is
    // still 1, so a lookup that fails on the class leaves no reference behind.
    object = widget;
    EXPECT_FALSE(ApiGen_GetInstanceParam(request, "C", "m", "gadget", false, kWidgetClassId, &object));
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(gadget->header.RefCount, 1);
    EXPECT_FALSE(ApiGen_GetInstanceParam(request, "C", "m", "ghost", false, kWidgetClassId, &object));
    EXPECT_FALSE(ApiGen_GetInstanceParam(request, "C", "m", "absent", true, kWidgetClassId, &object));

    Dictionary_Release(&root);
    Class_Release(&widget);
    Class_Release(&gadget);
}

// A script class whose one method takes a widget: a page that names a gadget gets a failed call.
constexpr uint32_t kPokeHash = 0xb221d426; // CRC-32 of "poke"

// Returning false makes the call fail: for an unknown method, for a missing one, whose hash is 0,
// and for a refused widget. A result goes into response under "returnValue".
bool WidgetDispatch(void *, Dictionary *request, Dictionary *response) {
    const char *method = nullptr;
    // 0xb221d426 has its top bit set and turns negative as int32_t. The switch value and the case
    // label are cast the same way, so they still match.
    switch (static_cast<int32_t>(ApiGen_GetMethod(request, "XJQ.Widgets", &method))) {
    case static_cast<int32_t>(kPokeHash): {
        void *object = nullptr;
        if (!ApiGen_GetInstanceParam(request, "XJQ.Widgets", method, "widget", false, kWidgetClassId, &object))
            return false;
        Widget *widget = static_cast<Widget *>(object);
        widget->uses++;
        // The count is read before the release, as the widget must not be used once its reference
        // is given back.
        Dictionary_SetInt64ByKey(response, "returnValue", widget->uses);
        Class_Release(&widget);
        return true;
    }
    default:
        return false;
    }
}

// Serves one exact class name and declines others by returning false. It sets invoke alone and
// leaves the remaining out values as the caller set them.
bool WidgetsCreate(const char *className, char *, int32_t, void *, InteropExecuteFunction,
                   InteropInvokeFunction *invoke, InteropReleaseFunction *, InteropProcessFunction *, void **) {
    if (strcmp(className, "XJQ.Widgets") != 0)
        return false;
    *invoke = WidgetDispatch;
    return true;
}

TEST_F(ApiGenTest, APageNamingAnotherClassesObjectGetsAFailedCall) {
    // The case label in WidgetDispatch is a written constant; if it differed from the real hash, a
    // poke would end in the default branch.
    ASSERT_EQ(CRC_Compute(0, "poke", 4), kPokeHash);
    Interop_RegisterLibrary("widgets", nullptr, nullptr, WidgetsCreate, nullptr, nullptr);
    std::string id;
    ASSERT_TRUE(Interop_NewInstance("XJQ.Widgets", &id, nullptr, nullptr, nullptr));
    Widget *widget = NewWidget(kWidgetClassId);
    Widget *gadget = NewWidget(kGadgetClassId);
    // Runs a whole script call and turns a failed one into the word "failed", so results and
    // failures can be compared in the same way.
    auto poke = [&](const Widget *target) {
        std::ostringstream out;
        std::string json = std::string(R"({"method":"poke","widget":")") + target->header.InstanceId + "\"}";
        return Interop_InvokeJson(id.c_str(), json.c_str(), &out) ? out.str() : std::string("failed");
    };
    EXPECT_EQ(poke(widget), R"({"returnValue":1})");
    EXPECT_EQ(poke(gadget), "failed");
    // The count goes from 1 to 2, so the refused call in between did not touch the widget. Its
    // reference count of 1 afterwards means that both successful calls gave their reference back.
    EXPECT_EQ(poke(widget), R"({"returnValue":2})");
    EXPECT_EQ(gadget->uses, 0);
    EXPECT_EQ(widget->header.RefCount, 1);
    Class_Release(&widget);
    Class_Release(&gadget);
}

TEST_F(ApiGenTest, CoreFactoryDeclinesWhatItDoesNotServe) {
    // Class names are compared exactly: another case or a trailing space is enough to be declined.
    const char *names[] = {"xjq.platform", "XJQ.Platform ", "XJQ.Unknown", ""};
    for (const char *name : names) {
        char id[36] = "requested";
        // invoke, release and context start non-null, so the checks can see that a declined call
        // clears them, while the text in id stays as it was.
        InteropInvokeFunction invoke = WidgetDispatch;
        InteropReleaseFunction release = [](void **) { return true; };
        InteropProcessFunction process = nullptr;
        void *context = &id;
        EXPECT_FALSE(
            CoreInterop_CreateInstance(name, id, sizeof id, nullptr, nullptr, &invoke, &release, &process, &context))
            << name;
        EXPECT_EQ(invoke, nullptr);
        EXPECT_EQ(release, nullptr);
        EXPECT_EQ(context, nullptr);
        EXPECT_STREQ(id, "requested");
    }
}

TEST_F(ApiGenTest, ANullOutValueStops) {
    Dictionary *request = Dictionary_Create();
    // EXPECT_EXIT runs the call in a child process, so the exit with code 1 ends that child and
    // the test goes on to release the request.
    EXPECT_EXIT(ApiGen_GetBoolParam(request, "C", "m", "flag", true, nullptr), ::testing::ExitedWithCode(1),
                "ABORT - Pointer is NULL");
    Dictionary_Release(&request);
}

} // namespace
