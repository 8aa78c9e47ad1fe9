// A stand-in for the browser engine's runtime library, built for the CEF back end's tests: the exported calls of
// browser/cef/cefcapi.h over plain in-memory objects, a UI thread (the caller's) and an IO thread of its own, scripted
// by the tests through tests/plugins/fakecef.h. With XJQ_FAKECEF_JOURNAL set it writes each call as a JSON line;
// with XJQ_FAKECEF_SCRIPT set it runs that file's steps once a browser exists, and finishes the browser closes the
// program asks for, as the engine does. It links nothing of the program.
#include "tests/plugins/fakecef.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace {

// ---- Text ----

std::u16string ToU16(const char *src, size_t len) {
    std::u16string out;
    for (size_t i = 0; i < len;) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        uint32_t cp = c;
        int extra = 0;
        // The lead byte tells how many bytes follow and which of its own bits count; each
        // following byte then adds six bits. C3 A9 starts with 0x03 and ends as (0x03 << 6) | 0x29
        // = 0xE9. A sequence cut short by the end of the input keeps the bits read so far.
        if (c >= 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if (c >= 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        }
        ++i;
        for (int k = 0; k < extra && i < len; ++k, ++i)
            cp = (cp << 6) | (static_cast<unsigned char>(src[i]) & 0x3F);
        // A code point beyond 16 bits becomes a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
        // whose upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Goes the other way from ToU16. A high surrogate is joined with the unit after it, so D83D DE00
// gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the size of the code point then picks one to
// four bytes.
std::string ToU8(const char16_t *src, size_t len) {
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        uint32_t cp = src[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < len) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00);
            ++i;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// The dtor of text made by SetU16. It has to match the new char16_t[] there, because
// cef_string_utf16_clear frees through whatever dtor the string carries.
void FreeU16(char16_t *str) {
    delete[] str;
}

// Gives out its own copy of the text. The old text goes first, through the old dtor, so out must
// be zeroed or hold a valid string on entry. The buffer has one more unit for the closing zero,
// which length leaves out.
void SetU16(cef_string_t *out, const std::u16string &text) {
    cef_string_utf16_clear(out);
    out->str = new char16_t[text.size() + 1];
    memcpy(out->str, text.data(), text.size() * sizeof(char16_t));
    out->str[text.size()] = 0;
    out->length = text.size();
    out->dtor = FreeU16;
}

// Reads by length, so the text needs no closing zero. A null pointer and a string without a buffer
// both read as empty, which lets callers pass optional arguments straight in.
std::string S(const cef_string_t *value) {
    return value == nullptr || value->str == nullptr ? std::string() : ToU8(value->str, value->length);
}

// The caller owns the result and gives it back with cef_string_userfree_utf16_free. An empty text
// still yields a string that is not null; getters that have to say "absent" return nullptr instead
// of calling this.
cef_string_userfree_t UserFree(const std::string &text) {
    cef_string_userfree_t out = cef_string_userfree_utf16_alloc();
    SetU16(out, ToU16(text.data(), text.size()));
    return out;
}

std::string JsonQuote(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char buffer[8];
            snprintf(buffer, sizeof(buffer), "\\u%04x", c);
            out += buffer;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

// ---- Reference counting of the fake objects: the engine structure is the first member ----

template <typename Self> void InitBase(Self *self) {
    // Works for any fake that has cef as its first member and a refs counter. The base pointer a
    // caller passes back is then also the address of the whole object, which is what the lambdas
    // cast to; a member placed before cef would break these casts.
    self->cef.base.size = sizeof(self->cef);
    self->cef.base.add_ref = [](cef_base_ref_counted_t *b) { reinterpret_cast<Self *>(b)->refs++; };
    // Each fake starts with refs at 1, so its creator owns the first reference. The drop to zero
    // deletes the object, whose destructor releases what it holds, and the 1 tells the caller that
    // this was the last reference.
    self->cef.base.release = [](cef_base_ref_counted_t *b) {
        Self *object = reinterpret_cast<Self *>(b);
        if (--object->refs == 0) {
            delete object;
            return 1;
        }
        return 0;
    };
    self->cef.base.has_one_ref = [](cef_base_ref_counted_t *b) {
        return reinterpret_cast<Self *>(b)->refs == 1 ? 1 : 0;
    };
    self->cef.base.has_at_least_one_ref = [](cef_base_ref_counted_t *b) {
        return reinterpret_cast<Self *>(b)->refs >= 1 ? 1 : 0;
    };
}

// Works on the program's handlers as well as on the fakes, as every engine structure passed here
// begins with its base. Null passes through here and in Release, so optional objects need no check
// at the call.
template <typename T> void AddRef(T *object) {
    if (object != nullptr)
        reinterpret_cast<cef_base_ref_counted_t *>(object)->add_ref(reinterpret_cast<cef_base_ref_counted_t *>(object));
}
template <typename T> void Release(T *object) {
    if (object != nullptr)
        reinterpret_cast<cef_base_ref_counted_t *>(object)->release(reinterpret_cast<cef_base_ref_counted_t *>(object));
}
// Gets from the engine structure to the fake around it. This is a bare cast that takes no
// reference and checks nothing, so it is valid only for objects made by this library, not for a
// handler of the program.
template <typename Self, typename S> Self *Of(S *cef) {
    return reinterpret_cast<Self *>(cef);
}

// ---- State ----

struct Task {
    cef_task_t *task;
};

struct State {
    // Not recursive: Record, Count, SchedulePump and RunUiTasks take it themselves, so calling one
    // of them with it held would hang the thread.
    std::mutex lock;
    std::string apiHash = CEF_API_HASH_EXPECTED;
    // What cef_execute_process returns. In the engine's convention -1 means this is the browser
    // process, and the program carries on with its start.
    int executeResult = -1;
    int initializeResult = 1;
    bool browserCreation = true;
    bool mainFrame = true;
    bool extensionRegistration = true;
    bool context = true;
    std::string settingsJson;
    // The two logs serve different checks: counts says how often a call came, by name, while calls
    // keeps texts with their arguments in the order they came.
    std::map<std::string, int> counts;
    std::vector<std::string> calls;
    // Holds the reference handed to cef_initialize until cef_shutdown or a further cef_initialize
    // releases it.
    cef_app_t *app = nullptr;
    bool externalPump = false;
    // Keyed by scheme name such as "https"; a slot owns one reference to its factory.
    std::map<std::string, cef_scheme_handler_factory_t *> factories;
    // Tasks waiting for the UI thread, each with the reference its poster gave away; RunUiTasks
    // drops it after the run.
    std::deque<cef_task_t *> uiTasks;
    std::thread::id uiThread;
    bool quit = false;
    // Owns one reference. lastClient is a bare pointer whose reference the browser holds, so the
    // two have to be set and cleared together.
    struct FakeBrowser *lastBrowser = nullptr;
    cef_client_t *lastClient = nullptr;
    // Set when a browser is created and moved on by load_url of a main frame. It decides when the
    // script may start and is the base for the script's relative addresses.
    std::string startUrl;
    std::string extensionName, extensionCode;
    cef_v8handler_t *extensionHandler = nullptr;
    std::vector<std::string> evalCodes;
    // What a context's eval answers, in order of precedence: evalException when it is not empty,
    // then evalValue when it is set, else an array of evalStatus and evalText.
    int evalStatus = 200;
    std::string evalText;
    std::string evalException;
    cef_v8value_t *evalValue = nullptr;
    bool evalArray = true;
    // Looked up by name through get_value_bykey of any script value; a slot owns one reference.
    std::map<std::string, cef_v8value_t *> globals;
    // Browsers a program asked to close, each with one reference, whose close the UI thread finishes.
    std::vector<struct FakeBrowser *> closing;
};

State &St() {
    // Made on first use and not destroyed, so calls that come during the exit of the process still
    // find it.
    static State *state = new State();
    return *state;
}

// Keeps one text per call, in order, for fakecef_calls. Takes the lock, so build the text first
// and call it with the lock free.
void Record(const std::string &call) {
    std::lock_guard<std::mutex> guard(St().lock);
    St().calls.push_back(call);
}

void Count(const char *call) {
    std::lock_guard<std::mutex> guard(St().lock);
    St().counts[call]++;
}

// Opens, appends and closes for each line, so a line is in the file as soon as the call returns,
// even if the process ends abruptly afterwards. The variable is read at each call; unset or empty
// means no journal, and so does a path that cannot be opened.
void Journal(const std::string &line) {
    const char *path = getenv("XJQ_FAKECEF_JOURNAL");
    if (path == nullptr || path[0] == 0)
        return;
    FILE *file = fopen(path, "a");
    if (file == nullptr)
        return;
    fprintf(file, "%s\n", line.c_str());
    fclose(file);
}

// ---- IO thread ----

class IoThread {
public:
    // Starts the thread with the first job, and again with the first job after a Stop, since a
    // joined thread is no longer joinable. Jobs run one at a time in the order they were posted.
    void Post(std::function<void()> job) {
        std::unique_lock<std::mutex> guard(lock_);
        if (!thread_.joinable()) {
            stop_ = false;
            thread_ = std::thread([this] { Run(); });
        }
        jobs_.push_back(std::move(job));
        wake_.notify_all();
    }
    // Lets the jobs already queued finish, then waits for the thread. Without a running thread it
    // does nothing, so it can be called twice. It must not be called from a job, as a thread
    // cannot join itself.
    void Stop() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!thread_.joinable())
                return;
            stop_ = true;
            wake_.notify_all();
        }
        // Joined with the lock released, because Run needs the lock to take the remaining jobs and
        // to see stop_.
        thread_.join();
    }
    std::thread::id Id() {
        std::lock_guard<std::mutex> guard(lock_);
        // Before the first job this is the id of no thread, so no caller compares equal to it.
        return id_;
    }

private:
    void Run() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Stored by the new thread itself before it takes its first job, so a job that asks
            // cef_currently_on for the IO thread gets the right answer.
            id_ = std::this_thread::get_id();
        }
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> guard(lock_);
                wake_.wait(guard, [this] { return stop_ || !jobs_.empty(); });
                // The wait ends on a stop or on work. Leaving only with an empty queue means that
                // a stop still runs what was posted before it.
                if (jobs_.empty())
                    return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs with the lock released, so a job may post further jobs or ask for the thread's
            // id.
            job();
        }
    }
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::thread thread_;
    std::thread::id id_;
    bool stop_ = false;
};

IoThread &Io() {
    static IoThread *thread = new IoThread();
    return *thread;
}

// With the program pumping the engine, the engine asks for its next turn whenever work comes in for the UI thread:
// now for waiting work, after the delay for a delayed task. Counted as "schedule_pump" and "schedule_pump_delayed".
void SchedulePump(int64_t delayMs) {
    cef_app_t *app = nullptr;
    {
        // Only the look at the state happens under the lock. The extra reference keeps the app
        // alive for the calls below even if another thread shuts the engine down in between.
        std::lock_guard<std::mutex> guard(St().lock);
        if (!St().externalPump || St().app == nullptr)
            return;
        app = St().app;
        AddRef(app);
        ++St().counts[delayMs > 0 ? "schedule_pump_delayed" : "schedule_pump"];
    }
    cef_browser_process_handler_t *handler = app->get_browser_process_handler(app);
    // Called with the lock free, as the program may answer by calling straight back into the
    // library. The getter handed over a reference to the handler, which is dropped afterwards.
    if (handler != nullptr && handler->on_schedule_message_pump_work != nullptr)
        handler->on_schedule_message_pump_work(handler, delayMs);
    Release(handler);
    Release(app);
}

