// The core's script classes as pages call them: every method through Interop_InvokeJson against the real services
// in a private home (answer types, refused arguments), the selection constants, a program run with its output read
// through a pipe, a file digest against sha256sum, a registry round trip, page observers and the driver's --invoke.
#include "net/coreclasses.h"

#include "core/base64.h"
#include "core/credentials.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/interopcallback.h"
#include "core/json.h"
#include "core/linux/platform-machine_internal.h"
#include "core/notification.h"
#include "core/platform-process.h"
#include "core/platform.h"
#include "core/registry.h"
#include "crypto/auth.h"
#include "crypto/crc.h"
#include "net/analytics.h"
#include "net/apigen.h"
#include "net/webget.h"
#include "support/centertest.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Page events handed to the test's page sink, each batch a JSON array.
std::vector<std::string> g_batches;

// Fits the callback slot that NewInstance hands on to Interop_NewInstance. The first two arguments
// go unused, and the batch text is copied into a string of its own, so tests can read it after
// this call has returned.
void CollectBatch(void *, const char *, const char *batch) {
    g_batches.emplace_back(batch);
}

// Replaces each occurrence in a copy of the text. The search resumes behind the inserted text, so
// a replacement that itself contains the searched text is not expanded a second time. The searched
// text must not be empty: an empty one matches at every position, and since each round also makes
// the text longer, the loop would not end.
std::string Replace(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Each test runs between a full start and a full stop of the services, so what one test registers
// or queues is not meant to reach the next. The tests talk to the classes as a page would:
// NewInstance gives an id, Call sends JSON to that id, and Tick lets queued work and events move
// on.
class CoreClassesTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = std::make_unique<xjqtest::TempFolder>("coreclasses");
        const fs::path &home = home_->Path();
        // The file rows of the big table and the digest test put their files below this folder.
        fs::create_directories(home / "work");
        // The last argument makes setenv overwrite an inherited value. These variables belong to
        // the whole process and TearDown leaves them set; the next SetUp points them at its own
        // folder.
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        setenv("XJQ_REGISTRY_ROOT", (home / "registry").c_str(), 1);
        // Nothing a page asks may reach the desktop or the machine: openers and the restart are stand-ins.
        setenv("BROWSER", "/bin/true", 1);
        // The opener is a program that succeeds without doing anything, and the one for raised
        // rights is a program that fails, so a request for more rights ends in a refusal instead
        // of a prompt.
        PlatformLaunchPaths paths;
        paths.xdgOpen = "/bin/true";
        paths.pkexec = "/bin/false";
        Platform_SetLaunchPathsForTesting(&paths);
        // /bin/false ends with a non-zero status, which is why the table expects the page's reboot
        // call to answer false.
        PlatformMachine_SetRebootProgram("/bin/false");
        PlatformMachine_SetInhibitFunction([] { return -1; });
        // Credentials are held by the memory backend, so the rows that set, read and remove them
        // give the same answers on a machine without a keyring.
        Platform_SetCredentialBackend(CredentialBackend_Memory);

        // The notification center comes up first and goes down last, because the other services
        // and the page classes send and hear notifications through it.
        xjqtest::StartNotificationCenter();
        Auth_Start();
        WebGet_Init();
        Interop_Init();
        // Registering needs a running interop layer, and the instances need the registration:
        // Interop_NewInstance finds a class by the name given here.
        CoreClasses_RegisterLibrary();
        // The vector is a global and outlives the fixture, so a batch left by an earlier test
        // would otherwise count as this test's delivery.
        g_batches.clear();
    }
    void TearDown() override {
        Interop_Uninit();
        WebGet_Shutdown();
        Auth_Stop();
        xjqtest::StopNotificationCenter();
        PlatformMachine_SetInhibitFunction(nullptr);
        PlatformMachine_SetRebootProgram(nullptr);
        Platform_SetLaunchPathsForTesting(nullptr);
        // The folder is given up last, since the services may use files in it until they have
        // stopped.
        home_.reset();
    }

    std::string Home() const { return home_->Path().string(); }

    // Creates an instance and returns its id. A failure is recorded but does not end the test, so
    // the calls that follow with the unusable id fail as well; look at the first failure. The
    // fixture's address is passed as owner, which gives all instances of one test the same owner,
    // and the observer tests rely on that sharing.
    std::string NewInstance(const char *className, InteropExecuteFunction ownerCallback = nullptr) {
        std::string id;
        EXPECT_TRUE(Interop_NewInstance(className, &id, this, this, ownerCallback)) << className;
        return id;
    }

    // The compact JSON answer of the call, or "failed".
    std::string Call(const std::string &id, const std::string &json) {
        // When the call fails, whatever was already written to the stream is dropped, so a test
        // sees either a whole answer or the one word.
        std::ostringstream out;
        return Interop_InvokeJson(id.c_str(), json.c_str(), &out) ? out.str() : std::string("failed");
    }

    // One sweep of the main loop: the notification pump, the instances' per-tick steps and the page delivery.
    void Tick() {
        // The sweep moves from source to page: work queued for the main thread runs first, then
        // the notifications it may have fired are pumped, and the page delivery comes after both.
        // An event raised early in a sweep can therefore reach the page's sink in the same sweep.
        xjqtest::PumpMainThread();
        NotificationCenter_Pump();
        Interop_RemoveReleased();
        Interop_DeliverCallbacks();
        // Gives child processes and other threads time to move on between sweeps. It also turns a
        // tick count into a time limit: 2000 ticks last at least ten seconds.
        Platform_Sleep(5);
    }

    // Held by pointer so that the folder lives exactly from SetUp to TearDown, not for the
    // lifetime of the fixture object.
    std::unique_ptr<xjqtest::TempFolder> home_;
};

// The type letter of the answer's "returnValue" as a page sees it: b, t, d, and for numbers i (a whole number
// written without fraction or exponent) or r (any number); '-' for a failed call, '?' for anything else.
char AnswerType(const std::string &answer, char expected) {
    if (answer == "failed")
        return '-';
    Dictionary *root = Dictionary_Create();
    Json json;
    Json_Init(&json, root, true);
    // Stays as it is when the answer does not parse or has no "returnValue", which the caller then
    // reports as a type mismatch.
    char type = '?';
    uint32_t itemType = DictionaryType_Unknown;
    if (Json_ParseText(&json, answer.c_str()) &&
        Dictionary_GetTypeByKey(Dictionary_Unwrap(root), "returnValue", &itemType)) {
        // The number is cut out of the raw text because parsing loses how it was written. For
        // {"returnValue":300000} the slice starts behind the colon and ends before the brace,
        // giving 300000, which has no point or exponent and counts as i. A string value holding a
        // comma would be cut short, but the slice is used for numbers only.
        const std::string key = "\"returnValue\":";
        const size_t at = answer.find(key) + key.size();
        const std::string number = answer.substr(at, answer.find_first_of(",}", at) - at);
        if (itemType == DictionaryType_Boolean)
            type = 'b';
        else if (itemType == DictionaryType_String)
            type = 't';
        else if (itemType == DictionaryType_Dictionary)
            type = 'd';
        else if (itemType == DictionaryType_Int64 || itemType == DictionaryType_Float64)
            type = expected == 'r' || number.find_first_of(".eE") != std::string::npos ? 'r' : 'i';
    }
    // Reached on the parse failure path too, so the tree is released whatever the outcome.
    Dictionary_Release(&root);
    return type;
}

// Walks the method table of each class and compares the stored constant with the checksum of the
// method's name. A renamed method whose constant was not recomputed shows up here, and so does a
// method added without raising the total.
TEST_F(CoreClassesTest, EveryConstantIsTheCrcOfItsNameButTheFourNamedByWhatTheyDo) {
    const char *classes[] = {"XJQ.Platform", "XJQ.FileSystem",         "XJQ.Registry", "XJQ.Process",  "XJQ.Pipe",
                             "XJQ.HashFile", "XJQ.NotificationCenter", "XJQ.WebGet",   "XJQ.Analytics"};
    // For these four the constant must differ from the checksum of the name. A fifth exception has
    // to be added here, or its row fails the equality check.
    const std::string named[] = {"formatHttpDate", "authenticateFile", "killProcess", "retainInteropReference"};
    size_t total = 0;
    for (const char *className : classes) {
        CoreClassMethodName method{};
        // Starting at zero and asking for strictly greater values proves three things at once: the
        // table is in ascending order, no two methods of a class share a constant, and no constant
        // is zero.
        uint32_t previous = 0;
        // The loop ends at the first index the class does not have. A class name that is not found
        // would end it at once without any failure, which is why the total is checked afterwards.
        for (size_t index = 0; CoreClasses_GetMethod(className, index, &method); ++index, ++total) {
            EXPECT_GT(method.hash, previous) << className << "." << method.name << " out of order";
            previous = method.hash;
            // The checksum starts from zero and covers the characters of the name without the
            // terminating null.
            const uint32_t crc = CRC_Compute(0, method.name, strlen(method.name));
            if (std::find(std::begin(named), std::end(named), method.name) != std::end(named))
                EXPECT_NE(method.hash, crc) << className << "." << method.name;
            else
                EXPECT_EQ(method.hash, crc) << className << "." << method.name;
        }
    }
    // 35 + 21 + 11 + 26 + 8 + 7 + 8 + 6 + 7 methods.
    EXPECT_EQ(total, 129u);
    // Class names are matched with their case: the lower-case spelling finds nothing, even at
    // index 0, which exists for the proper name.
    CoreClassMethodName method{};
    EXPECT_FALSE(CoreClasses_GetMethod("xjq.platform", 0, &method));
}

// Shows that the constant alone selects the method. The dispatchers are called directly with a
// "method" text that fits no method, so a correct answer can only come from the constant. At the
// end one method is called by its name through the ordinary path.
TEST_F(CoreClassesTest, MethodsNamedByUseAnswerToTheirConstantAndToTheirName) {
    struct Case {
        // The class's own dispatcher, called without going through Interop_InvokeJson.
        InteropInvokeFunction dispatch;
        uint32_t constant;
        const char *arguments; // JSON members beside "method"
        const char *answer;
    } cases[] = {
        {Platform_Dispatch, 0x07bfa61d, R"("date":0)", R"({"returnValue":"Thu, 01 Jan 1970 00:00:00 GMT"})"},
        {Platform_Dispatch, 0x4ad55b1c, R"("certStoreName":"app","path":"/nonexistent")", R"({"returnValue":false})"},
        {Platform_Dispatch, 0x73eb7a99, R"("id":-5,"exitCode":0)", R"({"returnValue":false})"},
        {NotificationCenter_Dispatch, 0x9bef5c22, R"("instanceId":"untracked")", R"({"returnValue":false})"},
    };
    for (const Case &c : cases) {
        Dictionary *root = Dictionary_Create();
        Json json;
        Json_Init(&json, root, true);
        // The pieces join into one object: the first case becomes {"method":"page name","date":0}.
        ASSERT_TRUE(Json_ParseText(&json, (std::string(R"({"method":"page name",)") + c.arguments + "}").c_str()));
        Dictionary *request = Dictionary_Unwrap(root);
        // The dispatcher reads the constant from this key. It is set by hand here because the call
        // bypasses the interop layer; without it the dispatcher refuses the request, as the test
        // of argument errors shows.
        Dictionary_SetInt64ByKey(request, "#methodHash", c.constant);
        Dictionary *response = Dictionary_Create();
        // No object is passed: the methods chosen here belong to the program as a whole and answer
        // without an instance.
        EXPECT_TRUE(c.dispatch(nullptr, request, response)) << c.arguments;
        std::ostringstream text;
        Json writer;
        Json_Init(&writer, response, true);
        Json_WriteToOutputStream(text, &writer);
        // The writer puts out the members of the response without enclosing braces, so they are
        // added before comparing: "returnValue":false becomes {"returnValue":false}.
        EXPECT_EQ("{" + text.str() + "}", c.answer) << c.arguments;
        Dictionary_Release(&response);
        Dictionary_Release(&root);
    }
    // Going by name still has to work although the constant is not the checksum of the name, so
    // the name must be mapped to the constant on the way to the dispatcher.
    const std::string platform = NewInstance("XJQ.Platform");
    EXPECT_EQ(Call(platform, R"({"method":"formatHttpDate","date":0})"),
              R"({"returnValue":"Thu, 01 Jan 1970 00:00:00 GMT"})");
}