int RunUiTasks() {
    // Takes one task at a time and runs it with the lock free, so a task may post another; that
    // one runs in this same call. Returns how many ran, or 0 for an empty queue. A delayed task is
    // not held back: it runs as soon as its turn comes.
    int ran = 0;
    for (;;) {
        cef_task_t *task = nullptr;
        {
            std::lock_guard<std::mutex> guard(St().lock);
            if (St().uiTasks.empty())
                return ran;
            task = St().uiTasks.front();
            St().uiTasks.pop_front();
        }
        task->execute(task);
        Release(task);
        ++ran;
    }
}

// Runs the job on the IO thread while this thread runs UI tasks; bounded.
void OnIoAndPump(std::function<void()> job) {
    // The calling thread has to keep running UI tasks here: a handler on the IO thread may post
    // work to the UI thread and wait for it, and a plain wait would leave both stuck.
    auto done = std::make_shared<std::atomic<bool>>(false);
    Io().Post([job, done] {
        job();
        done->store(true);
    });
    // Up to 10000 turns with a sleep of 1 ms each, so at least ten seconds pass before a job that
    // hangs is given up.
    for (int i = 0; i < 10000 && !done->load(); ++i) {
        RunUiTasks();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more round for tasks the job posted after the last turn of the loop and before it set
    // done.
    RunUiTasks();
}

// ---- Script values ----

struct FakeV8 {
    cef_v8value_t cef{};
    std::atomic<int> refs{1};
    enum Kind { Undefined, Bool, Int, String, Array, Function, Object } kind = Undefined;
    // Holds the value of an Int, and 0 or 1 for a Bool. text is the value of a String; numbers and
    // booleans made through the create calls carry their printed form there too, so a recorded
    // function call can show them.
    int number = 0;
    std::string text;
    std::vector<cef_v8value_t *> items;
    cef_v8value_t *result = nullptr;
    // The value owns one reference to each item and to result, so releasing an array or a function
    // also lets go of what it contains. Release accepts the null result of values that are no
    // functions.
    ~FakeV8() {
        for (cef_v8value_t *item : items)
            Release(item);
        Release(result);
    }
};

FakeV8 *NewV8(FakeV8::Kind kind) {
    // Makes one structure serve every kind of script value: the calls look at kind each time
    // instead of being filled in per kind. The caller owns the one reference and sets number,
    // text, items or result afterwards.
    FakeV8 *v = new FakeV8();
    InitBase(v);
    v->kind = kind;
    auto &c = v->cef;
    c.is_valid = [](cef_v8value_t *) { return 1; };
    c.is_undefined = [](cef_v8value_t *s) { return Of<FakeV8>(s)->kind == FakeV8::Undefined ? 1 : 0; };
    c.is_null = [](cef_v8value_t *) { return 0; };
    c.is_bool = [](cef_v8value_t *s) { return Of<FakeV8>(s)->kind == FakeV8::Bool ? 1 : 0; };
    c.is_int = [](cef_v8value_t *s) { return Of<FakeV8>(s)->kind == FakeV8::Int ? 1 : 0; };
    // An Int also answers as an unsigned and as a double, so code may test the numeric types in
    // any order and still read the same number.
    c.is_uint = [](cef_v8value_t *s) { return Of<FakeV8>(s)->kind == FakeV8::Int ? 1 : 0; };
    c.is_double = [](cef_v8value_t *s) { return Of<FakeV8>(s)->kind == FakeV8::Int ? 1 : 0; };
    c.is_date = [](cef_v8value_t *) { return 0; };
    c.is_string = [](cef_v8value_t *s) { return Of<FakeV8>(s)->kind == FakeV8::String ? 1 : 0; };
    // Arrays and functions are objects in JavaScript as well, so a caller that tells them apart
    // has to ask is_array or is_function.
    c.is_object = [](cef_v8value_t *s) {
        auto k = Of<FakeV8>(s)->kind;
        return k == FakeV8::Array || k == FakeV8::Function || k == FakeV8::Object ? 1 : 0;
    };
    c.is_array = [](cef_v8value_t *s) { return Of<FakeV8>(s)->kind == FakeV8::Array ? 1 : 0; };
    c.is_function = [](cef_v8value_t *s) { return Of<FakeV8>(s)->kind == FakeV8::Function ? 1 : 0; };
    c.get_bool_value = [](cef_v8value_t *s) { return Of<FakeV8>(s)->number; };
    c.get_int_value = [](cef_v8value_t *s) { return static_cast<int32_t>(Of<FakeV8>(s)->number); };
    c.get_double_value = [](cef_v8value_t *s) { return static_cast<double>(Of<FakeV8>(s)->number); };
    c.get_string_value = [](cef_v8value_t *s) { return UserFree(Of<FakeV8>(s)->text); };
    // Ignores the value it is called on and looks in the globals of the tests, since the global
    // object is the one place where names are looked up here. An unknown name gives null, not an
    // undefined value.
    c.get_value_bykey = [](cef_v8value_t *, const cef_string_t *key) -> cef_v8value_t * {
        std::lock_guard<std::mutex> guard(St().lock);
        auto it = St().globals.find(S(key));
        if (it == St().globals.end())
            return nullptr;
        AddRef(it->second);
        return it->second;
    };
    c.get_value_byindex = [](cef_v8value_t *s, int index) -> cef_v8value_t * {
        FakeV8 *self = Of<FakeV8>(s);
        if (index < 0 || static_cast<size_t>(index) >= self->items.size())
            return nullptr;
        // The caller gets a reference of its own; the array keeps the one it has.
        AddRef(self->items[index]);
        return self->items[index];
    };
    c.get_array_length = [](cef_v8value_t *s) { return static_cast<int>(Of<FakeV8>(s)->items.size()); };
    c.execute_function_with_context = [](cef_v8value_t *s, cef_v8context_t *, cef_v8value_t *object, size_t count,
                                         cef_v8value_t *const *arguments) -> cef_v8value_t * {
        // Records the arguments by their text, so a call with "x" and 3 reads "call x 3", with "
        // (no this)" after it when no object came along. Arrays and objects have no text and leave
        // only the blank.
        std::string call = "call";
        for (size_t i = 0; i < count; ++i)
            call += " " + Of<FakeV8>(arguments[i])->text;
        if (object == nullptr)
            call += " (no this)";
        Record(call);
        FakeV8 *self = Of<FakeV8>(s);
        // A function without a set result returns a new undefined value, as a script function
        // without a return does. Otherwise the same result object is handed out at each call, with
        // a further reference.
        if (self->result == nullptr)
            return &NewV8(FakeV8::Undefined)->cef;
        AddRef(self->result);
        return self->result;
    };
    return v;
}

struct FakeException {
    cef_v8exception_t cef{};
    std::atomic<int> refs{1};
    std::string message;
};

// ---- Lists and process messages ----

struct FakeList {
    cef_list_value_t cef{};
    std::atomic<int> refs{1};
    // Each item is its type and its value as text. A set_int of 7 is stored as VTYPE_INT with "7",
    // which get_int turns back and which send_process_message can record as it is.
    std::vector<std::pair<cef_value_type_t, std::string>> items;
};

FakeList *NewList() {
    FakeList *l = new FakeList();
    InitBase(l);
    auto &c = l->cef;
    c.is_valid = [](cef_list_value_t *) { return 1; };
    c.is_owned = [](cef_list_value_t *) { return 0; };
    c.is_read_only = [](cef_list_value_t *) { return 0; };
    // The items are plain values, so the copy shares nothing with its source and later changes to
    // one do not show in the other.
    c.copy = [](cef_list_value_t *s) -> cef_list_value_t * {
        FakeList *copy = NewList();
        copy->items = Of<FakeList>(s)->items;
        return &copy->cef;
    };
    c.set_size = [](cef_list_value_t *s, size_t size) {
        // Growing fills up with null items; shrinking drops the last ones.
        Of<FakeList>(s)->items.resize(size, {VTYPE_NULL, ""});
        return 1;
    };
    c.get_size = [](cef_list_value_t *s) { return Of<FakeList>(s)->items.size(); };
    c.clear = [](cef_list_value_t *s) {
        Of<FakeList>(s)->items.clear();
        return 1;
    };
    c.remove = [](cef_list_value_t *s, size_t i) {
        auto &items = Of<FakeList>(s)->items;
        if (i >= items.size())
            return 0;
        items.erase(items.begin() + static_cast<long>(i));
        return 1;
    };
    c.get_type = [](cef_list_value_t *s, size_t i) {
        auto &items = Of<FakeList>(s)->items;
        return i < items.size() ? items[i].first : VTYPE_INVALID;
    };
    c.get_bool = [](cef_list_value_t *s, size_t i) {
        auto &items = Of<FakeList>(s)->items;
        // Reads the stored text, whatever type was set; text that is no number reads as 0. An
        // index past the end also gives 0, so a caller that must tell them apart asks get_type,
        // which answers VTYPE_INVALID there.
        return i < items.size() ? atoi(items[i].second.c_str()) : 0;
    };
    c.get_int = c.get_bool;
    c.get_double = [](cef_list_value_t *s, size_t i) {
        auto &items = Of<FakeList>(s)->items;
        return i < items.size() ? atof(items[i].second.c_str()) : 0.0;
    };
    c.get_string = [](cef_list_value_t *s, size_t i) -> cef_string_userfree_t {
        auto &items = Of<FakeList>(s)->items;
        // Past the end the answer is null, while a null item gives an empty string.
        return i < items.size() ? UserFree(items[i].second) : nullptr;
    };
    // Setting past the end grows the list: index 2 of an empty list makes three items, the first
    // two null.
    auto grow = [](cef_list_value_t *s, size_t i, cef_value_type_t type, const std::string &value) {
        auto &items = Of<FakeList>(s)->items;
        if (items.size() <= i)
            items.resize(i + 1, {VTYPE_NULL, ""});
        items[i] = {type, value};
        return 1;
    };
    // Only a lambda without captures converts to the C function pointers of the engine structure,
    // so the setters below reach grow through a static instead of capturing it.
    static decltype(grow) gGrow = grow;
    c.set_null = [](cef_list_value_t *s, size_t i) { return gGrow(s, i, VTYPE_NULL, ""); };
    c.set_bool = [](cef_list_value_t *s, size_t i, int v) { return gGrow(s, i, VTYPE_BOOL, std::to_string(v)); };
    c.set_int = [](cef_list_value_t *s, size_t i, int v) { return gGrow(s, i, VTYPE_INT, std::to_string(v)); };
    // std::to_string writes six decimals, so 0.1234567 is kept as 0.123457.
    c.set_double = [](cef_list_value_t *s, size_t i, double v) { return gGrow(s, i, VTYPE_DOUBLE, std::to_string(v)); };
    c.set_string = [](cef_list_value_t *s, size_t i, const cef_string_t *v) { return gGrow(s, i, VTYPE_STRING, S(v)); };
    return l;
}

struct FakeMessage {
    cef_process_message_t cef{};
    std::atomic<int> refs{1};
    std::string name;
    FakeList *arguments = nullptr;
    // Relies on arguments being set, which NewMessage does before anyone can release the message.
    ~FakeMessage() { Release(&arguments->cef); }
};

FakeMessage *NewMessage(const std::string &name) {
    FakeMessage *m = new FakeMessage();
    InitBase(m);
    m->name = name;
    m->arguments = NewList();
    auto &c = m->cef;
    c.is_valid = [](cef_process_message_t *) { return 1; };
    c.is_read_only = [](cef_process_message_t *) { return 0; };
    c.copy = [](cef_process_message_t *s) -> cef_process_message_t * {
        FakeMessage *copy = NewMessage(Of<FakeMessage>(s)->name);
        // The new message already has an empty list of its own from NewMessage; only the items are
        // taken over.
        copy->arguments->items = Of<FakeMessage>(s)->arguments->items;
        return &copy->cef;
    };
    c.get_name = [](cef_process_message_t *s) { return UserFree(Of<FakeMessage>(s)->name); };
    c.get_argument_list = [](cef_process_message_t *s) -> cef_list_value_t * {
        FakeList *list = Of<FakeMessage>(s)->arguments;
        // The list stays the message's own, with a further reference for the caller. What the
        // caller sets in it is therefore part of the message.
        AddRef(&list->cef);
        return &list->cef;
    };
    return m;
}

// ---- Script context ----

struct FakeContext {
    cef_v8context_t cef{};
    std::atomic<int> refs{1};
};

FakeContext *NewContext() {
    FakeContext *x = new FakeContext();
    InitBase(x);
    auto &c = x->cef;
    c.is_valid = [](cef_v8context_t *) { return 1; };
    c.get_browser = [](cef_v8context_t *) -> cef_browser_t * { return nullptr; };
    c.get_frame = [](cef_v8context_t *) -> cef_frame_t * { return nullptr; };
    // A new object at each call, yet the names found through it are the same, since
    // get_value_bykey reads the shared globals.
    c.get_global = [](cef_v8context_t *) -> cef_v8value_t * { return &NewV8(FakeV8::Object)->cef; };
    c.enter = [](cef_v8context_t *) {
        // Entering and leaving go into the record so that a test can check that they come in pairs
        // around the script calls.
        Record("context enter");
        return 1;
    };
    c.exit = [](cef_v8context_t *) {
        Record("context exit");
        return 1;
    };
    c.eval = [](cef_v8context_t *, const cef_string_t *code, const cef_string_t *, int, cef_v8value_t **retval,
                cef_v8exception_t **exception) {
        // Held through the whole evaluation, so nothing called in here may take the lock; making
        // values and counting references does not.
        std::lock_guard<std::mutex> guard(St().lock);
        State &st = St();
        st.evalCodes.push_back(S(code));
        *retval = nullptr;
        *exception = nullptr;
        // A set exception wins over any value: eval returns 0, leaves retval null and hands the
        // caller the exception with its one reference.
        if (!st.evalException.empty()) {
            FakeException *e = new FakeException();
            InitBase(e);
            e->message = st.evalException;
            e->cef.get_message = [](cef_v8exception_t *s) { return UserFree(Of<FakeException>(s)->message); };
            *exception = &e->cef;
            return 0;
        }
        // The same value may be returned many times, so the state keeps its reference and the
        // caller gets another.
        if (st.evalValue != nullptr) {
            AddRef(st.evalValue);
            *retval = st.evalValue;
            return 1;
        }
        // The default answer is the array [evalStatus, evalText], [200, ""] after a reset. The
        // array takes over the single references of both items, and the caller that of the array.
        FakeV8 *array = NewV8(FakeV8::Array);
        FakeV8 *status = NewV8(FakeV8::Int);
        status->number = st.evalStatus;
        FakeV8 *text = NewV8(FakeV8::String);
        text->text = st.evalText;
        array->items = {&status->cef, &text->cef};
        *retval = &array->cef;
        return 1;
    };
    return x;
}

// ---- Browsers ----

struct FakeFrame {
    cef_frame_t cef{};
    std::atomic<int> refs{1};
    std::string url;
    bool main = true;
};

FakeFrame *NewFrame(const std::string &url, bool main) {
    FakeFrame *f = new FakeFrame();
    InitBase(f);
    f->url = url;
    f->main = main;
    auto &c = f->cef;
    c.is_valid = [](cef_frame_t *) { return 1; };
    c.undo = [](cef_frame_t *) { Record("undo"); };
    c.redo = [](cef_frame_t *) { Record("redo"); };
    c.cut = [](cef_frame_t *) { Record("cut"); };
    c.copy = [](cef_frame_t *) { Record("copy"); };
    c.paste = [](cef_frame_t *) { Record("paste"); };
    c.del = [](cef_frame_t *) { Record("delete"); };
    c.select_all = [](cef_frame_t *) { Record("select_all"); };
    c.load_url = [](cef_frame_t *s, const cef_string_t *url) {
        Of<FakeFrame>(s)->url = S(url);
        // Only a main frame moves the start URL. The block ends the lock before SchedulePump and
        // Record, which take it themselves.
        if (Of<FakeFrame>(s)->main) {
            std::lock_guard<std::mutex> guard(St().lock);
            St().startUrl = S(url);
        }
        // With the program pumping, this asks it for a turn, in which DoLoopWork can see the new
        // address and start the script.
        SchedulePump(0);
        Record("load_url " + S(url));
        Journal("{\"call\": \"load_url\", \"url\": " + JsonQuote(S(url)) + "}");
    };
    c.is_main = [](cef_frame_t *s) { return Of<FakeFrame>(s)->main ? 1 : 0; };
    c.is_focused = [](cef_frame_t *) { return 1; };
    // The address of the frame serves as its number: different for frames alive at the same time
    // and unchanged for the life of one.
    c.get_identifier = [](cef_frame_t *s) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(s)); };
    c.get_parent = [](cef_frame_t *) -> cef_frame_t * { return nullptr; };
    c.get_url = [](cef_frame_t *s) { return UserFree(Of<FakeFrame>(s)->url); };
    c.get_v8context = [](cef_frame_t *) -> cef_v8context_t * {
        if (!St().context)
            return nullptr;
        // A new context at each call, whose one reference belongs to the caller.
        return &NewContext()->cef;
    };
    c.send_process_message = [](cef_frame_t *, cef_process_id_t target, cef_process_message_t *message) {
        FakeMessage *m = Of<FakeMessage>(message);
        // Builds a line such as "send_process_message renderer name a b": the target process, the
        // message's name, then each argument as text.
        std::string call =
            std::string("send_process_message ") + (target == PID_RENDERER ? "renderer " : "browser ") + m->name;
        for (auto &item : m->arguments->items)
            call += " " + item.second;
        Record(call);
        // Sending gives the message away, so the reference of the sender is dropped here. It has
        // to come after the text was built, as it may delete the message.
        Release(message);
    };
    return f;
}

struct FakeHost {
    cef_browser_host_t cef{};
    std::atomic<int> refs{1};
    // Atomic, because the tests set the handles through fakecef_set_host_windows while other
    // threads may ask for them.
    std::atomic<cef_window_handle_t> window{0}, opener{0};
    // A bare pointer: the browser owns its host, and a reference back would keep both alive for
    // good.
    struct FakeBrowser *browser = nullptr;
};

struct FakeBrowser {
    cef_browser_t cef{};
    std::atomic<int> refs{1};
    FakeHost *host = nullptr;
    FakeFrame *frame = nullptr;
    cef_client_t *client = nullptr;
    bool closed = false;
    // Releases the client as well, whose reference came with the creation of the browser; the last
    // release of a browser is therefore what lets go of the program's client.
    ~FakeBrowser() {
        Release(&host->cef);
        Release(&frame->cef);
        Release(client);
    }
};

std::string MouseText(const cef_mouse_event_t *e) {
    return std::to_string(e->x) + " " + std::to_string(e->y) + " " + std::to_string(e->modifiers);
}

// The browser's client hears that it closed (on_before_close), once.
void NotifyClosed(FakeBrowser *browser) {
    // A client without a life span handler cannot be told, and the browser then does not count as
    // closed.
    if (browser->closed || browser->client == nullptr || browser->client->get_life_span_handler == nullptr)
        return;
    // Set before the client is called, so that a close asked for from within on_before_close does
    // not lead to a second notice.
    browser->closed = true;
    cef_life_span_handler_t *handler = browser->client->get_life_span_handler(browser->client);
    if (handler != nullptr && handler->on_before_close != nullptr) {
        // Objects passed to a callback carry a reference that the callee releases, hence one more
        // for the handler.
        AddRef(&browser->cef);
        handler->on_before_close(handler, &browser->cef);
    }
    Release(handler);
}

// A run driven by a script is a program's, which relies on a close being finished as the engine does; the unit tests
// finish the closes they ask for themselves.
bool DrivingProgram() {
    const char *path = getenv("XJQ_FAKECEF_SCRIPT");
    return path != nullptr && path[0] != 0;
}

FakeHost *NewHost(FakeBrowser *browser) {
    FakeHost *h = new FakeHost();
    InitBase(h);
    h->browser = browser;
    auto &c = h->cef;
    c.get_browser = [](cef_browser_host_t *s) -> cef_browser_t * {
        FakeBrowser *b = Of<FakeHost>(s)->browser;
        AddRef(&b->cef);
        return &b->cef;
    };
    // Only queues the close. The client hears of it later from DoLoopWork and not within this
    // call, so the program does not get on_before_close in the middle of its own close request.
    c.close_browser = [](cef_browser_host_t *s, int force) {
        Record("close_browser " + std::to_string(force));
        FakeBrowser *b = Of<FakeHost>(s)->browser;
        if (!DrivingProgram() || b->closed)
            return;
        // The reference keeps the browser alive while it waits in closing. A second request before
        // the first is finished queues it again; NotifyClosed still tells the client once.
        AddRef(&b->cef);
        {
            std::lock_guard<std::mutex> guard(St().lock);
            St().closing.push_back(b);
        }
        SchedulePump(0);
    };
    c.try_close_browser = [](cef_browser_host_t *) { return 1; };
    c.set_focus = [](cef_browser_host_t *, int focus) { Record("set_focus " + std::to_string(focus)); };
    c.get_window_handle = [](cef_browser_host_t *s) -> cef_window_handle_t { return Of<FakeHost>(s)->window; };
    c.get_opener_window_handle = [](cef_browser_host_t *s) -> cef_window_handle_t { return Of<FakeHost>(s)->opener; };
    c.show_dev_tools = [](cef_browser_host_t *, const cef_window_info_t *info, cef_client_t *client,
                          const cef_browser_settings_t *, const cef_point_t *at) {
        // The call takes over the client's reference, and no window is opened that would keep it.
        Release(client);
        Record("show_dev_tools " + S(&info->window_name) +
               (at != nullptr ? " at " + std::to_string(at->x) + " " + std::to_string(at->y) : std::string()));
    };
    c.close_dev_tools = [](cef_browser_host_t *) { Record("close_dev_tools"); };
    c.has_dev_tools = [](cef_browser_host_t *) { return 0; };
    c.was_resized = [](cef_browser_host_t *) { Record("was_resized"); };
    c.was_hidden = [](cef_browser_host_t *, int hidden) { Record("was_hidden " + std::to_string(hidden)); };
    c.notify_screen_info_changed = [](cef_browser_host_t *) { Record("notify_screen_info_changed"); };
    c.invalidate = [](cef_browser_host_t *, cef_paint_element_type_t type) {
        Record("invalidate " + std::to_string(static_cast<int>(type)));
    };
    c.send_key_event = [](cef_browser_host_t *, const cef_key_event_t *e) {
        // The numbers stand in a fixed order for the tests to compare: type, windows key code,
        // native key code, character, modifiers.
        Record("send_key_event " + std::to_string(e->type) + " " + std::to_string(e->windows_key_code) + " " +
               std::to_string(e->native_key_code) + " " + std::to_string(e->character) + " " +
               std::to_string(e->modifiers));
    };
    c.send_mouse_click_event = [](cef_browser_host_t *, const cef_mouse_event_t *e, cef_mouse_button_type_t type,
                                  int up, int clicks) {
        // After x, y and modifiers come the button, whether it went up, and the number of clicks:
        // "3 4 0 0 1 1" is a single click released at 3, 4 with button 0 and no modifiers.
        Record("send_mouse_click_event " + MouseText(e) + " " + std::to_string(type) + " " + std::to_string(up) + " " +
               std::to_string(clicks));
    };
    c.send_mouse_move_event = [](cef_browser_host_t *, const cef_mouse_event_t *e, int leave) {
        Record("send_mouse_move_event " + MouseText(e) + " " + std::to_string(leave));
    };
    c.send_mouse_wheel_event = [](cef_browser_host_t *, const cef_mouse_event_t *e, int dx, int dy) {
        Record("send_mouse_wheel_event " + MouseText(e) + " " + std::to_string(dx) + " " + std::to_string(dy));
    };
    c.send_capture_lost_event = [](cef_browser_host_t *) { Record("send_capture_lost_event"); };
    c.notify_move_or_resize_started = [](cef_browser_host_t *) { Record("notify_move_or_resize_started"); };
    return h;
}