// Sends a long list of calls to one instance of each class, in order, and checks the type of each
// answer and, where it is predictable, the exact text. The instances and the files are shared by
// all rows, so later rows build on what earlier ones left behind.
TEST_F(CoreClassesTest, EveryMethodAnswersWithItsTypeAndRefusesBadArguments) {
    const std::string platform = NewInstance("XJQ.Platform");
    const std::string files = NewInstance("XJQ.FileSystem");
    const std::string registry = NewInstance("XJQ.Registry");
    const std::string process = NewInstance("XJQ.Process");
    const std::string pipe = NewInstance("XJQ.Pipe");
    const std::string hash = NewInstance("XJQ.HashFile");
    const std::string center = NewInstance("XJQ.NotificationCenter");
    const std::string webget = NewInstance("XJQ.WebGet");
    const std::string analytics = NewInstance("XJQ.Analytics");
    // Five bytes without a line end, which is where the sizes of 5 in the file and hash rows come
    // from. The unnamed stream is closed at the end of the statement, so the text is on disk
    // before the first row runs.
    std::ofstream(Home() + "/work/a.txt") << "hello";
    // Stays empty, so directoryIsEmpty answers true for it, and a fileErase aimed at it must leave
    // it in place: the row after that erase still finds the directory.
    fs::create_directories(Home() + "/work/folder");

    // One call and what is expected of it. A row that needs preparation gets it from the rows
    // above it, not from fields of its own.
    struct Row {
        // Points at one of the id strings above, which therefore have to outlive the table.
        const std::string *instance;
        const char *call; // $H is the home folder
        // A failed call and an answer of false are different results. Leaving out "permissions"
        // makes the access call fail, marked '-', while killProcess with id 0 is a valid call that
        // answers false, marked 'b'.
        char type;        // of "returnValue"; '-' for a failed call
        // Null where the answer depends on the machine or the moment, such as a user name, a
        // process id or a file time; only the type is checked then.
        const char *answer = nullptr;
    };
    // Keep the order when adding rows. The second of two identical fileCopy rows answers false
    // only because the first made b.txt, which is then renamed to c.txt and erased. Registry
    // values are written, read and deleted with their key. The pipe refuses a write until its
    // start row. Among the values, 1099511627776 is 2 to the power of 40 and needs more than 32
    // bits, and AAEC is base64 for the bytes 0, 1 and 2.
    const Row rows[] = {
        // XJQ.Platform
        {&platform, R"({"method":"access","path":"$H/work","permissions":3,"recurse":false})", 'b',
         R"({"returnValue":true})"},
        {&platform, R"({"method":"access","path":"$H/work","recurse":false})", '-'},
        {&platform, R"({"method":"access","path":"$H/work","permissions":"3","recurse":false})", '-'},
        {&platform, R"({"method":"formatHttpDate","date":86400})", 't',
         R"({"returnValue":"Fri, 02 Jan 1970 00:00:00 GMT"})"},
        {&platform, R"({"method":"urlOpen","url":"http://127.0.0.1/"})", 'b'},
        {&platform, R"({"method":"getUserLanguage"})", 't'},
        {&platform, R"({"method":"getCredential","target":"nothing"})", 'b',
         R"({"returnValue":false,"username":"","password":""})"},
        {&platform, R"({"method":"setEnvironmentVariable","name":"XJQ_CLASS_TEST","value":"v"})", 'b',
         R"({"returnValue":true})"},
        {&platform, R"({"method":"getEnvironmentVariable","name":"XJQ_CLASS_TEST"})", 't', R"({"returnValue":"v"})"},
        {&platform, R"({"method":"getEnvironmentVariable"})", '-'},
        {&platform, R"({"method":"unsetEnvironmentVariable","name":"XJQ_CLASS_TEST"})", 'b', R"({"returnValue":true})"},
        {&platform, R"({"method":"getEnvironmentVariable","name":"XJQ_CLASS_TEST"})", 't', R"({"returnValue":""})"},
        {&platform, R"({"method":"getCurrentProcessId"})", 'i'},
        {&platform, R"({"method":"getProcessPath","id":1})", 't'},
        {&platform, R"({"method":"getProcessPath","id":"1"})", '-'},
        {&platform, R"({"method":"getDataStore"})", 't'},
        {&platform, R"({"method":"getBitness"})", 'i', R"({"returnValue":64})"},
        {&platform, R"({"method":"findWindow","caption":"no such window","className":"","searchOnlyVisible":true})",
         'b', R"({"returnValue":false})"},
        {&platform,
         R"({"method":"setWebCredential","accessType":2,"host":"127.0.0.1","realm":"r","username":"u","password":"p"})",
         'b', R"({"returnValue":true})"},
        {&platform, R"({"method":"getWebCredential","accessType":2,"host":"127.0.0.1","realm":"r"})", 'b',
         R"({"returnValue":true,"username":"u","password":"p"})"},
        {&platform, R"({"method":"removeWebCredential","accessType":2,"host":"127.0.0.1","realm":"r"})", 'b',
         R"({"returnValue":true})"},
        {&platform, R"({"method":"authenticateFile","certStoreName":"app","path":"$H/work/a.txt"})", 'b',
         R"({"returnValue":false})"},
        {&platform, R"({"method":"getUserName"})", 't'},
        {&platform, R"({"method":"getName"})", 't', R"({"returnValue":"Linux"})"},
        {&platform, R"({"method":"getShortName"})", 't', R"({"returnValue":"linux"})"},
        {&platform, R"({"method":"setCredential","target":"page","username":"u","password":"p"})", 'b',
         R"({"returnValue":true})"},
        {&platform, R"({"method":"getCredential","target":"page"})", 'b',
         R"({"returnValue":true,"username":"u","password":"p"})"},
        {&platform, R"({"method":"removeCredential","target":"page"})", 'b', R"({"returnValue":true})"},
        {&platform, R"({"method":"killProcess","id":0,"exitCode":1})", 'b', R"({"returnValue":false})"},
        {&platform,
         R"({"method":"createShortcut","executable":"/bin/true","parameter":"","iconId":0,"location":"$H/menu","description":"tool","iconLocation":"","flags":0})",
         'b', R"({"returnValue":true})"},
        {&platform, R"({"method":"removeShortcut","location":"$H/menu","description":"tool"})", 'b',
         R"({"returnValue":true})"},
        {&platform, R"({"method":"getModuleDistribution"})", 't', R"({"returnValue":"linux64"})"},
        {&platform, R"({"method":"terminateProcess","id":0})", 'b', R"({"returnValue":false})"},
        {&platform, R"({"method":"reboot"})", 'b', R"({"returnValue":false})"},
        {&platform, R"({"method":"preventSystemSleep","prevent":false})", 'b', R"({"returnValue":true})"},
        {&platform, R"({"method":"getFileDataStore","path":"$H/work/a.txt"})", 't', R"({"returnValue":""})"},
        {&platform, R"({"method":"getUserCountry"})", 't'},
        {&platform, R"({"method":"translateError","error":2})", 't'},
        {&platform, R"({"method":"findProcess","path":"/no/such/program"})", 'i', R"({"returnValue":0})"},
        {&platform, R"({"method":"shellOpen","path":"$H/work/a.txt"})", 'b'},
        {&platform, R"({"method":"getSystemTheme"})", 't'},
        {&platform, R"({"method":"noSuchMethod"})", '-'},
        // XJQ.FileSystem
        {&files, R"({"method":"pathResolve","path":"~/work/../work/a.txt"})", 't',
         R"({"returnValue":"$H/work/a.txt"})"},
        {&files, R"({"method":"directoryIsEmpty","path":"$H/work/folder","ignoreMetadata":"yes"})", 'b',
         R"({"returnValue":true})"},
        {&files, R"({"method":"pathConvertToUrl","path":"/tmp/a b"})", 't'},
        {&files, R"({"method":"directoryIsEmpty","path":"$H/work/none"})", 'b', R"({"returnValue":false})"},
        {&files, R"({"method":"pathConvertFromUrl","url":"file:///tmp/a"})", 't', R"({"returnValue":"/tmp/a"})"},
        {&files, R"({"method":"pathConvertFromUrl","url":"file:///tmp/a%20b"})", 't', R"({"returnValue":"/tmp/a b"})"},
        {&files, R"({"method":"pathParseExtension","path":"/x/a.txt","includeDot":true})", 't',
         R"({"returnValue":".txt"})"},
        {&files, R"({"method":"pathParseExtension","path":"/x/a.txt"})", '-'},
        {&files, R"({"method":"directoryCreate","path":"$H/work/made/deep"})", 'i', R"({"returnValue":0})"},
        {&files, R"({"method":"setGroup","path":"$H/work/a.txt","type":"Users"})", 'b'},
        {&files, R"({"method":"directoryExists","path":"$H/work/made/deep"})", 'b', R"({"returnValue":true})"},
        {&files, R"({"method":"fileGetSize","path":"$H/work/a.txt"})", 'i', R"({"returnValue":5})"},
        {&files, R"({"method":"fileGetSize","path":"$H/work/none"})", 'i', R"({"returnValue":-1})"},
        {&files,
         R"({"method":"fileCopy","sourceFilename":"$H/work/a.txt","targetFilename":"$H/work/b.txt","failIfExists":true})",
         'b', R"({"returnValue":true})"},
        {&files,
         R"({"method":"fileCopy","sourceFilename":"$H/work/a.txt","targetFilename":"$H/work/b.txt","failIfExists":true})",
         'b', R"({"returnValue":false})"},
        {&files, R"({"method":"pathParseDirectory","path":"/x/y/a.txt"})", 't'},
        {&files, R"({"method":"fileExists","path":"$H/work/b.txt"})", 'b', R"({"returnValue":true})"},
        {&files, R"({"method":"pathParseName","path":"/x/a.txt","removeExtension":true})", 't',
         R"({"returnValue":"a"})"},
        {&files, R"({"method":"getFreeDiskSpace","path":"$H"})", 'i'},
        {&files, R"({"method":"pathFixSlash","path":"/x\\y","trailingSlash":true})", 't'},
        {&files, R"({"method":"getCreationTime","path":"$H/work/a.txt"})", 'r'},
        {&files, R"({"method":"getModifiedTime","path":"$H/work/a.txt"})", 'r'},
        {&files, R"({"method":"pathCompare","path":"/x/A","comparePath":"/x/a","ignoreCase":true})", 'b',
         R"({"returnValue":true})"},
        {&files, R"({"method":"fileRename","sourceFilename":"$H/work/b.txt","targetFilename":"$H/work/c.txt"})", 'b',
         R"({"returnValue":true})"},
        {&files, R"({"method":"fileErase","path":"$H/work/c.txt"})", 'i', R"({"returnValue":0})"},
        {&files, R"({"method":"fileErase","path":"$H/work/folder"})", 'i', R"({"returnValue":0})"},
        {&files, R"({"method":"directoryExists","path":"$H/work/folder"})", 'b', R"({"returnValue":true})"},
        {&files, R"({"method":"directoryErase","path":"$H/work/made"})", 'i', R"({"returnValue":0})"},
        // XJQ.Registry
        {&registry,
         R"({"method":"setString","view":"default","security":"default","type":"user","key":"Software\\T","name":"s","value":"text"})",
         'b', R"({"returnValue":true})"},
        {&registry,
         R"({"method":"getString","view":"default","type":"USER","key":"Software\\T","name":"s","defaultValue":"d"})",
         't', R"({"returnValue":"text"})"},
        {&registry,
         R"({"method":"setInt32","view":"default","security":"default","type":"user","key":"Software\\T","name":"i","value":-7})",
         'b', R"({"returnValue":true})"},
        {&registry,
         R"({"method":"getInt32","view":"default","type":"user","key":"Software\\T","name":"i","defaultValue":3})", 'i',
         R"({"returnValue":-7})"},
        {&registry,
         R"({"method":"getInt32","view":"default","type":"user","key":"Software\\T","name":"missing","defaultValue":3})",
         'i', R"({"returnValue":3})"},
        {&registry,
         R"({"method":"setInt64","view":"default","security":"default","type":"user","key":"Software\\T","name":"q","value":1099511627776})",
         'b', R"({"returnValue":true})"},
        {&registry,
         R"({"method":"getInt64","view":"default","type":"user","key":"Software\\T","name":"q","defaultValue":0})", 'i',
         R"({"returnValue":1099511627776})"},
        {&registry,
         R"({"method":"setData","view":"default","security":"default","type":"user","key":"Software\\T","name":"b","value":"AAEC"})",
         'b', R"({"returnValue":true})"},
        {&registry,
         R"({"method":"getData","view":"default","type":"user","key":"Software\\T","name":"b","defaultValue":""})", 't',
         R"({"returnValue":"AAEC"})"},
        {&registry,
         R"({"method":"getData","view":"default","type":"user","key":"Software\\T","name":"none","defaultValue":""})",
         't', R"({"returnValue":""})"},
        {&registry,
         R"({"method":"getData","view":"default","type":"user","key":"Software\\T","name":"none","defaultValue":"!!!"})",
         '-'},
        {&registry, R"({"method":"deleteValue","view":"default","type":"user","key":"Software\\T","name":"s"})", 'b',
         R"({"returnValue":true})"},
        {&registry, R"({"method":"keyExists","view":"default","type":"user","key":"Software\\T"})", 'b',
         R"({"returnValue":true})"},
        {&registry, R"({"method":"deleteKey","view":"default","type":"user","key":"Software\\T"})", 'b',
         R"({"returnValue":true})"},
        {&registry, R"({"method":"keyExists","view":"default","type":"user","key":"Software\\T"})", 'b',
         R"({"returnValue":false})"},
        {&registry, R"({"method":"keyExists","view":"default","type":"nowhere","key":"Software\\T"})", '-'},
        {&registry,
         R"({"method":"setInt32","view":"default","security":"default","type":"nowhere","key":"Software\\T","name":"i","value":1})",
         '-'},
        {&registry, R"({"method":"setInt32","view":"default","type":"user","key":"Software\\T","name":"i","value":1})",
         '-'},
        // XJQ.Process
        {&process, R"({"method":"setDigest","type":"MD4","value":"00"})", 'b', R"({"returnValue":false})"},
        {&process, R"({"method":"setDigest","type":"sha256","value":"AB"})", 'b', R"({"returnValue":true})"},
        {&process, R"({"method":"getDigest"})", 't', R"({"returnValue":"ab"})"},
        {&process, R"({"method":"setAuthenticateTarget","authenticateTarget":""})", 'b', R"({"returnValue":true})"},
        {&process, R"({"method":"getAuthenticateTarget"})", 't', R"({"returnValue":""})"},
        {&process, R"({"method":"getStdout"})", 'd', R"({"returnValue":{}})"},
        {&process, R"({"method":"getStdin"})", 'd', R"({"returnValue":{}})"},
        {&process, R"({"method":"getStderr"})", 'd', R"({"returnValue":{}})"},
        {&process, R"({"method":"setShowWindow","showWindow":false})", 'b', R"({"returnValue":true})"},
        {&process, R"({"method":"getShowWindow"})", 'b', R"({"returnValue":false})"},
        {&process, R"({"method":"setDigestTarget","digestTarget":"$H/work/a.txt"})", 'b', R"({"returnValue":true})"},
        {&process, R"({"method":"getDigestTarget"})", 't', R"({"returnValue":"$H/work/a.txt"})"},
        {&process, R"({"method":"setArguments","arguments":"-n x"})", 'b', R"({"returnValue":true})"},
        {&process, R"({"method":"getArguments"})", 't', R"({"returnValue":"-n x"})"},
        {&process, R"({"method":"setStdout","stdout":{"instanceId":"00000000000000000000000000000000"}})", 'b',
         R"({"returnValue":false})"},
        {&process, R"({"method":"setStderr","stderr":"{\"instanceId\":\"\"}"})", 'b', R"({"returnValue":true})"},
        {&process, R"({"method":"setStdin","stdin":"not json"})", '-'},
        {&process, R"({"method":"setWorkingDirectory","workingDirectory":"$H"})", 'b', R"({"returnValue":true})"},
        {&process, R"({"method":"getWorkingDirectory"})", 't', R"({"returnValue":"$H"})"},
        {&process, R"({"method":"setApplicationName","applicationName":""})", 'b', R"({"returnValue":true})"},
        {&process, R"({"method":"getApplicationName"})", 't', R"({"returnValue":""})"},
        {&process, R"({"method":"setElevationRights","elevationRights":2})", 'b', R"({"returnValue":true})"},
        {&process, R"({"method":"getElevationRights"})", 'i', R"({"returnValue":2})"},
        {&process, R"({"method":"setAuthenticateCertStore","authenticateCertStore":"app"})", 'b',
         R"({"returnValue":true})"},
        {&process, R"({"method":"launch"})", 'b', R"({"returnValue":false})"},
        {&process, R"({"method":"getRunningTime"})", 'r'},
        {&process, R"({"method":"getId"})", 'i', R"({"returnValue":0})"},
        // XJQ.Pipe
        {&pipe, R"({"method":"setOpenExisting","openExisting":false})", 'b', R"({"returnValue":true})"},
        {&pipe, R"({"method":"getOpenExisting"})", 'b', R"({"returnValue":false})"},
        {&pipe, R"({"method":"setName","name":""})", 'b', R"({"returnValue":true})"},
        {&pipe, R"({"method":"getName"})", 't', R"({"returnValue":""})"},
        {&pipe, R"({"method":"setBufferSize","bufferSize":0})", 'b', R"({"returnValue":false})"},
        {&pipe, R"({"method":"setBufferSize","bufferSize":8192})", 'b', R"({"returnValue":true})"},
        {&pipe, R"({"method":"getBufferSize"})", 'i', R"({"returnValue":8192})"},
        {&pipe, R"({"method":"write","buffer":"aGk="})", 'b', R"({"returnValue":false})"},
        {&pipe, R"({"method":"start"})", 'b', R"({"returnValue":true})"},
        {&pipe, R"({"method":"write","buffer":""})", 'b'},
        {&pipe, R"({"method":"write","buffer":"!!!"})", '-'},
        // XJQ.HashFile
        {&hash, R"({"method":"setAlgorithm","algorithm":"nope"})", 'b', R"({"returnValue":false})"},
        {&hash, R"({"method":"setAlgorithm","algorithm":"SHA256"})", 'b', R"({"returnValue":true})"},
        {&hash, R"({"method":"setPath","path":"$H/work/a.txt"})", 'b', R"({"returnValue":true})"},
        {&hash, R"({"method":"getPath"})", 't', R"({"returnValue":"$H/work/a.txt"})"},
        {&hash, R"({"method":"start"})", 'b', R"({"returnValue":true})"},
        {&hash, R"({"method":"getFileSize"})", 'i', R"({"returnValue":5})"},
        {&hash, R"({"method":"getBytesLeft"})", 'i', R"({"returnValue":5})"},
        {&hash, R"({"method":"getDigest"})", 't'},
        // XJQ.NotificationCenter
        {&center, R"({"method":"addObserver","type":"Page","notification":"Hello","callbackId":"g"})", 'b',
         R"({"returnValue":true})"},
        {&center,
         R"({"method":"addInstanceObserver","type":"Page","notification":"Hello","sender":"one","callbackId":"i"})",
         'b', R"({"returnValue":true})"},
        {&center, R"({"method":"fire","type":"Page","notification":"Hello","sender":"one","info":"{\"a\":1}"})", 'b',
         R"({"returnValue":true})"},
        {&center, R"({"method":"fire","type":"Page","notification":"Hello","sender":"one","info":"{broken"})", '-'},
        {&center,
         R"({"method":"fireAfterDelay","type":"Page","notification":"Hello","sender":"Global","delay":0,"info":{}})",
         'b', R"({"returnValue":true})"},
        {&center,
         R"({"method":"removeInstanceObserver","type":"Page","notification":"Hello","sender":"one","callbackId":"i"})",
         'b', R"({"returnValue":true})"},
        {&center, R"({"method":"removeObserver","type":"Page","notification":"Hello","callbackId":"g"})", 'b',
         R"({"returnValue":true})"},
        {&center, R"({"method":"removeObserver","type":"Page","notification":"Hello","callbackId":"unknown"})", 'b',
         R"({"returnValue":false})"},
        {&center, R"({"method":"retainInteropReference","instanceId":"untracked"})", 'b', R"({"returnValue":false})"},
        {&center, R"({"method":"releaseInteropReference","instanceId":"untracked"})", 'b', R"({"returnValue":false})"},
        {&center, R"({"method":"retainInteropReference"})", '-'},
        // XJQ.WebGet
        {&webget, R"({"method":"redirect","flags":0,"url":"http://127.0.0.1/a"})", 't',
         R"({"returnValue":"http://127.0.0.1/a"})"},
        {&webget, R"({"method":"redirectAddMacro","key":"host","value":"127.0.0.1"})", 'b', R"({"returnValue":true})"},
        {&webget,
         R"({"method":"redirectAdd","name":"r","flags":0,"mutable":true,"pattern":"^http://old/","replacement":"http://new/","compileOptions":0,"subOptions":0})",
         'b', R"({"returnValue":true})"},
        {&webget,
         R"({"method":"redirectAdd","name":"bad","flags":0,"mutable":true,"pattern":"(","replacement":"","compileOptions":0,"subOptions":0})",
         'b', R"({"returnValue":false})"},
        {&webget, R"({"method":"redirectAdd","name":"r","flags":0,"mutable":true,"pattern":"^x"})", '-'},
        {&webget, R"({"method":"redirect","flags":0,"url":"http://old/p"})", 't', R"({"returnValue":"http://new/p"})"},
        {&webget, R"({"method":"redirectRemove","name":"r"})", 'b', R"({"returnValue":true})"},
        {&webget, R"({"method":"redirectRemoveMacro","key":"host"})", 'b', R"({"returnValue":true})"},
        {&webget, R"({"method":"redirectClearAll"})", 'b', R"({"returnValue":true})"},
        // XJQ.Analytics
        {&analytics, R"({"method":"setEnabled","enabled":true})", 'b', R"({"returnValue":true})"},
        {&analytics, R"({"method":"extend","info":{"product":"test"}})", 'b', R"({"returnValue":true})"},
        {&analytics, R"({"method":"extend","info":"not json"})", '-'},
        {&analytics, R"({"method":"sendEvent","eventName":"PageEvent","info":"{\"a\":1}"})", 'b',
         R"({"returnValue":true})"},
        {&analytics, R"({"method":"sendEvent","info":{}})", '-'},
        {&analytics, R"({"method":"setEnabled","enabled":false})", 'b', R"({"returnValue":true})"},
        {&analytics, R"({"method":"sendEvent","eventName":"PageEvent","info":{}})", 'b', R"({"returnValue":false})"},
        {&analytics, R"({"method":"setKey","key":"k"})", 'b', R"({"returnValue":true})"},
        {&analytics, R"({"method":"setEndpoint","endpoint":"http://127.0.0.1:9/"})", 'b', R"({"returnValue":true})"},
        {&analytics, R"({"method":"getSessionId"})", 't'},
        {&analytics, R"({"method":"getMachineId"})", 't'},
    };
    // Failures do not stop the loop, so one run reports all rows that differ. Because rows share
    // state, a single broken call can also fail the rows that depend on it; start reading at the
    // first one.
    for (const Row &row : rows) {
        // The folder's path goes into the JSON text as it is, without escaping, so it must not
        // hold quotes or backslashes.
        const std::string call = Replace(row.call, "$H", Home());
        const std::string answer = Call(*row.instance, call);
        EXPECT_EQ(AnswerType(answer, row.type), row.type) << call << " -> " << answer;
        if (row.answer != nullptr) {
            // Compares the whole text, so an extra or missing member counts as a difference:
            // getCredential for an unknown target must still carry an empty "username" and
            // "password" beside false.
            EXPECT_EQ(answer, Replace(row.answer, "$H", Home())) << call;
        }
    }
}

// Checks the console text beside the result. A required argument that is absent and one of the
// wrong type give different messages, while an optional argument of the wrong type leaves no
// message and lets the call go on.
TEST_F(CoreClassesTest, ArgumentErrorsNameTheClassMethodAndKey) {
    const std::string platform = NewInstance("XJQ.Platform");
    const std::string files = NewInstance("XJQ.FileSystem");
    // Collects what the calls inside the lambda print, so the checks below see the lines of these
    // four calls together.
    const std::string log = xjqtest::ConsoleLog([&] {
        EXPECT_EQ(Call(platform, R"({"method":"getEnvironmentVariable"})"), "failed");
        // The key is present but holds a boolean where a number is needed, so this must give the
        // type message and not the one for a missing key.
        EXPECT_EQ(Call(platform, R"({"method":"getProcessPath","id":true})"), "failed");
        // "arguments" is optional and expects text; the number is ignored and the call still gives
        // an answer.
        EXPECT_NE(Call(platform, R"({"method":"shellOpen","path":"/tmp","arguments":5})"), "failed");
        // An optional flag sent as text is taken as absent, without a line.
        EXPECT_NE(Call(files, R"({"method":"directoryIsEmpty","path":"/tmp","ignoreMetadata":"yes"})"), "failed");
    });
    // The message uses the class name without its "XJQ." prefix, followed by the method and the
    // key.
    EXPECT_NE(log.find("Parameter missing (Platform.getEnvironmentVariable::name)"), std::string::npos) << log;
    EXPECT_NE(log.find("Incorrect parameter type (Platform.getProcessPath::id)"), std::string::npos) << log;
    EXPECT_EQ(log.find("shellOpen"), std::string::npos) << log;
    EXPECT_EQ(log.find("directoryIsEmpty"), std::string::npos) << log;

    // A call that reaches the dispatcher without its hash selects nothing.
    Dictionary *request = Dictionary_Create();
    Dictionary *response = Dictionary_Create();
    Dictionary_SetStringByKey(request, "method", "getBitness");
    // The message can still name getBitness because that text is read from "method", but the text
    // alone does not select anything.
    const std::string missingHash =
        xjqtest::ConsoleLog([&] { EXPECT_FALSE(Platform_Dispatch(nullptr, request, response)); });
    EXPECT_NE(missingHash.find("Method lookup hash not found (Platform.getBitness)"), std::string::npos);
    // A refused request leaves the response untouched, without even a "returnValue".
    EXPECT_EQ(Dictionary_GetCount(response), 0u);
    Dictionary_Release(&request);
    Dictionary_Release(&response);
}

// Follows a whole run as a page would drive it: pipe and process are set up and joined, observers
// are added, the program is launched, and the output and exit code are then gathered from the
// event batches.
TEST_F(CoreClassesTest, APageRunsEchoWithItsOutputThroughAPipe) {
    // Only this instance is given the sink; the events of the pipe and the process reach the page
    // through the observers registered on it.
    const std::string center = NewInstance("XJQ.NotificationCenter", CollectBatch);
    const std::string pipe = NewInstance("XJQ.Pipe");
    const std::string process = NewInstance("XJQ.Process");
    EXPECT_EQ(Call(pipe, R"({"method":"start"})"), R"({"returnValue":true})");
    EXPECT_EQ(Call(process, R"({"method":"setApplicationName","applicationName":"/bin/echo"})"),
              R"({"returnValue":true})");
    EXPECT_EQ(Call(process, R"({"method":"setArguments","arguments":"through the pipe"})"), R"({"returnValue":true})");
    // Started as this process's own user: a test running as root has no desktop user to hand the program to.
    EXPECT_EQ(Call(process, R"({"method":"setElevationRights","elevationRights":2})"), R"({"returnValue":true})");
    // The pipe is handed over by its id inside an object, the same form in which getStdout gives
    // it back below.
    EXPECT_EQ(Call(process, R"({"method":"setStdout","stdout":{"instanceId":")" + pipe + "\"}}"),
              R"({"returnValue":true})");
    EXPECT_EQ(Call(process, R"({"method":"getStdout"})"), R"({"returnValue":{"instanceId":")" + pipe + "\"}}");
    // The type in lower case still matches the class's notifications.
    const std::tuple<const char *, const char *, std::string> observers[] = {{"Pipe", "Read", pipe},
                                                                             {"process", "Complete", process}};
    // Both observers are in place before the launch, so a program as short as echo cannot finish
    // before anyone listens. Each is tied to the id of its sender, so other pipes and processes
    // would not be heard, and the callback ids become page-Read and page-Complete.
    for (const auto &[type, notification, sender] : observers)
        EXPECT_EQ(Call(center, std::string(R"({"method":"addInstanceObserver","type":")") + type +
                                   R"(","notification":")" + notification + R"(","sender":")" + sender +
                                   R"(","callbackId":"page-)" + notification + "\"}"),
                  R"({"returnValue":true})");
    // True only says that the program was started. Its end is learned from the Complete
    // notification, and its output from the Read notifications.
    EXPECT_EQ(Call(process, R"({"method":"launch"})"), R"({"returnValue":true})");

    std::string output;
    bool complete = false;
    bool successful = false;
    // Starts at a value other than the expected 0, so an event without an exit code cannot pass
    // for success.
    int64_t exitCode = -1;
    // The completion and the output come from different senders and may arrive in either order, so
    // the loop waits for both. 17 is the length of the expected text: 16 characters of "through
    // the pipe" and the line end that echo adds. If something never arrives, the tick limit ends
    // the loop and the checks below fail.
    for (int tick = 0; tick < 2000 && (!complete || output.size() < 17); ++tick) {
        Tick();
        for (const std::string &batch : g_batches) {
            Dictionary *events = Dictionary_Create();
            Json json;
            Json_Init(&json, events, true);
            ASSERT_TRUE(Json_ParseText(&json, batch.c_str())) << batch;
            // A batch is an array, not an object, so the list is taken out of the container before
            // its events are counted.
            Dictionary *list = Dictionary_UnwrapContainer(events);
            for (int32_t i = 0, n = static_cast<int32_t>(Dictionary_GetCount(list)); i < n; ++i) {
                Dictionary *event = nullptr;
                Dictionary_GetDictionaryByIndex(list, i, &event);
                const char *type = nullptr, *notification = nullptr, *buffer = nullptr;
                Dictionary_GetStringByKey(event, "type", &type);
                Dictionary_GetStringByKey(event, "notification", &notification);
                Dictionary *info = nullptr;
                Dictionary_GetDictionaryByKey(event, "info", &info);
                if (std::string(type) == "Pipe" && std::string(notification) == "Read" &&
                    Dictionary_GetStringByKey(info, "buffer", &buffer)) {
                    // The bytes travel as base64. Output may be split over several Read events, so
                    // the decoded pieces are appended in the order they came.
                    const std::vector<uint8_t> bytes = Base64_Decode(buffer, false);
                    output.append(bytes.begin(), bytes.end());
                }
                // The page hears the names as its observer wrote them.
                if (std::string(type) == "process" && std::string(notification) == "Complete" && !complete) {
                    complete = true;
                    // Read from the first completion event only; the flag set just before keeps
                    // later ones from changing the result.
                    EXPECT_TRUE(Dictionary_GetInt64ByKey(info, "exitCode", &exitCode));
                    EXPECT_TRUE(Dictionary_GetBooleanByKey(info, "successful", &successful));
                }
            }
            Dictionary_Release(&events);
        }
        // Done once all batches of this sweep are read. Without it the next sweep would append the
        // same output again.
        g_batches.clear();
    }
    // The exact text also catches output that came twice or out of order, which the length test in
    // the loop would let through.
    EXPECT_EQ(output, "through the pipe\n");
    EXPECT_TRUE(complete);
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(successful);
}

// Compares the class's digest with that of an independent program over the same file, which is
// large enough that the hashing has to go on over several steps or at least over many reads.
TEST_F(CoreClassesTest, HashFileDigestEqualsSha256sum) {
    const std::string path = Home() + "/work/big.bin";
    {
        // The inner block closes the stream, so all bytes are on disk before the file is hashed.
        std::ofstream out(path, std::ios::binary);
        // Fills the file with bytes that vary but are the same on each run. For i = 1 the product
        // 7919 shifted right by 3 is 989, whose low byte is 221; for i = 2 it is 1979, giving 187.
        // The cast to unsigned matters: the last product, 2375692081, is too large for a signed
        // 32-bit integer but still fits an unsigned one.
        for (int i = 0; i < 300000; ++i)
            out.put(static_cast<char>((static_cast<uint32_t>(i) * 7919u) >> 3));
    }
    const std::string hash = NewInstance("XJQ.HashFile");
    EXPECT_EQ(Call(hash, R"({"method":"setAlgorithm","algorithm":"sha256"})"), R"({"returnValue":true})");
    EXPECT_EQ(Call(hash, R"({"method":"setPath","path":")" + path + "\"}"), R"({"returnValue":true})");
    EXPECT_EQ(Call(hash, R"({"method":"start"})"), R"({"returnValue":true})");
    EXPECT_EQ(Call(hash, R"({"method":"getFileSize"})"), R"({"returnValue":300000})");
    // Starting only prepares the work; the hashing advances during the ticks. The table test shows
    // it, where all 5 bytes are still left right after start and no tick is run. Should the file
    // not be done after 100 ticks, the digest comparison reports it.
    for (int tick = 0; tick < 100 && Call(hash, R"({"method":"getBytesLeft"})") != R"({"returnValue":0})"; ++tick)
        Tick();
    // sha256sum prints 64 hexadecimal digits followed by the file name, so the first 64 characters
    // are the digest. The quotes keep a path with spaces in one argument.
    const std::string expected = xjqtest::CommandOutput("sha256sum '" + path + "'").substr(0, 64);
    // Stops here if the tool gave no usable output, instead of blaming the class for a digest that
    // differs from a fragment.
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(Call(hash, R"({"method":"getDigest"})"), R"({"returnValue":")" + expected + "\"}");
}

// Writes on one side and reads on the other, in both directions, so a mistake that the page's own
// set and get would cancel out between them still shows.
TEST_F(CoreClassesTest, RegistryRoundTripReachesTheStore) {
    const std::string registry = NewInstance("XJQ.Registry");
    // The members that the write and the later read have in common, so both surely name the same
    // value. In the raw string the doubled backslashes are JSON escapes; after parsing the key has
    // single ones, like the C++ literals below.
    const std::string place = R"("view":"64","type":"user","key":"Software\\Round\\Trip","name":"v")";
    EXPECT_EQ(Call(registry, R"({"method":"setInt64","security":"Users",)" + place + R"(,"value":1099511627776})"),
              R"({"returnValue":true})");
    // What the page wrote is what the registry services read, and the other way round.
    EXPECT_EQ(Registry_ReadQword("64", "user", "Software\\Round\\Trip", "v", 0), int64_t{1} << 40);
    // Written by the core and then read by the page. The test stops on a failed write, since the
    // read would have nothing to find.
    ASSERT_TRUE(Registry_WriteString("64", "user", "Software\\Round\\Trip", "default", "s", "from the core"));
    EXPECT_EQ(Call(registry, R"({"method":"getString","view":"64","type":"user","key":"Software\\Round\\Trip",)"
                             R"("name":"s","defaultValue":""})"),
              R"({"returnValue":"from the core"})");
    EXPECT_EQ(Call(registry, R"({"method":"getInt64","defaultValue":0,)" + place + "}"),
              R"({"returnValue":1099511627776})");
    // Deletes the parent key, one level above the values.
    EXPECT_EQ(Call(registry, R"({"method":"deleteKey","view":"64","type":"user","key":"Software\\Round"})"),
              R"({"returnValue":true})");
    // The key below the deleted one must be gone too, so deleting takes the whole subtree with it.
    EXPECT_FALSE(Registry_KeyExists("64", "user", "Software\\Round\\Trip"));
}

// Sends an event from one instance to an observer registered through another and looks at what
// arrives in the page's sink.
TEST_F(CoreClassesTest, PageFiresReachPageObserversWithTheirInfo) {
    const std::string center = NewInstance("XJQ.NotificationCenter", CollectBatch);
    // A second instance of the same owner shares the owner's sink.
    const std::string second = NewInstance("XJQ.NotificationCenter", CollectBatch);
    // Two instances were created with the same owner and callback, but one sink is counted, so a
    // delivery reaches the page once and not once per instance.
    EXPECT_EQ(Interop_GetExecuteCount(), 1);
    // Registered in lower case without a sender, while the fire below writes "Page" and "Ping":
    // the names match whatever their case.
    EXPECT_EQ(Call(second, R"({"method":"addObserver","type":"page","notification":"ping","callbackId":"cb"})"),
              R"({"returnValue":true})");
    EXPECT_EQ(Call(center, R"({"method":"fire","type":"Page","notification":"Ping","sender":"Global",)"
                           R"("info":"{\"a\":1}"})"),
              R"({"returnValue":true})");
    // Stops at the first batch, so in the usual case the test waits only a few milliseconds; 50
    // sweeps are the limit.
    for (int tick = 0; tick < 50 && g_batches.empty(); ++tick)
        Tick();
    ASSERT_EQ(g_batches.size(), 1u);
    // The info was sent as a JSON text but arrives as an object, with the mark of a page's fire
    // added to it.
    EXPECT_NE(g_batches[0].find(R"("info":{"a":1,"fromPage":true})"), std::string::npos) << g_batches[0];
    EXPECT_NE(g_batches[0].find(R"("callbackId":"cb")"), std::string::npos) << g_batches[0];
}

// "sender.notification fromPage" of every fire the program's own observers hear.
std::vector<std::string> g_heard;

// Writes down the type and the name of a notification. The parameter called sender receives the
// type: a fire of type Page with the sender Global is recorded as Page.Hello.
bool RecordFire(void *, const char *sender, const char *notification, const char *, Dictionary *info) {
    bool fromPage = false;
    // Tells three states apart: the mark is absent, present and true, or present and false. The
    // last would appear as " false" and reveal that a page's own value got through.
    const bool marked = info != nullptr && Dictionary_GetBooleanByKey(info, NOTIFICATION_FROM_PAGE_KEY, &fromPage);
    g_heard.push_back(std::string(sender) + "." + notification + (marked ? (fromPage ? " page" : " false") : ""));
    return true;
}

// Observers in the program act on the system's notifications (a shutdown, a run's start, a credential answer), so a
// page fires under the system's sender names only what its user interface asks for, and every fire of a page comes
// marked as the page's, whatever the page wrote under that key.
TEST_F(CoreClassesTest, PagesFireOnlyWhatIsTheirsAndMarkedAsThePages) {
    const std::string center = NewInstance("XJQ.NotificationCenter");
    // With null for the type and the name the observer hears notifications of all the types fired
    // below, so one registration serves the whole table.
    ASSERT_TRUE(NotificationCenter_AddObserver(nullptr, nullptr, nullptr, RecordFire));
    // The refusal goes by type and name together and ignores case: Task Status is refused but Task
    // Retry passes, and WorkflowApp Shutdown is refused in other spellings too. Delayed fires are
    // judged like immediate ones.
    struct Row {
        const char *call;  // the method and its address
        const char *heard; // "" when refused
    } rows[] = {
        {R"("method":"fire","type":"WorkflowApp","notification":"Shutdown","sender":"Global")", ""},
        {R"("method":"fire","type":"workflowapp","notification":"SHUTDOWN","sender":"Global")", ""},
        {R"("method":"fireAfterDelay","delay":0,"type":"WorkflowRun","notification":"Start","sender":"r")", ""},
        {R"("method":"fire","type":"Challenge","notification":"Response","sender":"requester")", ""},
        {R"("method":"fire","type":"Repository","notification":"Pause","sender":"repository")", ""},
        {R"("method":"fire","type":"Task","notification":"Status","sender":"task")", ""},
        {R"("method":"fire","type":"SkinApp","notification":"OpenWindow","sender":"Global")", ""},
        {R"("method":"fire","type":"Page","notification":"Hello","sender":"Global")", "Page.Hello page"},
        {R"("method":"fireAfterDelay","delay":0,"type":"task","notification":"pause","sender":"t")", "task.pause page"},
        {R"("method":"fire","type":"Task","notification":"Retry","sender":"t")", "Task.Retry page"},
        {R"("method":"fire","type":"Download","notification":"Skip","sender":"d")", "Download.Skip page"},
        {R"("method":"fire","type":"Progress","notification":"TogglePause","sender":"p")", "Progress.TogglePause page"},
        {R"("method":"fire","type":"Challenge","notification":"PromptResponse","sender":"Global")",
         "Challenge.PromptResponse page"},
    };
    for (const Row &row : rows) {
        // Emptied for each row, so a fire heard late from one row would show up as an error in the
        // next.
        g_heard.clear();
        const bool allowed = row.heard[0] != '\0';
        const std::string log = xjqtest::ConsoleLog([&] {
            // Each call claims in its info that it does not come from a page. The allowed rows
            // expect " page" nevertheless, so the claim must be overwritten and not merely filled
            // in when absent.
            EXPECT_EQ(Call(center, std::string("{") + row.call + R"(,"info":{"fromPage":false}})"),
                      allowed ? R"({"returnValue":true})" : R"({"returnValue":false})")
                << row.call;
            // Runs all five sweeps even for refused calls, so that a fire which slipped through,
            // delayed or not, has time to be heard.
            for (int tick = 0; tick < 5; ++tick)
                Tick();
        });
        // Compares the whole list: exactly one fire for an allowed call, and none for a refused
        // one.
        EXPECT_EQ(g_heard, allowed ? std::vector<std::string>{row.heard} : std::vector<std::string>{}) << row.call;
        // The console line has to appear for refused calls and must stay away for allowed ones;
        // both directions are checked.
        EXPECT_EQ(log.find("A page may not fire") != std::string::npos, !allowed) << row.call << "\n" << log;
    }
    // Takes the observer off with the same four arguments that registered it.
    NotificationCenter_RemoveObserver(nullptr, nullptr, nullptr, RecordFire);
}

// The program itself fires a credential answer that a page observes, and the delivered text is
// searched for the password.
TEST_F(CoreClassesTest, PagesNeverHearCredentialPasswords) {
    const std::string center = NewInstance("XJQ.NotificationCenter", CollectBatch);
    // Listening is allowed here, although firing this same notification from a page is refused.
    EXPECT_EQ(Call(center, R"({"method":"addObserver","type":"challenge","notification":"Response","callbackId":"c"})"),
              R"({"returnValue":true})");
    // The broker's answer travels between the program's own parts with the password; the page sees the rest.
    EXPECT_TRUE(NotificationCenter_FireWithJSON("Challenge", "Response", nullptr,
                                                R"({"user":"someone","password":"secret","id":"7"})"));
    for (int tick = 0; tick < 50 && g_batches.empty(); ++tick)
        Tick();
    ASSERT_EQ(g_batches.size(), 1u);
    // Checked before the password, because it proves that the event arrived with its content;
    // otherwise an empty batch would pass the next check.
    EXPECT_NE(g_batches[0].find(R"("user":"someone")"), std::string::npos) << g_batches[0];
    // Searches the whole batch for the value and not for its key, so a password passed on under
    // another name would be found as well.
    EXPECT_EQ(g_batches[0].find("secret"), std::string::npos) << g_batches[0];
}

// Records the "addRef" value of each "NotificationCenter" "Interop" fire.
std::vector<bool> g_references;

// Fires without an "addRef" value are skipped, so the list holds only changes of the reference
// state: true for taken, false for given up.
bool RecordReference(void *, const char *, const char *, const char *, Dictionary *info) {
    bool addRef = false;
    if (info != nullptr && Dictionary_GetBooleanByKey(info, "addRef", &addRef))
        g_references.push_back(addRef);
    return true;
}

// References from pages are counted, and only the steps between zero and one are announced. The
// observer's list is compared after each call.
TEST_F(CoreClassesTest, PageReferencesAnnounceTheFirstAndTheLast) {
    g_references.clear();
    const std::string center = NewInstance("XJQ.NotificationCenter");
    // Registered for the id that the calls below use. Those calls answer true, whereas the table
    // test gets false for an id nobody has registered.
    ASSERT_TRUE(NotificationCenter_AddRetainObserver("object", nullptr, RecordReference));
    const char *retain = R"({"method":"retainInteropReference","instanceId":"object"})";
    const char *release = R"({"method":"releaseInteropReference","instanceId":"object"})";
    // Each step lists all that was heard so far. The count goes 1, 2, 1, 0: the first retain adds
    // true, the second retain and the first release add nothing, and the last release adds false.
    const std::vector<std::pair<const char *, std::vector<bool>>> steps = {
        {retain, {true}}, {retain, {true}}, {release, {true}}, {release, {true, false}}};
    for (const auto &[call, heard] : steps) {
        EXPECT_EQ(Call(center, call), R"({"returnValue":true})") << call;
        // The sweeps also run after the silent steps, so that an announcement too many would
        // arrive before the comparison.
        for (int tick = 0; tick < 5; ++tick)
            Tick();
        EXPECT_EQ(g_references, heard) << call;
    }
    NotificationCenter_RemoveRetainObserver("object", nullptr, RecordReference);
}

// Two kinds of class are compared: those that stand for one service and return its id for each new
// instance, and those that create an object each time. The service behind the first kind has to be
// running.
TEST_F(CoreClassesTest, SingletonClassesKeepOneIdAndStoppedServicesMakeNoInstance) {
    const std::string client = NewInstance("XJQ.Analytics");
    EXPECT_EQ(client, Analytics_GetInstanceId());
    EXPECT_EQ(NewInstance("XJQ.Analytics"), client);
    const std::string first = NewInstance("XJQ.WebGet");
    // The page gets the id of the running service itself, not one made for the instance.
    EXPECT_EQ(first, WebGet_AssertInitialized());
    EXPECT_EQ(NewInstance("XJQ.WebGet"), first);
    std::string id;
    // Another check that class names keep their case; the service is running here, so only the
    // spelling can be the reason for the refusal.
    EXPECT_FALSE(Interop_NewInstance("xjq.webget", &id, nullptr, nullptr, nullptr));
    // Each object class gives every instance an object of its own, under the object's id.
    EXPECT_NE(NewInstance("XJQ.Process"), NewInstance("XJQ.Process"));
    // After the stop the id handed out earlier has nothing behind it: a call on it fails, and a
    // new instance is refused although the class is still registered.
    WebGet_Shutdown();
    EXPECT_EQ(Call(first, R"({"method":"redirectClearAll"})"), "failed");
    EXPECT_FALSE(Interop_NewInstance("XJQ.WebGet", &id, nullptr, nullptr, nullptr));
    // Started again so that the stop in TearDown meets a running service, as it does after the
    // other tests.
    WebGet_Init();
}

// Runs the driver as a separate program, so the fixture with its services is not needed. It covers
// an answered call, a call whose arguments are refused and a call file that does not exist.
TEST(CoreDriverInvoke, PrintsTheAnswerOfOneCall) {
    xjqtest::TempFolder home("coredriverinvoke");
    std::ofstream(home / "c.json") << R"({"method":"getShortName"})";
    // The required "id" is left out, so the class refuses the call.
    std::ofstream(home / "bad.json") << R"({"method":"getProcessPath"})";
    const std::string driver = xjqtest::ToolPath("coredriver").string();
    // Changes into the folder first, so that the call files can be given by bare name, and sets
    // HOME for the driver alone. The text ends in a space because each use appends the --call
    // option.
    const std::string run = "cd '" + home.Path().string() + "' && HOME='" + home.Path().string() + "' '" + driver +
                            "' --invoke=XJQ.Platform ";
    EXPECT_EQ(xjqtest::CommandOutput(run + "--call=c.json"), "{\"returnValue\":\"linux\"}\n");
    // std::system returns a wait status, not the exit code itself; for a normal exit the code sits
    // in the next higher byte, so exit code 2 appears as 2 << 8, or 512. The output is kept in a
    // file for the next check.
    EXPECT_EQ(std::system((run + "--call=bad.json >out.txt 2>/dev/null").c_str()), 2 << 8);
    // A refused call must leave standard output empty, so a script reading it cannot take an error
    // for an answer.
    EXPECT_EQ(xjqtest::ReadText(home / "out.txt"), "");
    // A call file that cannot be found ends with the same exit code as a refused call.
    EXPECT_EQ(std::system((run + "--call=missing.json >/dev/null 2>&1").c_str()), 2 << 8);
}

} // namespace