FakeBrowser *NewBrowser(const std::string &url, cef_client_t *client) {
    // Takes over the caller's reference to the client, and owns the host and the frame it makes
    // here. The one reference of the browser itself goes to the caller.
    FakeBrowser *b = new FakeBrowser();
    InitBase(b);
    b->host = NewHost(b);
    b->frame = NewFrame(url, true);
    b->client = client;
    auto &c = b->cef;
    c.is_valid = [](cef_browser_t *) { return 1; };
    c.get_host = [](cef_browser_t *s) -> cef_browser_host_t * {
        FakeHost *h = Of<FakeBrowser>(s)->host;
        AddRef(&h->cef);
        return &h->cef;
    };
    c.get_identifier = [](cef_browser_t *) { return 1; };
    c.is_same = [](cef_browser_t *s, cef_browser_t *that) {
        // The argument comes with a reference that has to be dropped. The comparison after it uses
        // only the addresses, so it does not matter if that was the last one.
        Release(that);
        return s == that ? 1 : 0;
    };
    c.is_popup = [](cef_browser_t *) { return 0; };
    c.has_document = [](cef_browser_t *) { return 1; };
    c.get_main_frame = [](cef_browser_t *s) -> cef_frame_t * {
        // With fakecef_set_main_frame(false) the browser has no frame to give, so a test can
        // follow what the program does without one. get_focused_frame shares this call.
        if (!St().mainFrame)
            return nullptr;
        FakeFrame *f = Of<FakeBrowser>(s)->frame;
        AddRef(&f->cef);
        return &f->cef;
    };
    c.get_focused_frame = c.get_main_frame;
    return b;
}

// ---- Command lines ----

struct FakeCommandLine {
    cef_command_line_t cef{};
    std::atomic<int> refs{1};
    // Kept as a list in the order of arrival, not as a map: a switch appended twice stays twice in
    // the text, and the lookups find the first.
    std::vector<std::pair<std::string, std::string>> switches;
    std::vector<std::string> arguments;
};

FakeCommandLine *NewCommandLine() {
    FakeCommandLine *l = new FakeCommandLine();
    InitBase(l);
    auto &c = l->cef;
    c.is_valid = [](cef_command_line_t *) { return 1; };
    c.is_read_only = [](cef_command_line_t *) { return 0; };
    c.reset = [](cef_command_line_t *s) {
        Of<FakeCommandLine>(s)->switches.clear();
        Of<FakeCommandLine>(s)->arguments.clear();
    };
    c.has_switches = [](cef_command_line_t *s) { return Of<FakeCommandLine>(s)->switches.empty() ? 0 : 1; };
    c.has_switch = [](cef_command_line_t *s, const cef_string_t *name) {
        for (auto &entry : Of<FakeCommandLine>(s)->switches)
            if (entry.first == S(name))
                return 1;
        return 0;
    };
    // Null means the switch is not there; a switch without a value gives an empty string.
    c.get_switch_value = [](cef_command_line_t *s, const cef_string_t *name) -> cef_string_userfree_t {
        for (auto &entry : Of<FakeCommandLine>(s)->switches)
            if (entry.first == S(name))
                return UserFree(entry.second);
        return nullptr;
    };
    c.get_switches = [](cef_command_line_t *s, cef_string_map_t map) {
        for (auto &entry : Of<FakeCommandLine>(s)->switches) {
            std::u16string k = ToU16(entry.first.data(), entry.first.size());
            std::u16string v = ToU16(entry.second.data(), entry.second.size());
            // These strings only borrow the buffers of k and v and have no dtor, so nothing is
            // freed through them. That is enough because the map copies the text when it is
            // appended.
            cef_string_t key{const_cast<char16_t *>(k.data()), k.size(), nullptr};
            cef_string_t value{const_cast<char16_t *>(v.data()), v.size(), nullptr};
            cef_string_map_append(map, &key, &value);
        }
    };
    c.append_switch = [](cef_command_line_t *s, const cef_string_t *name) {
        Of<FakeCommandLine>(s)->switches.push_back({S(name), ""});
    };
    c.append_switch_with_value = [](cef_command_line_t *s, const cef_string_t *name, const cef_string_t *value) {
        Of<FakeCommandLine>(s)->switches.push_back({S(name), S(value)});
    };
    c.has_arguments = [](cef_command_line_t *s) { return Of<FakeCommandLine>(s)->arguments.empty() ? 0 : 1; };
    c.append_argument = [](cef_command_line_t *s, const cef_string_t *argument) {
        Of<FakeCommandLine>(s)->arguments.push_back(S(argument));
    };
    return l;
}

// ---- Requests ----

struct FakeElement {
    cef_post_data_element_t cef{};
    std::atomic<int> refs{1};
    std::string bytes;
};

FakeElement *NewElement() {
    FakeElement *e = new FakeElement();
    InitBase(e);
    auto &c = e->cef;
    c.is_read_only = [](cef_post_data_element_t *) { return 0; };
    c.set_to_bytes = [](cef_post_data_element_t *s, size_t size, const void *bytes) {
        Of<FakeElement>(s)->bytes.assign(static_cast<const char *>(bytes), size);
    };
    c.get_type = [](cef_post_data_element_t *) { return PDE_TYPE_BYTES; };
    c.get_bytes_count = [](cef_post_data_element_t *s) { return Of<FakeElement>(s)->bytes.size(); };
    c.get_bytes = [](cef_post_data_element_t *s, size_t size, void *out) {
        auto &bytes = Of<FakeElement>(s)->bytes;
        // Copies no more than the caller has room for and returns how much that was, so a short
        // buffer gets the first bytes.
        size_t n = std::min(size, bytes.size());
        memcpy(out, bytes.data(), n);
        return n;
    };
    return e;
}

struct FakePostData {
    cef_post_data_t cef{};
    std::atomic<int> refs{1};
    std::vector<FakeElement *> elements;
    // Holds one reference to each element, so the elements end with their post data unless someone
    // else still holds them.
    ~FakePostData() {
        for (FakeElement *e : elements)
            Release(&e->cef);
    }
};

FakePostData *NewPostData() {
    FakePostData *p = new FakePostData();
    InitBase(p);
    auto &c = p->cef;
    c.is_read_only = [](cef_post_data_t *) { return 0; };
    c.has_excluded_elements = [](cef_post_data_t *) { return 0; };
    c.get_element_count = [](cef_post_data_t *s) { return Of<FakePostData>(s)->elements.size(); };
    c.get_elements = [](cef_post_data_t *s, size_t *count, cef_post_data_element_t **out) {
        auto &elements = Of<FakePostData>(s)->elements;
        // count goes in as the room in out and comes back as the number filled. Each element given
        // out carries a reference for the caller.
        size_t n = std::min(*count, elements.size());
        for (size_t i = 0; i < n; ++i) {
            AddRef(&elements[i]->cef);
            out[i] = &elements[i]->cef;
        }
        *count = n;
    };
    c.add_element = [](cef_post_data_t *s, cef_post_data_element_t *e) {
        Of<FakePostData>(s)->elements.push_back(Of<FakeElement>(e));
        AddRef(e);
        return 1;
    };
    return p;
}

struct FakeRequest {
    cef_request_t cef{};
    std::atomic<int> refs{1};
    std::string url, method;
    FakePostData *post = nullptr;
    // A list and not a map, so the order stays and a name may occur more than once when it comes
    // from a header map.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string firstParty, referrer;
    int flags = 0;
    ~FakeRequest() {
        if (post != nullptr)
            Release(&post->cef);
    }
};

FakeRequest *NewRequest() {
    FakeRequest *r = new FakeRequest();
    InitBase(r);
    auto &c = r->cef;
    c.is_read_only = [](cef_request_t *) { return 0; };
    c.get_url = [](cef_request_t *s) { return UserFree(Of<FakeRequest>(s)->url); };
    c.set_url = [](cef_request_t *s, const cef_string_t *url) { Of<FakeRequest>(s)->url = S(url); };
    c.get_method = [](cef_request_t *s) { return UserFree(Of<FakeRequest>(s)->method); };
    c.set_method = [](cef_request_t *s, const cef_string_t *method) { Of<FakeRequest>(s)->method = S(method); };
    c.get_post_data = [](cef_request_t *s) -> cef_post_data_t * {
        FakePostData *p = Of<FakeRequest>(s)->post;
        if (p == nullptr)
            return nullptr;
        AddRef(&p->cef);
        return &p->cef;
    };
    c.get_header_by_name = [](cef_request_t *s, const cef_string_t *name) -> cef_string_userfree_t {
        for (auto &h : Of<FakeRequest>(s)->headers)
            if (strcasecmp(h.first.c_str(), S(name).c_str()) == 0)
                return UserFree(h.second);
        return nullptr;
    };
    c.set_header_by_name = [](cef_request_t *s, const cef_string_t *name, const cef_string_t *value, int overwrite) {
        // Header names compare without regard to case. The first match is replaced or, without
        // overwrite, left as it is; only a name that is not there yet is appended.
        for (auto &h : Of<FakeRequest>(s)->headers)
            if (strcasecmp(h.first.c_str(), S(name).c_str()) == 0) {
                if (overwrite)
                    h.second = S(value);
                return;
            }
        Of<FakeRequest>(s)->headers.push_back({S(name), S(value)});
    };
    c.get_flags = [](cef_request_t *s) { return Of<FakeRequest>(s)->flags; };
    c.set_flags = [](cef_request_t *s, int flags) { Of<FakeRequest>(s)->flags = flags; };
    c.get_first_party_for_cookies = [](cef_request_t *s) { return UserFree(Of<FakeRequest>(s)->firstParty); };
    c.set_first_party_for_cookies = [](cef_request_t *s, const cef_string_t *url) {
        Of<FakeRequest>(s)->firstParty = S(url);
    };
    c.get_referrer_url = [](cef_request_t *s) { return UserFree(Of<FakeRequest>(s)->referrer); };
    c.get_referrer_policy = [](cef_request_t *) { return REFERRER_POLICY_DEFAULT; };
    c.set_referrer = [](cef_request_t *s, const cef_string_t *url, cef_referrer_policy_t) {
        Of<FakeRequest>(s)->referrer = S(url);
    };
    c.get_header_map = [](cef_request_t *s, cef_string_multimap_t map) {
        for (auto &h : Of<FakeRequest>(s)->headers) {
            const std::u16string k = ToU16(h.first.data(), h.first.size()), v = ToU16(h.second.data(), h.second.size());
            cef_string_t key{const_cast<char16_t *>(k.data()), k.size(), nullptr};
            cef_string_t value{const_cast<char16_t *>(v.data()), v.size(), nullptr};
            cef_string_multimap_append(map, &key, &value);
        }
    };
    c.set_header_map = [](cef_request_t *s, cef_string_multimap_t map) {
        FakeRequest *r = Of<FakeRequest>(s);
        // Replaces all headers instead of merging. The strings read from the map are copies owned
        // here, so both are cleared in each round.
        r->headers.clear();
        for (size_t i = 0; i < cef_string_multimap_size(map); ++i) {
            cef_string_t key{}, value{};
            cef_string_multimap_key(map, i, &key);
            cef_string_multimap_value(map, i, &value);
            r->headers.push_back({S(&key), S(&value)});
            cef_string_utf16_clear(&key);
            cef_string_utf16_clear(&value);
        }
    };
    c.set = [](cef_request_t *s, const cef_string_t *url, const cef_string_t *method, cef_post_data_t *post,
               cef_string_multimap_t map) {
        FakeRequest *r = Of<FakeRequest>(s);
        r->url = S(url);
        r->method = S(method);
        // The old post data is released and the new one taken over with the reference that came
        // with the call. Null leaves the request without a body.
        if (r->post != nullptr)
            Release(&r->post->cef);
        r->post = post != nullptr ? Of<FakePostData>(post) : nullptr;
        r->cef.set_header_map(&r->cef, map);
    };
    c.get_resource_type = [](cef_request_t *) { return RT_XHR; };
    return r;
}

struct FakeResponse {
    cef_response_t cef{};
    std::atomic<int> refs{1};
    FakeCefResponse out;
};

// Finds the name without regard to case and keeps the spelling it was first set with: setting
// "content-type" over "Content-Type" changes the value only.
void SetHeader(FakeCefResponse &out, const std::string &name, const std::string &value, bool overwrite) {
    for (auto &h : out.headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
            if (overwrite)
                h.second = value;
            return;
        }
    out.headers.push_back({name, value});
}

FakeResponse *NewResponse() {
    FakeResponse *r = new FakeResponse();
    InitBase(r);
    auto &c = r->cef;
    c.is_read_only = [](cef_response_t *) { return 0; };
    c.get_status = [](cef_response_t *s) { return Of<FakeResponse>(s)->out.status; };
    c.set_status = [](cef_response_t *s, int status) { Of<FakeResponse>(s)->out.status = status; };
    c.get_mime_type = [](cef_response_t *s) -> cef_string_userfree_t {
        auto &mime = Of<FakeResponse>(s)->out.mime;
        // An empty type counts as not set and reads as null; get_header_by_name treats an empty
        // value the same way.
        return mime.empty() ? nullptr : UserFree(mime);
    };
    c.set_mime_type = [](cef_response_t *s, const cef_string_t *mime) { Of<FakeResponse>(s)->out.mime = S(mime); };
    c.get_header_by_name = [](cef_response_t *s, const cef_string_t *name) -> cef_string_userfree_t {
        std::string value = Of<FakeResponse>(s)->out.Header(S(name));
        return value.empty() ? nullptr : UserFree(value);
    };
    c.set_header_by_name = [](cef_response_t *s, const cef_string_t *name, const cef_string_t *value, int overwrite) {
        SetHeader(Of<FakeResponse>(s)->out, S(name), S(value), overwrite != 0);
    };
    return r;
}

struct FakeCallback {
    cef_callback_t cef{};
    std::atomic<int> refs{1};
    std::shared_ptr<std::atomic<int>> state; // 0 pending, 1 continued, 2 cancelled
};

FakeCallback *NewCallback(std::shared_ptr<std::atomic<int>> state) {
    FakeCallback *cb = new FakeCallback();
    InitBase(cb);
    // The state is shared with the caller of NewCallback, which can still read the outcome after
    // the handler has released the callback.
    cb->state = state;
    cb->cef.cont = [](cef_callback_t *s) { Of<FakeCallback>(s)->state->store(1); };
    cb->cef.cancel = [](cef_callback_t *s) { Of<FakeCallback>(s)->state->store(2); };
    return cb;
}

// Asks the factory and drives the handler through open, headers and reads; runs on the IO thread.
void DriveRequest(const std::string &method, const std::string &url, const char *body, int readSize, int bodyElements,
                  bool mainFrame, FakeCefResponse *out, const std::string &otherFrameUrl = "") {
    cef_scheme_handler_factory_t *factory = nullptr;
    const std::string scheme = url.substr(0, url.find(':'));
    {
        std::lock_guard<std::mutex> guard(St().lock);
        auto it = St().factories.find(scheme);
        if (it != St().factories.end())
            factory = it->second;
    }
    // Without a factory for the scheme, out stays untouched: neither handled nor cancelled, which
    // a test can tell from a refusal.
    if (factory == nullptr)
        return;
    FakeRequest *request = NewRequest();
    request->url = url;
    request->method = method;
    if (body != nullptr) {
        request->post = NewPostData();
        const std::string text = body;
        for (int i = 0; i < bodyElements; ++i) {
            FakeElement *e = NewElement();
            // The body is cut into equal parts and the last one takes the rest: ten bytes in three
            // elements are 3, 3 and 4. This lets a test check that a handler joins all elements.
            const size_t part = text.size() / static_cast<size_t>(bodyElements);
            e->bytes = i + 1 == bodyElements ? text.substr(part * static_cast<size_t>(i))
                                             : text.substr(part * static_cast<size_t>(i), part);
            request->post->elements.push_back(e);
        }
    }
    FakeBrowser *browser = St().lastBrowser;
    // The frame's address shows the handler where the request comes from: the start URL for the
    // main frame, else the given address or one of a foreign origin.
    FakeFrame *frame = NewFrame(mainFrame               ? St().startUrl
                                : otherFrameUrl.empty() ? std::string("https://elsewhere.example/")
                                                        : otherFrameUrl,
                                mainFrame);
    std::u16string schemeName = ToU16(scheme.data(), scheme.size());
    cef_string_t schemeString{schemeName.data(), schemeName.size(), nullptr};
    // create takes over a reference to each object passed, so each gets one more first. The
    // request's original reference is kept for open and dropped at every way out.
    AddRef(&request->cef);
    if (browser != nullptr)
        AddRef(&browser->cef);
    AddRef(&frame->cef);
    cef_resource_handler_t *handler = factory->create(factory, browser != nullptr ? &browser->cef : nullptr,
                                                      &frame->cef, &schemeString, &request->cef);
    Release(&frame->cef);
    // A factory may decline by returning null; the request then counts as not handled.
    if (handler == nullptr) {
        Release(&request->cef);
        return;
    }
    auto state = std::make_shared<std::atomic<int>>(0);
    int handle = 0;
    AddRef(&request->cef);
    FakeCallback *callback = NewCallback(state);
    // The callback goes over with its only reference, so from here on just the shared state is
    // looked at.
    const int opened = handler->open(handler, &request->cef, &handle, &callback->cef);
    // open may accept without deciding at once, by leaving handle at 0 and using the callback
    // later. This waits for that on the IO thread, for 10000 sleeps of 1 ms at most.
    if (opened && !handle) {
        for (int i = 0; i < 10000 && state->load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Three outcomes end here: open refused, the callback was cancelled, or it was still pending
    // when the wait ran out. The handler is told with cancel before its reference goes.
    if (!opened || (!handle && state->load() != 1)) {
        out->cancelled = true;
        handler->cancel(handler);
        Release(handler);
        Release(&request->cef);
        return;
    }
    out->handled = true;
    FakeResponse *response = NewResponse();
    int64_t length = -1;
    cef_string_t redirect{};
    AddRef(&response->cef);
    handler->get_response_headers(handler, &response->cef, &length, &redirect);
    // A redirect is not followed; only its text is freed.
    cef_string_utf16_clear(&redirect);
    std::vector<char> buffer(static_cast<size_t>(readSize));
    // An answer to HEAD has no body, so the handler is not asked for one.
    if (method != "HEAD") {
        for (int guard = 0; guard < 100000; ++guard) {
            int read = 0;
            // Ends when the handler returns 0 or delivers nothing. No callback is passed, so a
            // handler that wants to supply bytes later ends the body here. A body of 10 bytes with
            // a readSize of 4 takes three reads if the handler fills the buffer each time.
            if (!handler->read(handler, buffer.data(), readSize, &read, nullptr) || read <= 0)
                break;
            out->body.append(buffer.data(), static_cast<size_t>(read));
            out->reads++;
        }
    }
    // Copied before the response is released, since that may delete it.
    out->status = response->out.status;
    out->mime = response->out.mime;
    out->headers = response->out.headers;
    Release(&response->cef);
    Release(handler);
    Release(&request->cef);
}

// ---- The script of XJQ_FAKECEF_SCRIPT ----

// A small JSON value: enough for the script's lists of step objects.
struct JValue {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JValue> items;
    // An object's members as two lists of one length: a pair holding the value would need the type complete here.
    std::vector<std::string> keys;
    std::vector<JValue> members;
    // Gives a pointer into members, valid as long as this value stays unchanged, or null for a
    // missing key. Of equal keys the first counts.
    const JValue *Get(const char *key) const {
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key)
                return &members[i];
        return nullptr;
    }
    // A missing key and a member that is no string both read as empty, so a step can leave
    // optional members out.
    std::string Text(const char *key) const {
        const JValue *value = Get(key);
        return value != nullptr && value->kind == String ? value->text : std::string();
    }
};

struct JParser {
    // Only a reference: the text has to outlive the parser.
    const std::string &in;
    size_t at = 0;
    // Goes to false at the first error and stays so, which ends the loops over lists and members.
    // The value returned is then incomplete, so check ok before using it.
    bool ok = true;
    void Space() {
        while (at < in.size() && (in[at] == ' ' || in[at] == '\n' || in[at] == '\r' || in[at] == '\t'))
            ++at;
    }
    // Skips white space and takes the character if it is next; otherwise at stays on the character
    // found, for the caller to try something else.
    bool Eat(char c) {
        Space();
        if (at < in.size() && in[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    std::string Str() {
        std::string out;
        if (!Eat('"')) {
            ok = false;
            return out;
        }
        while (at < in.size() && in[at] != '"') {
            char c = in[at++];
            if (c == '\\' && at < in.size()) {
                char e = in[at++];
                switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    const unsigned cp = static_cast<unsigned>(strtoul(in.substr(at, 4).c_str(), nullptr, 16));
                    at += 4;
                    char16_t unit = static_cast<char16_t>(cp);
                    out += ToU8(&unit, 1);
                    break;
                }
                default:
                    out += e;
                }
            } else {
                out += c;
            }
        }
        // Steps over the closing quote, so that the next Eat sees what follows the string.
        ++at;
        return out;
    }
    // Looks at the next character to choose the kind and calls itself for members and items.
    // [{"close": true}] becomes an array of one object with the key "close" and a true boolean.
    // Text after the outermost value is not looked at.
    JValue Value() {
        JValue v;
        Space();
        if (at >= in.size()) {
            ok = false;
            return v;
        }
        const char c = in[at];
        if (c == '{') {
            ++at;
            v.kind = JValue::Object;
            // The empty object is taken care of first, since the loop below expects a key right
            // away; the same goes for the empty array.
            if (Eat('}'))
                return v;
            do {
                std::string key = Str();
                if (!Eat(':')) {
                    ok = false;
                    return v;
                }
                v.keys.push_back(key);
                v.members.push_back(Value());
            } while (ok && Eat(','));
            ok = ok && Eat('}');
        } else if (c == '[') {
            ++at;
            v.kind = JValue::Array;
            if (Eat(']'))
                return v;
            do
                v.items.push_back(Value());
            while (ok && Eat(','));
            ok = ok && Eat(']');
        } else if (c == '"') {
            v.kind = JValue::String;
            v.text = Str();
        } else if (in.compare(at, 4, "true") == 0) {
            v.kind = JValue::Bool;
            v.boolean = true;
            at += 4;
        } else if (in.compare(at, 5, "false") == 0) {
            v.kind = JValue::Bool;
            at += 5;
        } else if (in.compare(at, 4, "null") == 0) {
            at += 4;
        } else {
            char *end = nullptr;
            v.kind = JValue::Number;
            v.number = strtod(in.c_str() + at, &end);
            // strtod moving nowhere means there is no number, so any unknown word ends up here as
            // an error.
            if (end == in.c_str() + at)
                ok = false;
            at = static_cast<size_t>(end - in.c_str());
        }
        return v;
    }
};

std::string Sha256Hex(const std::string &data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest);
    std::string out;
    char buffer[3];
    for (unsigned char byte : digest) {
        // Two digits per byte and a closing zero fill the buffer of three, so the 32 bytes of the
        // digest give 64 characters.
        snprintf(buffer, sizeof(buffer), "%02x", byte);
        out += buffer;
    }
    return out;
}

// The origin ("https://host[:port]") and a query value of the start URL.
std::string OriginOf(const std::string &url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    const size_t end = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, end);
}
std::string QueryValue(const std::string &url, const std::string &name) {
    const size_t query = url.find('?');
    if (query == std::string::npos)
        return {};
    size_t at = query + 1;
    while (at < url.size()) {
        size_t end = url.find('&', at);
        if (end == std::string::npos)
            end = url.size();
        const std::string pair = url.substr(at, end - at);
        // Tests for name and equals sign at the very start of the pair, so "window" does not match
        // "mywindow=7". From "?x=1&window=7" it returns "7", just as it stands in the address,
        // with no percent decoding.
        if (pair.rfind(name + "=", 0) == 0)
            return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

// Runs the script's steps once; on the UI thread, from the message loop.
void RunScript() {
    const char *path = getenv("XJQ_FAKECEF_SCRIPT");
    if (path == nullptr || path[0] == 0)
        return;
    FILE *file = fopen(path, "rb");
    if (file == nullptr)
        return;
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), file)) > 0;)
        text.append(buffer, n);
    fclose(file);
    JParser parser{text};
    const JValue steps = parser.Value();
    // A script that cannot be read leaves a line in the journal and runs none of its steps, so
    // whoever reads the journal can tell it from a script without steps.
    if (!parser.ok || steps.kind != JValue::Array) {
        Journal("{\"call\": \"script\", \"error\": \"unreadable\"}");
        return;
    }
    // Taken once, so a page that loads another address during the steps does not change the base
    // of the steps after it.
    const std::string start = St().startUrl;
    for (const JValue &step : steps.items) {
        if (const JValue *request = step.Get("request"); request != nullptr) {
            // A path such as "/a" is put behind the origin of the start URL; a full address is
            // used as it is.
            std::string url = request->Text("url");
            if (!url.empty() && url[0] == '/')
                url = OriginOf(start) + url;
            std::string method = request->Text("method");
            if (method.empty())
                method = "GET";
            const JValue *bodyValue = request->Get("body");
            std::string body = bodyValue != nullptr && bodyValue->kind == JValue::String ? bodyValue->text : "";
            // Puts in the window value from the query of the start URL, which a fixed script file
            // cannot know beforehand.
            for (size_t at; (at = body.find("{window}")) != std::string::npos;)
                body.replace(at, 8, QueryValue(start, "window"));
            const std::string frame = request->Text("frame");
            // No frame or "main" sends the request from the main frame; any other text is the
            // address of the frame it comes from.
            const bool mainFrame = frame.empty() || frame == "main";
            FakeCefResponse response;
            // The references in the capture reach into this round of the loop. The UI thread stays
            // in here and runs tasks while the IO thread drives the handler.
            OnIoAndPump([&] {
                DriveRequest(method, url, bodyValue != nullptr ? body.c_str() : nullptr, 4096, 1, mainFrame, &response,
                             mainFrame ? std::string() : frame);
            });
            // The journal gets the SHA-256 of the body and not the body, so a line stays short
            // whatever arrives. A request nobody handled shows status 0 and the hash of empty
            // data.
            Journal("{\"call\": \"response\", \"url\": " + JsonQuote(url) +
                    ", \"status\": " + std::to_string(response.handled ? response.status : 0) +
                    ", \"sha256\": " + JsonQuote(Sha256Hex(response.body)) + "}");
        } else if (const JValue *certificate = step.Get("certificateError"); certificate != nullptr) {
            // The client's request handler is asked about an invalid certificate of the URL.
            const std::string url = certificate->kind == JValue::String ? certificate->text : "";
            FakeBrowser *browser = St().lastBrowser;
            cef_client_t *client = St().lastClient;
            bool continued = false;
            cef_request_handler_t *handler = client != nullptr && client->get_request_handler != nullptr
                                                 ? client->get_request_handler(client)
                                                 : nullptr;
            if (handler != nullptr && handler->on_certificate_error != nullptr) {
                auto state = std::make_shared<std::atomic<int>>(0);
                FakeCallback *callback = NewCallback(state);
                const std::u16string wide = ToU16(url.data(), url.size());
                cef_string_t urlString{const_cast<char16_t *>(wide.data()), wide.size(), nullptr};
                if (browser != nullptr)
                    AddRef(&browser->cef);
                handler->on_certificate_error(handler, browser != nullptr ? &browser->cef : nullptr, ERR_FAILED,
                                              &urlString, nullptr, &callback->cef);
                // Read right after the call, so only a handler that continues within
                // on_certificate_error counts as having accepted the certificate. Without a
                // handler the answer is false.
                continued = state->load() == 1;
            }
            Release(handler);
            Journal("{\"call\": \"certificate_error\", \"url\": " + JsonQuote(url) +
                    ", \"continued\": " + (continued ? "true" : "false") + "}");
        } else if (const JValue *close = step.Get("close"); close != nullptr && close->boolean) {
            Journal("{\"call\": \"close\"}");
            if (St().lastBrowser != nullptr)
                NotifyClosed(St().lastBrowser);
        }
    }
}

int gFakeSandbox = 0;
bool gScriptDone = false;

// One turn of the UI thread's work: the posted tasks, then the script once a page is loaded.
void DoLoopWork() {
    // Tasks come first, so what the program posted before a close or before the script has run by
    // then.
    RunUiTasks();
    std::vector<FakeBrowser *> closing;
    {
        std::lock_guard<std::mutex> guard(St().lock);
        // Swapped out under the lock and worked off without it: a client may ask for another close
        // while being told, and that one waits for the next turn.
        closing.swap(St().closing);
    }
    for (FakeBrowser *browser : closing) {
        NotifyClosed(browser);
        Release(&browser->cef);
    }
    bool runScript = false;
    {
        std::lock_guard<std::mutex> guard(St().lock);
        // The script waits for a browser with a real address, since its steps need an origin;
        // about:blank does not count.
        runScript =
            !gScriptDone && St().lastBrowser != nullptr && !St().startUrl.empty() && St().startUrl != "about:blank";
        // Marked as done before it runs, so a turn of the loop started from within a step does not
        // run the script again.
        gScriptDone = gScriptDone || runScript;
    }
    if (runScript)
        RunScript();
}

} // namespace

// Compares names without regard to case and returns the first match, or an empty text if there is
// none.
std::string FakeCefResponse::Header(const std::string &name) const {
    for (auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return h.second;
    return {};
}

// ---- Control ----

void fakecef_reset() {
    // What a shutdown the test left out would have released.
    if (St().app != nullptr || St().lastBrowser != nullptr || St().extensionHandler != nullptr)
        cef_shutdown();
    // The order matters: jobs of the IO thread may still post UI tasks, so that thread ends first
    // and the tasks run after it. All of this has to come before the lock below, which these calls
    // take themselves.
    Io().Stop();
    RunUiTasks();
    cef_clear_scheme_handler_factories();
    std::lock_guard<std::mutex> guard(St().lock);
    State &st = St();
    st.apiHash = CEF_API_HASH_EXPECTED;
    st.executeResult = -1;
    st.initializeResult = 1;
    st.browserCreation = true;
    st.mainFrame = true;
    st.extensionRegistration = true;
    st.context = true;
    st.settingsJson.clear();
    // Cleared after the shutdown above, whose own counts would otherwise show up in the next test.
    st.counts.clear();
    st.calls.clear();
    st.evalCodes.clear();
    st.evalStatus = 200;
    st.evalText.clear();
    st.evalException.clear();
    if (st.evalValue != nullptr)
        Release(st.evalValue);
    st.evalValue = nullptr;
    for (auto &g : st.globals)
        Release(g.second);
    st.globals.clear();
    st.quit = false;
    st.externalPump = false;
    gScriptDone = false;
}

void fakecef_set_api_hash(const char *hash) {
    St().apiHash = hash;
}
void fakecef_set_execute_result(int result) {
    St().executeResult = result;
}
void fakecef_set_initialize_result(int result) {
    St().initializeResult = result;
}
std::string fakecef_settings_json() {
    std::lock_guard<std::mutex> guard(St().lock);
    return St().settingsJson;
}
// A name that never came counts as 0 and is not added to the map.
int fakecef_count(const char *call) {
    std::lock_guard<std::mutex> guard(St().lock);
    auto it = St().counts.find(call);
    return it == St().counts.end() ? 0 : it->second;
}
cef_app_t *fakecef_app() {
    // Returned without a further reference, like the last client, browser and frame below: the
    // caller must not release it, and it is good only until the state lets go of it.
    return St().app;
}
std::vector<std::string> fakecef_calls() {
    std::lock_guard<std::mutex> guard(St().lock);
    return St().calls;
}
void fakecef_clear_calls() {
    std::lock_guard<std::mutex> guard(St().lock);
    St().calls.clear();
}
cef_client_t *fakecef_last_client() {
    return St().lastClient;
}
cef_browser_t *fakecef_last_browser() {
    return St().lastBrowser != nullptr ? &St().lastBrowser->cef : nullptr;
}
void fakecef_set_browser_creation(bool succeeds) {
    St().browserCreation = succeeds;
}
void fakecef_set_main_frame(bool present) {
    St().mainFrame = present;
}

void fakecef_set_host_windows(cef_browser_t *browser, cef_window_handle_t window, cef_window_handle_t opener) {
    FakeHost *host = Of<FakeBrowser>(browser)->host;
    host->window = window;
    host->opener = opener;
}

cef_command_line_t *fakecef_command_line_create(const char *text) {
    FakeCommandLine *line = NewCommandLine();
    std::string all = text != nullptr ? text : "";
    size_t at = 0;
    // Splits at blanks only and knows no quotes. "--a=b=c d" gives the switch a with the value
    // "b=c", cut at the first equals sign, and the argument "d". Repeated blanks are skipped.
    while (at < all.size()) {
        size_t end = all.find(' ', at);
        if (end == std::string::npos)
            end = all.size();
        std::string token = all.substr(at, end - at);
        at = end + 1;
        if (token.empty())
            continue;
        if (token.rfind("--", 0) == 0) {
            size_t eq = token.find('=');
            if (eq == std::string::npos)
                line->switches.push_back({token.substr(2), ""});
            else
                line->switches.push_back({token.substr(2, eq - 2), token.substr(eq + 1)});
        } else {
            line->arguments.push_back(token);
        }
    }
    return &line->cef;
}

// Writes switches first and arguments after them, whatever order they came in. A switch with an
// empty value is written without the equals sign, just as one that has no value.
std::string fakecef_command_line_text(cef_command_line_t *commandLine) {
    FakeCommandLine *line = Of<FakeCommandLine>(commandLine);
    std::string text;
    for (auto &entry : line->switches) {
        if (!text.empty())
            text += " ";
        text += "--" + entry.first;
        if (!entry.second.empty())
            text += "=" + entry.second;
    }
    for (auto &argument : line->arguments) {
        if (!text.empty())
            text += " ";
        text += argument;
    }
    return text;
}

void fakecef_run_on_io(void (*function)(void *), void *context) {
    // Comes back once the function is done, or when the time limit of OnIoAndPump has passed; UI
    // tasks run on the calling thread meanwhile.
    OnIoAndPump([function, context] { function(context); });
}

int fakecef_run_ui_tasks() {
    return RunUiTasks();
}

FakeCefResponse fakecef_request(const char *method, const char *url, const char *body, int readSize, int bodyElements,
                                bool mainFrame) {
    FakeCefResponse out;
    const std::string m = method, u = url;
    const std::string b = body != nullptr ? body : "";
    // Kept apart from the text, because a null body means a request without post data, while an
    // empty one still sends an element without bytes.
    const bool hasBody = body != nullptr;
    OnIoAndPump([&] { DriveRequest(m, u, hasBody ? b.c_str() : nullptr, readSize, bodyElements, mainFrame, &out); });
    return out;
}

std::string fakecef_extension_name() {
    return St().extensionName;
}
std::string fakecef_extension_code() {
    return St().extensionCode;
}
cef_v8handler_t *fakecef_extension_handler() {
    return St().extensionHandler;
}
void fakecef_set_extension_registration(bool succeeds) {
    St().extensionRegistration = succeeds;
}
void fakecef_set_context(bool present) {
    St().context = present;
}
void fakecef_set_eval_array(int status, const char *text) {
    std::lock_guard<std::mutex> guard(St().lock);
    St().evalStatus = status;
    St().evalText = text;
    // An exception left set would win over the array, so it goes. A value from
    // fakecef_set_eval_value stays and still comes before the array.
    St().evalException.clear();
}
void fakecef_set_eval_exception(const char *message) {
    std::lock_guard<std::mutex> guard(St().lock);
    St().evalException = message;
}
void fakecef_set_eval_value(cef_v8value_t *value) {
    std::lock_guard<std::mutex> guard(St().lock);
    // The state takes over the caller's reference and drops the one it held. Null brings the array
    // of status and text back.
    if (St().evalValue != nullptr)
        Release(St().evalValue);
    St().evalValue = value;
}
std::vector<std::string> fakecef_eval_codes() {
    std::lock_guard<std::mutex> guard(St().lock);
    return St().evalCodes;
}
cef_v8value_t *fakecef_v8_string(const char *text) {
    FakeV8 *v = NewV8(FakeV8::String);
    v->text = text;
    return &v->cef;
}
cef_v8value_t *fakecef_v8_int(int value) {
    FakeV8 *v = NewV8(FakeV8::Int);
    v->number = value;
    // The printed form is for the record of function calls, which joins the texts of the
    // arguments.
    v->text = std::to_string(value);
    return &v->cef;
}
cef_v8value_t *fakecef_v8_int_array(const std::vector<int> &values) {
    FakeV8 *v = NewV8(FakeV8::Array);
    for (int value : values)
        v->items.push_back(fakecef_v8_int(value));
    return &v->cef;
}
cef_v8value_t *fakecef_v8_function(cef_v8value_t *result) {
    FakeV8 *v = NewV8(FakeV8::Function);
    // The function takes over the caller's reference to result; with null its calls return
    // undefined.
    v->result = result;
    return &v->cef;
}
bool fakecef_v8_text(cef_v8value_t *value, std::string *text) {
    // The return value says whether it is a string, but text is filled either way, so numbers can
    // be read in their printed form.
    FakeV8 *v = Of<FakeV8>(value);
    if (text != nullptr)
        *text = v->text;
    return v->kind == FakeV8::String;
}
void fakecef_set_global(const char *name, cef_v8value_t *value) {
    std::lock_guard<std::mutex> guard(St().lock);
    // A new name starts with an empty slot, so only a replaced value is released. The slot then
    // owns the caller's reference.
    auto &slot = St().globals[name];
    if (slot != nullptr)
        Release(slot);
    slot = value;
}
cef_frame_t *fakecef_main_frame() {
    return St().lastBrowser != nullptr ? &St().lastBrowser->frame->cef : nullptr;
}
cef_process_message_t *fakecef_message(const char *name, const std::vector<std::string> &arguments) {
    FakeMessage *m = NewMessage(name);
    for (auto &argument : arguments)
        m->arguments->items.push_back({VTYPE_STRING, argument});
    return &m->cef;
}

// ---- The exported calls ----

extern "C" {

const char *cef_api_hash(int) {
    // Points into the stored text, so it holds until the hash is set again.
    return St().apiHash.c_str();
}

int cef_version_info(int entry) {
    static const int values[] = {109, 1, 18, 2640, 109, 0, 5414, 120};
    return entry >= 0 && entry < 8 ? values[entry] : 0;
}

void cef_enable_highdpi_support(void) {
    Count("cef_enable_highdpi_support");
}

int cef_execute_process(const cef_main_args_t *, cef_app_t *application, void *) {
    Count("cef_execute_process");
    // The engine takes over the reference to the app passed to it, so one is dropped here although
    // the app is not used. A program that passes the same app to cef_initialize needs a further
    // reference for that.
    Release(application);
    return St().executeResult;
}

int cef_initialize(const cef_main_args_t *, const cef_settings_t *settings, cef_app_t *application, void *) {
    Count("cef_initialize");
    std::string json = "{";
    auto add = [&json](const char *name, const std::string &value) {
        if (json.size() > 1)
            json += ", ";
        json += JsonQuote(name) + ": " + value;
    };
    // Numbers of 0 and empty texts are left out, so the JSON shows only what the program set, for
    // example {"size": N, "no_sandbox": 1}. size is always there.
    auto addInt = [&](const char *name, int value) {
        if (value != 0)
            add(name, std::to_string(value));
    };
    auto addText = [&](const char *name, const cef_string_t &value) {
        if (value.length != 0)
            add(name, JsonQuote(S(&value)));
    };
    add("size", std::to_string(settings->size));
    addInt("no_sandbox", settings->no_sandbox);
    addInt("windowless_rendering_enabled", settings->windowless_rendering_enabled);
    addText("cache_path", settings->cache_path);
    addText("root_cache_path", settings->root_cache_path);
    addInt("persist_session_cookies", settings->persist_session_cookies);
    addText("user_agent", settings->user_agent);
    addInt("log_severity", settings->log_severity);
    addText("accept_language_list", settings->accept_language_list);
    json += "}";
    {
        std::lock_guard<std::mutex> guard(St().lock);
        St().settingsJson = json;
        // The thread that initializes counts as the UI thread from here on; cef_currently_on
        // compares with it.
        St().uiThread = std::this_thread::get_id();
        St().externalPump = settings->external_message_pump != 0;
        if (St().app != nullptr)
            Release(St().app);
        St().app = application;
    }
    Journal("{\"call\": \"cef_initialize\", \"settings\": " + json + "}");
    // Runs after the app was stored, and only if the initialization is to succeed. The null
    // process type stands for the browser process.
    if (St().initializeResult && application != nullptr && application->on_before_command_line_processing) {
        cef_command_line_t *line = fakecef_command_line_create("");
        // One reference goes to the callback; the other keeps the command line readable
        // afterwards, when what the program appended is recorded.
        AddRef(line);
        application->on_before_command_line_processing(application, nullptr, line);
        Record("browser command line " + fakecef_command_line_text(line));
        Release(line);
    }
    if (St().initializeResult)
        SchedulePump(0);
    return St().initializeResult;
}

void cef_shutdown(void) {
    Count("cef_shutdown");
    Journal("{\"call\": \"cef_shutdown\"}");
    // Same order as in the reset: the IO thread may still use factories and post UI tasks, so it
    // ends before the tasks are run and the factories released.
    Io().Stop();
    RunUiTasks();
    cef_clear_scheme_handler_factories();
    cef_app_t *app = nullptr;
    FakeBrowser *browser = nullptr;
    std::vector<FakeBrowser *> closing;
    {
        std::lock_guard<std::mutex> guard(St().lock);
        // The pointers are taken out under the lock, and browsers and app are released after it,
        // since the last release runs code of the program. Browsers still waiting for their close
        // are released without a notice to the client.
        closing.swap(St().closing);
        app = St().app;
        St().app = nullptr;
        browser = St().lastBrowser;
        St().lastBrowser = nullptr;
        St().lastClient = nullptr;
        if (St().extensionHandler != nullptr)
            Release(St().extensionHandler);
        St().extensionHandler = nullptr;
    }
    if (browser != nullptr)
        Release(&browser->cef);
    for (FakeBrowser *pending : closing)
        Release(&pending->cef);
    Release(app);
}

int cef_currently_on(cef_thread_id_t threadId) {
    if (threadId == TID_UI)
        return std::this_thread::get_id() == St().uiThread ? 1 : 0;
    if (threadId == TID_IO)
        return std::this_thread::get_id() == Io().Id() ? 1 : 0;
    // Other engine threads do not exist here, so the answer for them is no.
    return 0;
}

void cef_run_message_loop(void) {
    Count("cef_run_message_loop");
    // A bound of 600000 turns with 1 ms of sleep, ten minutes or more, so a program that never
    // quits cannot block a test run forever.
    for (int i = 0; i < 600000; ++i) {
        DoLoopWork();
        {
            std::lock_guard<std::mutex> guard(St().lock);
            // Looked at after the work of the turn, so a quit that came before the loop still gets
            // one turn. Taking the flag back lets a later loop run.
            if (St().quit) {
                St().quit = false;
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void cef_quit_message_loop(void) {
    Count("cef_quit_message_loop");
    std::lock_guard<std::mutex> guard(St().lock);
    St().quit = true;
}

void cef_do_message_loop_work(void) {
    Count("cef_do_message_loop_work");
    DoLoopWork();
}

void *cef_sandbox_info_create(void) {
    Count("cef_sandbox_info_create");
    // Just an address that is not null, with nothing behind it to free.
    return &gFakeSandbox;
}

void cef_sandbox_info_destroy(void *) {
    Count("cef_sandbox_info_destroy");
}

int cef_string_utf16_set(const char16_t *src, size_t src_len, cef_string_utf16_t *output, int copy) {
    cef_string_utf16_clear(output);
    if (copy) {
        SetU16(output, std::u16string(src, src_len));
    } else {
        // Without copy the output only points at src, which has to outlive it; the null dtor keeps
        // a later clear from freeing it.
        output->str = const_cast<char16_t *>(src);
        output->length = src_len;
        output->dtor = nullptr;
    }
    return 1;
}

// Frees only what has a dtor, so borrowed text is left alone. All fields are zeroed after it,
// which makes a second clear do nothing.
void cef_string_utf16_clear(cef_string_utf16_t *str) {
    if (str->dtor != nullptr && str->str != nullptr)
        str->dtor(str->str);
    str->str = nullptr;
    str->length = 0;
    str->dtor = nullptr;
}

int cef_string_utf8_to_utf16(const char *src, size_t src_len, cef_string_utf16_t *output) {
    SetU16(output, ToU16(src, src_len));
    return 1;
}

int cef_string_utf16_to_utf8(const char16_t *src, size_t src_len, cef_string_utf8_t *output) {
    cef_string_utf8_clear(output);
    std::string text = ToU8(src, src_len);
    output->str = new char[text.size() + 1];
    // c_str ends with a zero, so size + 1 bytes bring it along; length does not count it.
    memcpy(output->str, text.c_str(), text.size() + 1);
    output->length = text.size();
    output->dtor = [](char *s) { delete[] s; };
    return 1;
}

void cef_string_utf8_clear(cef_string_utf8_t *str) {
    if (str->dtor != nullptr && str->str != nullptr)
        str->dtor(str->str);
    str->str = nullptr;
    str->length = 0;
    str->dtor = nullptr;
}

cef_string_userfree_t cef_string_userfree_utf16_alloc(void) {
    // Zeroed by the braces, which SetU16 needs because it clears the old content first.
    return new cef_string_t{};
}

void cef_string_userfree_utf16_free(cef_string_userfree_t str) {
    if (str == nullptr)
        return;
    // The text has to go before the structure that holds its dtor.
    cef_string_utf16_clear(str);
    delete str;
}

struct _cef_string_list_opaque {
    std::vector<std::u16string> items;
};
struct _cef_string_map_opaque {
    std::vector<std::pair<std::u16string, std::u16string>> items;
};
// Derives from the map so that the calls below can forward to those of the map. Appending does not
// look for an equal key, so a header that occurs twice stays twice, in order.
struct _cef_string_multimap_opaque : _cef_string_map_opaque {};

cef_string_list_t cef_string_list_alloc(void) {
    return new _cef_string_list_opaque();
}
size_t cef_string_list_size(cef_string_list_t list) {
    return list->items.size();
}
int cef_string_list_value(cef_string_list_t list, size_t index, cef_string_t *value) {
    if (index >= list->items.size())
        return 0;
    // The caller gets a copy to clear by itself. An index past the end returns 0 and leaves value
    // as it was.
    SetU16(value, list->items[index]);
    return 1;
}
void cef_string_list_append(cef_string_list_t list, const cef_string_t *value) {
    list->items.emplace_back(value->str, value->length);
}
void cef_string_list_free(cef_string_list_t list) {
    delete list;
}

cef_string_map_t cef_string_map_alloc(void) {
    return new _cef_string_map_opaque();
}
size_t cef_string_map_size(cef_string_map_t map) {
    return map->items.size();
}
int cef_string_map_key(cef_string_map_t map, size_t index, cef_string_t *key) {
    if (index >= map->items.size())
        return 0;
    SetU16(key, map->items[index].first);
    return 1;
}
int cef_string_map_value(cef_string_map_t map, size_t index, cef_string_t *value) {
    if (index >= map->items.size())
        return 0;
    SetU16(value, map->items[index].second);
    return 1;
}
int cef_string_map_append(cef_string_map_t map, const cef_string_t *key, const cef_string_t *value) {
    map->items.emplace_back(std::u16string(key->str, key->length), std::u16string(value->str, value->length));
    return 1;
}
void cef_string_map_free(cef_string_map_t map) {
    delete map;
}

cef_string_multimap_t cef_string_multimap_alloc(void) {
    return new _cef_string_multimap_opaque();
}
size_t cef_string_multimap_size(cef_string_multimap_t map) {
    return cef_string_map_size(map);
}
int cef_string_multimap_key(cef_string_multimap_t map, size_t index, cef_string_t *key) {
    return cef_string_map_key(map, index, key);
}
int cef_string_multimap_value(cef_string_multimap_t map, size_t index, cef_string_t *value) {
    return cef_string_map_value(map, index, value);
}
int cef_string_multimap_append(cef_string_multimap_t map, const cef_string_t *key, const cef_string_t *value) {
    return cef_string_map_append(map, key, value);
}
void cef_string_multimap_free(cef_string_multimap_t map) {
    delete map;
}

cef_browser_t *cef_browser_host_create_browser_sync(const cef_window_info_t *windowInfo, cef_client_t *client,
                                                    const cef_string_t *url, const cef_browser_settings_t *settings,
                                                    cef_dictionary_value_t *extra_info,
                                                    cef_request_context_t *request_context) {
    Count("create_browser");
    // Both come with a reference although they are not used; without the release they would leak.
    Release(extra_info);
    Release(request_context);
    const std::string target = S(url);
    Record("create_browser " + target + " windowless=" + std::to_string(windowInfo->windowless_rendering_enabled) +
           " size=" + std::to_string(windowInfo->bounds.width) + "x" + std::to_string(windowInfo->bounds.height) +
           " name=" + S(&windowInfo->window_name) + " settings=" + std::to_string(settings->size) +
           " local_storage=" + std::to_string(settings->local_storage) +
           " databases=" + std::to_string(settings->databases) + " webgl=" + std::to_string(settings->webgl));
    Journal("{\"call\": \"create_browser\", \"url\": " + JsonQuote(target) + "}");
    if (!St().browserCreation) {
        // The reference to the client was given away with the call, so a failed creation has to
        // drop it too.
        Release(client);
        return nullptr;
    }
    FakeBrowser *browser = NewBrowser(target, client);
    // Two references from here on: one for lastBrowser and one for the caller.
    AddRef(&browser->cef);
    FakeBrowser *previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(St().lock);
        previous = St().lastBrowser;
        St().lastBrowser = browser;
        St().lastClient = client;
        St().startUrl = target;
    }
    if (previous != nullptr)
        Release(&previous->cef);
    return &browser->cef;
}

int cef_register_scheme_handler_factory(const cef_string_t *scheme_name, const cef_string_t *,
                                        cef_scheme_handler_factory_t *factory) {
    Count("cef_register_scheme_handler_factory");
    Record("register_scheme_handler_factory " + S(scheme_name));
    std::lock_guard<std::mutex> guard(St().lock);
    // One factory per scheme: a second registration releases the first and takes its place. The
    // domain is ignored.
    auto &slot = St().factories[S(scheme_name)];
    if (slot != nullptr)
        Release(slot);
    slot = factory;
    return 1;
}

int cef_clear_scheme_handler_factories(void) {
    Count("cef_clear_scheme_handler_factories");
    std::map<std::string, cef_scheme_handler_factory_t *> factories;
    {
        std::lock_guard<std::mutex> guard(St().lock);
        // Emptied under the lock and released outside it, because the last release of a factory
        // runs code of the program, which may call back in.
        factories.swap(St().factories);
    }
    for (auto &entry : factories)
        Release(entry.second);
    return 1;
}

// Refuses what the engine refuses: a source that is not an origin, or no target domain.
int cef_add_cross_origin_whitelist_entry(const cef_string_t *source_origin, const cef_string_t *target_protocol,
                                         const cef_string_t *target_domain, int allow_target_subdomains) {
    Count("cef_add_cross_origin_whitelist_entry");
    const std::string origin = S(source_origin), protocol = S(target_protocol), domain = S(target_domain);
    const bool added = origin.find("://") != std::string::npos && !protocol.empty() && !domain.empty();
    Journal("{\"call\": \"add_cross_origin_whitelist_entry\", \"source_origin\": " + JsonQuote(origin) +
            ", \"target_protocol\": " + JsonQuote(protocol) + ", \"target_domain\": " + JsonQuote(domain) +
            ", \"allow_target_subdomains\": " + (allow_target_subdomains != 0 ? "true" : "false") +
            ", \"added\": " + (added ? "true" : "false") + "}");
    return added ? 1 : 0;
}

namespace {

// Takes over the task's reference in every case: the queue or the job drops it after the run, and
// a thread that does not exist here drops it at once and returns 0.
int PostTask(cef_thread_id_t threadId, cef_task_t *task, int64_t delayMs) {
    if (threadId == TID_UI) {
        Count("post_task_ui");
        {
            std::lock_guard<std::mutex> guard(St().lock);
            St().uiTasks.push_back(task);
        }
        // The delay only goes into the request for a turn; the task itself is already in the queue
        // and runs with the next turn. The lock is free again by now, as SchedulePump needs it.
        SchedulePump(delayMs);
        return 1;
    }
    if (threadId == TID_IO) {
        // The IO thread runs it as soon as its turn comes, whatever the delay.
        Io().Post([task] {
            task->execute(task);
            Release(task);
        });
        return 1;
    }
    Release(task);
    return 0;
}

} // namespace

int cef_post_task(cef_thread_id_t threadId, cef_task_t *task) {
    return PostTask(threadId, task, 0);
}

int cef_post_delayed_task(cef_thread_id_t threadId, cef_task_t *task, int64_t delayMs) {
    return PostTask(threadId, task, delayMs);
}

cef_request_t *cef_request_create(void) {
    return &NewRequest()->cef;
}
cef_post_data_t *cef_post_data_create(void) {
    return &NewPostData()->cef;
}
cef_post_data_element_t *cef_post_data_element_create(void) {
    return &NewElement()->cef;
}
cef_urlrequest_t *cef_urlrequest_create(cef_request_t *request, cef_urlrequest_client_t *client,
                                        cef_request_context_t *request_context) {
    // Never starts a request: it drops the three references it was given and returns null, the
    // engine's sign of failure.
    Release(request);
    Release(client);
    Release(request_context);
    return nullptr;
}
cef_process_message_t *cef_process_message_create(const cef_string_t *name) {
    return &NewMessage(S(name))->cef;
}

int cef_register_extension(const cef_string_t *extension_name, const cef_string_t *javascript_code,
                           cef_v8handler_t *handler) {
    Count("cef_register_extension");
    std::lock_guard<std::mutex> guard(St().lock);
    if (!St().extensionRegistration) {
        // The handler's reference was given away with the call, so a refusal drops it, as a failed
        // browser creation does with its client.
        Release(handler);
        return 0;
    }
    // Only the last registration is kept. The handler stays referenced until the next one or
    // cef_shutdown, so tests can call it through fakecef_extension_handler.
    St().extensionName = S(extension_name);
    St().extensionCode = S(javascript_code);
    if (St().extensionHandler != nullptr)
        Release(St().extensionHandler);
    St().extensionHandler = handler;
    return 1;
}

cef_v8context_t *cef_v8context_get_current_context(void) {
    if (!St().context)
        return nullptr;
    return &NewContext()->cef;
}
cef_v8value_t *cef_v8value_create_undefined(void) {
    return &NewV8(FakeV8::Undefined)->cef;
}
cef_v8value_t *cef_v8value_create_bool(int value) {
    FakeV8 *v = NewV8(FakeV8::Bool);
    v->number = value ? 1 : 0;
    // The word goes along for the record of function calls, where it shows as "true" or "false".
    v->text = value ? "true" : "false";
    return &v->cef;
}
cef_v8value_t *cef_v8value_create_int(int32_t value) {
    return fakecef_v8_int(value);
}
cef_v8value_t *cef_v8value_create_string(const cef_string_t *value) {
    return fakecef_v8_string(S(value).c_str());
}

} // extern "C"
