// tsan
// The IE back end on a scripted control plugged in through the control factory: version check, cache flush,
// registration of the page object, the sites' answers, script calls, popups, credentials, URL actions, accelerators
// and the dialog thread.
#include "browser/ie/iewindow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browser/edge/nativeinterop.h"
#include "browser/ie/iepopup.h"
#include "browser/ie/iewebbrowser.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/strw.h"
#include "crypto/auth.h"
#include "net/challenge.h"
#include "net/webget.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skininterop.h"
#include "skin/skinwindow.h"
#include "skin/skinwindow_internal.h"
#include "skin/skinwindowdlg.h"
#include "skin/ui/headlessui.h"
#include "skin/ui/nativeui.h"
#include "skin/webbrowser.h"
#include "support/centertest.h"
#include "support/skinfixtures.h"
#include "support/testutil.h"
#include "workflow/workflowapp.h"

namespace fs = std::filesystem;

namespace {

// The scripted page reports this text as navigator.userAgent, and the embedding test expects to
// find it again as the user agent of WebGet.
constexpr const char *kUserAgent = "Mozilla/5.0 (scripted control)";

// The lookup is a plain function, so the version it reports is kept in a global. An empty optional
// means that no version can be found, and SetUp restores the value because the version test
// changes it.
std::optional<std::string> gVersion = "11.0.9600.19180";
std::optional<std::string> LookupVersion() {
    return gVersion;
}

// A null text becomes an empty string, so call arguments and names can be recorded without a check
// at each place.
std::string Utf8(const char16_t *text) {
    return text != nullptr ? StrW_ToUtf8(text) : std::string();
}

// The variant owns a newly allocated BSTR. Raise clears it when it is an event argument; as the
// result of a script member it passes to the caller, who clears it.
VARIANT Text(const std::string &text) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = StrW_ToBstr(text);
    return value;
}

// The IDispatch parts the scripted objects leave out: no type information, and no names unless an object answers some.
template <typename Base> class ScriptedDispatch : public Base {
public:
    HRESULT GetTypeInfoCount(UINT *count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID &, char16_t **, UINT, LCID, DISPID *) override { return DISP_E_UNKNOWNNAME; }

protected:
    // The destructor is protected so that outside code cannot delete a scripted object directly;
    // its life ends with the last Release.
    ~ScriptedDispatch() override = default;

    // QueryInterface's answer for an object of several interfaces: each IID it answers with the pointer it gives.
    struct Answer {
        const IID &iid;
        void *pointer;
    };
    // The pointers must already be cast to the interface they answer for: an object with several
    // interface bases has a different address for each, and a void pointer can no longer be
    // adjusted. The first matching entry wins, and without a match the output is set to null.
    HRESULT AnswerFrom(std::initializer_list<Answer> answers, const IID &iid, void **object) {
        for (const Answer &answer : answers)
            if (iid == answer.iid) {
                *object = answer.pointer;
                // COM gives the caller a reference with each interface pointer. The "this->" is
                // needed because the base depends on a template parameter, so the name is not
                // found without it.
                this->AddRef();
                return S_OK;
            }
        *object = nullptr;
        return E_NOINTERFACE;
    }
};

// A page object answering names from a table; each call is recorded with its texts in page order.
class ScriptObject : public ScriptedDispatch<ComObjectOf<ComCounting::Plain, IID_IDispatch, IDispatch>> {
public:
    using Member = std::function<HRESULT(DISPPARAMS *, VARIANT *)>;
    // The position in this list fixes the dispatch id: the first member has id 1, the second id 2.
    // Members may be appended at any time, but removing or reordering them would make ids already
    // handed out point to others.
    std::vector<std::pair<std::string, Member>> members;
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;

    void Add(const std::string &name, Member member) { members.emplace_back(name, std::move(member)); }
    // Only the first name is looked up, with letter case respected. A path such as
    // "navigator.userAgent" therefore needs one lookup on each object along the way.
    HRESULT GetIDsOfNames(const IID &, char16_t **names, UINT, LCID, DISPID *ids) override {
        for (size_t i = 0; i < members.size(); i++)
            if (members[i].first == Utf8(names[0])) {
                *ids = static_cast<DISPID>(i + 1);
                return S_OK;
            }
        *ids = DISPID_UNKNOWN;
        return DISP_E_UNKNOWNNAME;
    }
    // Ids start at 1, so both 0 and an id past the end of the list are refused before it is
    // indexed with id - 1.
    HRESULT Invoke(DISPID id, const IID &, LCID, WORD, DISPPARAMS *params, VARIANT *result, EXCEPINFO *,
                   UINT *) override {
        if (id < 1 || static_cast<size_t>(id) > members.size())
            return DISP_E_MEMBERNOTFOUND;
        std::vector<std::string> texts;
        // IDispatch passes arguments last to first, so they are read from the end: of two
        // arguments, rgvarg[1] is the first one written in the page. Each is read as a BSTR
        // without a look at its type, so members of this object must be called with texts only.
        for (UINT i = 0; i < params->cArgs; i++)
            texts.push_back(Utf8(params->rgvarg[params->cArgs - 1 - i].bstrVal));
        // The call is recorded before the member runs, so members that answer with an error are
        // recorded too.
        calls.emplace_back(members[id - 1].first, texts);
        return members[id - 1].second(params, result);
    }

private:
    ~ScriptObject() override = default;
};

// The document and the page window of the scripted control: expandos, zoom, view advise and the error event.
class FakePage : public ScriptedDispatch<ComObjectOf<ComCounting::Plain, IID_IUnknown, IDispatchEx, IHTMLDocument2,
                                                     IHTMLWindow2, IOleCommandTarget, IViewObject>> {
public:
    // The type of the last value put under each name. A missing name was never put, while VT_NULL
    // means that the property was emptied; the interop test tells the two apart.
    std::map<std::string, VARTYPE> puts;
    // The page holds one reference to each object in this map, as a real property would. A null
    // entry is left when a value that is not an object is put.
    std::map<std::string, IDispatch *> objects;
    std::vector<LONG> zooms;
    // The sink is stored without a reference and is only compared with null, to see whether the
    // view was advised.
    IAdviseSink *advised = nullptr;
    // The page takes over the creating reference of script, event and parent and releases each in
    // its destructor. A test that assigns a new object here must not release it as well.
    ScriptObject *script = nullptr;
    ScriptObject *event = nullptr;
    FakePage *parent = nullptr;

    // IUnknown, IDispatch and IDispatchEx share one pointer. COM compares identity by the IUnknown
    // pointer, so it has to be the same at every query, and IDispatch is reached through several
    // bases here, so one of them has to be chosen.
    HRESULT QueryInterface(const IID &iid, void **object) override {
        IDispatchEx *dispatch = this;
        return AnswerFrom({{IID_IUnknown, dispatch},
                           {IID_IDispatch, dispatch},
                           {IID_IDispatchEx, dispatch},
                           {IID_IHTMLDocument2, static_cast<IHTMLDocument2 *>(this)},
                           {IID_IHTMLWindow2, static_cast<IHTMLWindow2 *>(this)},
                           {IID_IOleCommandTarget, static_cast<IOleCommandTarget *>(this)},
                           {IID_IViewObject, static_cast<IViewObject *>(this)}},
                          iid, object);
    }
    // Without fdexNameEnsure only a name that already has a value is known; with the flag a name
    // is created. Each successful lookup appends an entry and gives a new id, the first being
    // 1001, so one name can have several ids and the older ones stay valid.
    HRESULT GetDispID(BSTR name, DWORD flags, DISPID *id) override {
        const std::string text = Utf8(name);
        if ((flags & fdexNameEnsure) == 0 && puts.count(text) == 0)
            return DISP_E_UNKNOWNNAME;
        names_.push_back(text);
        *id = static_cast<DISPID>(1000 + names_.size());
        return S_OK;
    }
    HRESULT Invoke(DISPID id, const IID &, LCID locale, WORD flags, DISPPARAMS *params, VARIANT *, EXCEPINFO *,
                   UINT *) override {
        // Only an exact property put is accepted: a known id, the user's default locale, one
        // argument, and that argument named DISPID_PROPERTYPUT. A host that leaves out the named
        // argument gets E_INVALIDARG, and nothing is recorded.
        if (id <= 1000 || static_cast<size_t>(id - 1000) > names_.size() || flags != DISPATCH_PROPERTYPUT ||
            locale != LOCALE_USER_DEFAULT || params->cArgs != 1 || params->cNamedArgs != 1 ||
            params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
            return E_INVALIDARG;
        // Ids start at 1001, so id 1001 is entry 0.
        const std::string &name = names_[id - 1001];
        puts[name] = params->rgvarg[0].vt;
        // The page gives up its reference to the previous object before the new value is stored.
        // Looking up the name also creates a null entry when there was none, so a first put passes
        // this test without a release.
        if (objects[name] != nullptr)
            objects[name]->Release();
        objects[name] = nullptr;
        if (params->rgvarg[0].vt == VT_DISPATCH) {
            objects[name] = params->rgvarg[0].pdispVal;
            objects[name]->AddRef();
        }
        return S_OK;
    }
    // This getter and the two below hand out a reference of the caller's own, or E_FAIL with a
    // null pointer when the test has not set the object.
    HRESULT get_Script(IDispatch **object) override {
        *object = script;
        if (script != nullptr)
            script->AddRef();
        return script != nullptr ? S_OK : E_FAIL;
    }
    HRESULT get_parentWindow(IHTMLWindow2 **window) override {
        *window = parent;
        if (parent != nullptr)
            parent->AddRef();
        return parent != nullptr ? S_OK : E_FAIL;
    }
    HRESULT get_event(IDispatch **object) override {
        *object = event;
        if (event != nullptr)
            event->AddRef();
        return event != nullptr ? S_OK : E_FAIL;
    }
    HRESULT QueryStatus(const GUID *, ULONG, OLECMD *, void *) override { return E_NOTIMPL; }
    // Zoom is the only command taken, and only with no command group, without prompting and with a
    // 32-bit integer. Each entry in zooms is therefore a percentage from a well-formed call.
    HRESULT Exec(const GUID *group, DWORD command, DWORD option, VARIANT *in, VARIANT *) override {
        if (group != nullptr || command != OLECMDID_OPTICAL_ZOOM || option != OLECMDEXECOPT_DONTPROMPTUSER ||
            in == nullptr || in->vt != VT_I4)
            return E_INVALIDARG;
        zooms.push_back(in->lVal);
        return S_OK;
    }
    HRESULT SetAdvise(DWORD aspects, DWORD, IAdviseSink *sink) override {
        // Advising for an aspect other than the content leaves the sink null, so a test that looks
        // for a sink also checks the aspect.
        advised = aspects == DVASPECT_CONTENT ? sink : nullptr;
        return S_OK;
    }

private:
    ~FakePage() override {
        // Objects put into the page lose the reference taken in Invoke; null entries come from
        // emptied properties.
        for (auto &[name, object] : objects)
            if (object != nullptr)
                object->Release();
        if (script != nullptr)
            script->Release();
        if (event != nullptr)
            event->Release();
        if (parent != nullptr)
            parent->Release();
    }
    std::vector<std::string> names_;
};

// Counts key presses that reached the window procedure, which means that the message loop
// dispatched them and the control did not use them up as accelerators.
std::map<WPARAM, int> gDispatchedKeys;
LRESULT ControlWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_KEYDOWN)
        gDispatchedKeys[wParam]++;
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// The scripted control: records what its host asks and raises the events a test gives it.
class FakeControl
    : public ScriptedDispatch<ComObjectOf<ComCounting::Plain, IID_IUnknown, IWebBrowser2, IOleObject, IOleInPlaceObject,
                                          IOleInPlaceActiveObject, IConnectionPointContainer, IConnectionPoint>> {
public:
    // The site is kept without a reference of the control's own and is set back to null in Close.
    IOleClientSite *site = nullptr;
    // The event sink is owned: the reference comes from the query in Advise and is released in
    // Close. Events can be raised only between those two calls.
    IDispatch *sink = nullptr;
    // Both handles get their values in DoVerb, so they may be read only after the control has been
    // activated.
    HWND host, window;
    bool silent = false, closed = false, registered = false;
    LONG width = 0, height = 0;
    RECT activated{};
    std::vector<std::string> navigations;
    std::vector<OLECMDID> executed;
    // The answers to QueryStatusWB for each command. A command without an entry is reported with
    // 0, so neither supported nor enabled.
    std::map<OLECMDID, DWORD> status;
    // Counts the messages offered to TranslateAccelerator, whether the control used them or not.
    int offered = 0;
    FakePage *document = nullptr;
    ScriptObject *application = nullptr;

    FakeControl() {
        document = new FakePage();
        document->script = new ScriptObject();
        ScriptObject *navigator = new ScriptObject();
        navigator->Add("userAgent", [](DISPPARAMS *, VARIANT *result) {
            *result = Text(kUserAgent);
            return S_OK;
        });
        // Each read of "navigator" returns a further reference, as a property returning an object
        // must. The captured pointer is not counted; it stays valid because holder_ keeps the
        // creating reference until the control is destroyed.
        document->script->Add("navigator", [navigator](DISPPARAMS *, VARIANT *result) {
            result->vt = VT_DISPATCH;
            result->pdispVal = navigator;
            navigator->AddRef();
            return S_OK;
        });
        holder_ = navigator;
        application = new ScriptObject();
        // The edit commands start out enabled, so a test for a command that cannot run has to take
        // the flag away itself.
        for (OLECMDID command :
             {OLECMDID_UNDO, OLECMDID_REDO, OLECMDID_CUT, OLECMDID_COPY, OLECMDID_PASTE, OLECMDID_SELECTALL})
            status[command] = OLECMDF_SUPPORTED | OLECMDF_ENABLED;
    }

    // Raises an event with its arguments in the order the page writes them.
    HRESULT Raise(DISPID id, std::vector<VARIANT> arguments) {
        // Event arguments travel last to first, like those of any dispatch call. For a completed
        // navigation given as page and address, the address ends up in rgvarg[0].
        std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
        DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        const HRESULT result = sink->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        // Only texts are cleared, since they were made for this call by Text. Dispatch pointers
        // and by-reference values still belong to the test, and releasing them here would take
        // away a reference that nobody added.
        for (VARIANT &value : reversed)
            if (value.vt == VT_BSTR)
                VariantClear(&value);
        return result;
    }
    // Returns the site without adding a reference, so the result is good only until Close sets it
    // to null.
    IUnknown *Site() { return site; }

    // IConnectionPoint is missing from the list on purpose of the protocol: a host gets it from
    // FindConnectionPoint of the container and not by a query on the control.
    HRESULT QueryInterface(const IID &iid, void **object) override {
        IWebBrowser2 *browser = this;
        return AnswerFrom({{IID_IUnknown, browser},
                           {IID_IDispatch, browser},
                           {IID_IWebBrowser2, browser},
                           {IID_IOleObject, static_cast<IOleObject *>(this)},
                           {IID_IOleInPlaceObject, static_cast<IOleInPlaceObject *>(this)},
                           {IID_IOleInPlaceActiveObject, static_cast<IOleInPlaceActiveObject *>(this)},
                           {IID_IConnectionPointContainer, static_cast<IConnectionPointContainer *>(this)}},
                          iid, object);
    }
    HRESULT Invoke(DISPID, const IID &, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override {
        return DISP_E_MEMBERNOTFOUND;
    }

    // IWebBrowser2
    HRESULT Navigate2(VARIANT *url, VARIANT *, VARIANT *, VARIANT *, VARIANT *) override {
        // The address is recorded and nothing is loaded. No completion event follows by itself, so
        // tests raise it with NavigateComplete at the point they need it.
        navigations.push_back(Utf8(url->bstrVal));
        return S_OK;
    }
    HRESULT get_Document(IDispatch **object) override {
        *object = static_cast<IDispatchEx *>(document);
        // The document is handed out with a reference for the caller, while the control keeps its
        // own until it is destroyed. Tests can thus look at the page after the window has let go
        // of it.
        document->AddRef();
        return S_OK;
    }
    HRESULT get_Application(IDispatch **object) override {
        *object = application;
        application->AddRef();
        return S_OK;
    }
    HRESULT put_Silent(VARIANT_BOOL value) override {
        silent = value == VARIANT_TRUE;
        return S_OK;
    }
    HRESULT get_Width(LONG *value) override {
        *value = width;
        return S_OK;
    }
    HRESULT put_Width(LONG value) override {
        width = value;
        return S_OK;
    }
    HRESULT get_Height(LONG *value) override {
        *value = height;
        return S_OK;
    }
    HRESULT put_Height(LONG value) override {
        height = value;
        return S_OK;
    }
    HRESULT put_AddressBar(VARIANT_BOOL) override { return S_OK; }
    HRESULT put_StatusBar(VARIANT_BOOL) override { return S_OK; }
    HRESULT put_ToolBar(int) override { return S_OK; }
    HRESULT put_MenuBar(VARIANT_BOOL) override { return S_OK; }
    HRESULT put_RegisterAsBrowser(VARIANT_BOOL value) override {
        registered = value == VARIANT_TRUE;
        return S_OK;
    }
    HRESULT QueryStatusWB(OLECMDID command, DWORD *flags) override {
        *flags = status[command];
        return S_OK;
    }
    HRESULT ExecWB(OLECMDID command, DWORD, VARIANT *, VARIANT *) override {
        executed.push_back(command);
        return S_OK;
    }

    // IOleObject
    HRESULT SetClientSite(IOleClientSite *client) override {
        site = client;
        return S_OK;
    }
    HRESULT GetClientSite(IOleClientSite **client) override {
        *client = site;
        if (site != nullptr)
            site->AddRef();
        return S_OK;
    }
    HRESULT DoVerb(LONG verb, MSG *, IOleClientSite *, LONG, HWND, const RECT *position) override {
        // In-place activation is the only verb accepted, and it is what creates the control's
        // window. An embedding that skips it never gets a window.
        if (verb != OLEIVERB_INPLACEACTIVATE)
            return E_INVALIDARG;
        activated = *position;
        // IOleInPlaceSite derives from IOleWindow, so the pointer can be used for GetWindow, the
        // only call needed here. The answer is the window in which the control's own window is
        // then placed.
        IOleWindow *frame = nullptr;
        site->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void **>(&frame));
        frame->GetWindow(&host);
        window = CreateWindowExW(0, u"IETestControl", u"", 0, 0, 0, 10, 10, host, HMENU(), HINSTANCE(), nullptr);
        // The window is recorded as a child of its host under this handle. Close takes the record
        // back before it destroys the window, while the handle is still valid.
        IEControl_SetParentWindow(window, host);
        return S_OK;
    }
    HRESULT Close(DWORD) override {
        // Closing drops the site, the sink and the window but not the object: the reference in
        // gControls keeps it, so tests can still read closed and the recorded calls.
        closed = true;
        site = nullptr;
        if (sink != nullptr)
            sink->Release();
        sink = nullptr;
        IEControl_ForgetWindow(window);
        DestroyWindow(window);
        return S_OK;
    }

    // IOleWindow, IOleInPlaceObject, IOleInPlaceActiveObject
    HRESULT GetWindow(HWND *value) override {
        *value = window;
        return S_OK;
    }
    HRESULT ContextSensitiveHelp(BOOL) override { return S_OK; }
    HRESULT InPlaceDeactivate() override { return S_OK; }
    HRESULT UIDeactivate() override { return S_OK; }
    HRESULT SetObjectRects(const RECT *, const RECT *) override { return S_OK; }
    HRESULT ReactivateAndUndo() override { return E_NOTIMPL; }
    // Ctrl+C-like: the key 'C' is the control's accelerator.
    HRESULT TranslateAccelerator(MSG *message) override {
        offered++;
        // S_OK says that the control has used the message up, and the loop must then not dispatch
        // it. S_FALSE leaves it to the loop.
        return message->message == WM_KEYDOWN && message->wParam == 'C' ? S_OK : S_FALSE;
    }

    // Connection point of the events.
    HRESULT FindConnectionPoint(const IID &iid, IConnectionPoint **point) override {
        // Only the browser's event interface has a connection point. The control is its own
        // connection point, hence the reference added for the caller.
        if (!(iid == DIID_DWebBrowserEvents2))
            return E_NOINTERFACE;
        *point = this;
        AddRef();
        return S_OK;
    }
    HRESULT Advise(IUnknown *events, DWORD *cookie) override {
        // The query turns the given object into the IDispatch that Raise calls, and its reference
        // is kept in sink. There is one connection with the fixed cookie 1, and Unadvise leaves
        // the sink in place until Close.
        if (FAILED(events->QueryInterface(IID_IDispatch, reinterpret_cast<void **>(&sink))))
            return E_NOINTERFACE;
        *cookie = 1;
        return S_OK;
    }
    HRESULT Unadvise(DWORD) override { return S_OK; }

private:
    ~FakeControl() override {
        // These references were taken in the constructor. The navigator object may still be alive
        // afterwards if a caller holds one of its own.
        document->Release();
        application->Release();
        holder_->Release();
    }
    ScriptObject *holder_ = nullptr;
};

// The controls in the order of their creation: the first window's control is entry 0, and a
// popup's or a second window's control follows. Each entry owns a reference that TearDown
// releases.
std::vector<FakeControl *> gControls;

HRESULT CreateFakeControl(const IID &iid, void **object) {
    // The control ends up with two references: the one from the query goes to the host, the
    // creating one stays in gControls. Without the second, the control would be gone as soon as
    // its host released it, and tests could not check how it was closed.
    FakeControl *control = new FakeControl();
    const HRESULT result = control->QueryInterface(iid, object);
    gControls.push_back(control); // the test's own reference
    return result;
}

// Gives each test a running skin whose windows embed scripted controls. Tests open a window, take
// its control from gControls, and then play the control's part by raising events or calling the
// site.
class IETest : public ::testing::Test, public xjqtest::SkinWindowHarness {
protected:
    void SetUp() override {
        StartWindowLayer("ie_test");
        NativeUI_RegisterWindowClass("IETestControl", ControlWindowProc);
        dir_ = xjqtest::MakeSkinStore(
            "ie", {{"app.json", "{}"},
                   {"Main.json", R"({"title": "main", "url": "{contentUrl}index.html", "popupFrame": "Resizable"})"},
                   {"index.html", "<html></html>"}});
        // After a fatal failure in SetUp the test body is skipped, but TearDown still runs.
        ASSERT_FALSE(dir_.empty());
        gVersion = "11.0.9600.19180";
        // The version lookup and the control's class are in place before the back end is
        // initialised below, since its start checks the version and a window creates the control
        // by its class id.
        IEControl_SetVersionLookup(LookupVersion);
        Com_RegisterClass(CLSID_WebBrowser, CreateFakeControl);
        UrlCache_Clear();
        WebGet_Init();
        // An ASSERT_ inside StartSkin leaves only that function. This macro turns such a failure
        // into one that ends SetUp too.
        ASSERT_NO_FATAL_FAILURE(StartSkin("IE Test"));
        ASSERT_TRUE(SkinApp_LoadAppConfig(WorkflowApp_GetConfig()));
        ASSERT_NE(SkinInterop_RegisterLibrary(), nullptr);
        ASSERT_TRUE(WebBrowser_Initialize(IEWindow_GetOps(), ""));
        content_ = SkinApp_GetContentUrl();
        ASSERT_FALSE(content_.empty());
        // The host names the content URL for the workflows and the window addresses.
        WorkflowApp_SetMacro("contentUrl", content_.c_str());
        gDispatchedKeys.clear();
    }
    void TearDown() override {
        // The skin stops first, so the windows close their controls while these still exist. Only
        // then are the tests' own references released and the class and the lookup taken away.
        StopSkin(true);
        WebGet_Shutdown();
        for (FakeControl *control : gControls)
            control->Release();
        gControls.clear();
        Com_UnregisterClass(CLSID_WebBrowser);
        IEControl_SetVersionLookup(nullptr);
        UrlCache_Clear();
        NativeUI_UnregisterWindowClass("IETestControl");
        SkinFile_UnloadStore();
        StopWindowLayer();
        fs::remove_all(dir_);
    }
    // Opens a skin window; it.
    SkinWindow *OpenWindow() {
        // Loading the configuration gives the id, and the window is looked up by it once the queue
        // has been pumped. The result is null if no window came up, which the callers check with
        // ASSERT_NE.
        const std::string id = SkinApp_LoadWindowConfig("Main.json");
        Pump();
        SkinWindow *window = SkinWindow_FromId(id.c_str());
        if (window != nullptr)
            SkinWindow_Tick(window); // navigates
        return window;
    }
    IEWindow *Instance(SkinWindow *window) { return IEWindow_FromWindow(SkinWindow_GetHwnd(window)); }
    template <typename I> I *SiteAs(FakeControl *control, const IID &iid) {
        // Stays null when the site does not know the interface. The check here is not fatal, so
        // the calling test goes on with the pointer.
        I *object = nullptr;
        EXPECT_EQ(control->Site()->QueryInterface(iid, reinterpret_cast<void **>(&object)), S_OK);
        return object;
    }
    HRESULT NavigateComplete(FakeControl *control, const std::string &url) {
        VARIANT page;
        VariantInit(&page);
        page.vt = VT_DISPATCH;
        // The control is passed without a reference added, which is right because Raise clears
        // nothing but texts.
        page.pdispVal = control;
        return control->Raise(DISPID_NAVIGATECOMPLETE2, {page, Text(url)});
    }
    // NewWindow3 on the control's site: the cancel flag and the application handed back.
    std::pair<VARIANT_BOOL, IDispatch *> NewWindow(FakeControl *control) {
        // The event hands over the addresses of these two variables, and the handler writes its
        // answer through them. They start as "no application" and "not cancelled", so a change
        // shows what the handler did.
        IDispatch *application = nullptr;
        VARIANT_BOOL cancel = VARIANT_FALSE;
        VARIANT target, cancelled, flags;
        IEVariant_SetByRef(&target, VT_DISPATCH, &application);
        IEVariant_SetByRef(&cancelled, VT_BOOL, &cancel);
        VariantInit(&flags);
        flags.vt = VT_I4;
        flags.lVal = 0;
        // The arguments stand in the order of the event's declaration: application, cancel, flags,
        // the address of the opening page, the address to open.
        EXPECT_EQ(control->Raise(DISPID_NEWWINDOW3, {target, cancelled, flags, Text(content_), Text(content_ + "p")}),
                  S_OK);
        return {cancel, application};
    }

    fs::path dir_;
    std::string content_;
};

// ---- Start-up ----

TEST_F(IETest, VersionCheckReadsTheMajorVersionWithBaseDetection) {
    // The major version is read as C reads a number, by its prefix: "0xb" is 11 and meets a
    // minimum of 11, "010" is 8 and fails a minimum of 9. With no minimum set, version 9 passes.
    // The last row has no version at all.
    struct Row {
        std::optional<std::string> version;
        std::optional<int64_t> minimum;
        bool passes;
        const char *major;
    } rows[] = {
        {"9.11.19041.0", std::nullopt, true, "9"},
        {"9.11.19041.0", 11, false, "9"},
        {"11.0.9600.19180", 11, true, "11"},
        {"0xb.0.1", 11, true, "0xb"},
        {"010.0", 9, false, "010"}, // octal: 8
        {std::nullopt, std::nullopt, false, nullptr},
    };
    std::vector<std::string> boxes;
    HeadlessUI::Responder responder;
    // Records each box as caption and text, so that a failed start can be compared with the exact
    // box it should show, and answers at once.
    responder.messageBox = [&](const std::string &text, const std::string &caption, UINT) {
        boxes.push_back(caption + "/" + text);
        return IDOK;
    };
    ui_->SetResponder(responder);
    for (const Row &row : rows) {
        boxes.clear();
        gVersion = row.version;
        Dictionary *config = WorkflowApp_GetConfig();
        Dictionary *ie = nullptr;
        // The minimum of the row before is removed first, since the configuration is shared by the
        // whole loop. A row without a minimum would otherwise be checked against the last one set.
        if (Dictionary_GetDictionaryByKey(config, "ie", &ie))
            Dictionary_RemoveKey(ie, "minVersion");
        if (row.minimum)
            Dictionary_SetInt64ByPath(config, "ie.minVersion", *row.minimum);
        // Emptied so that the major version read below comes from this row and not from an earlier
        // one.
        WorkflowApp_SetMacro("hostMajorVersion", "");
        EXPECT_EQ(IEWindow_Initialize(""), row.passes) << row.version.value_or("none");
        // A failed check shows exactly one box and a passed one shows none. The missing version
        // and the version that is too low give the same box.
        EXPECT_EQ(boxes, row.passes ? std::vector<std::string>{} : std::vector<std::string>{"Host/Host_IEVersionFail"})
            << row.version.value_or("none");
        // The host name is set even when the check fails, so texts shown for the failure can use
        // it.
        EXPECT_EQ(WorkflowApp_ExpandMacros("{host}"), "IE");
        if (row.major != nullptr) {
            // The macro keeps the text as it was written, "0xb" or "010", although the comparison
            // used its number.
            EXPECT_EQ(WorkflowApp_ExpandMacros("{hostMajorVersion}"), row.major);
        }
    }
}

TEST_F(IETest, CacheFlushRemovesContentEntriesWhateverTheirCase) {
    const fs::path cached = dir_ / "cached.html";
    xjqtest::WriteText(cached, "x");
    std::string upper = content_;
    // Raises ASCII letters only, by the fixed distance of 32 between the two cases. Scheme and
    // host are raised as well, so the flush has to ignore case over the whole prefix.
    for (char &c : upper)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    // More than 300 characters, so the entry needs far more room than the others. It also gets the
    // sticky flag below, which must not save it from the flush.
    const std::string longUrl = content_ + std::string(300, 'l') + ".js";
    UrlCache_Add((upper + "index.html").c_str(), cached.c_str(), NORMAL_CACHE_ENTRY);
    UrlCache_Add("http://elsewhere.test/index.html", "", NORMAL_CACHE_ENTRY);
    // This address has the content prefix too, so only its type as a cookie entry can save it.
    UrlCache_Add((content_ + "cookie").c_str(), "", COOKIE_CACHE_ENTRY);
    UrlCache_Add(longUrl.c_str(), "", NORMAL_CACHE_ENTRY | STICKY_CACHE_ENTRY);
    EXPECT_TRUE(IEWindow_FlushCache());
    EXPECT_FALSE(UrlCache_Contains((upper + "index.html").c_str()));
    // Removing an entry deletes the file that holds its content, not just the record.
    EXPECT_FALSE(fs::exists(cached));
    EXPECT_FALSE(UrlCache_Contains(longUrl.c_str()));
    EXPECT_TRUE(UrlCache_Contains("http://elsewhere.test/index.html"));
    EXPECT_TRUE(UrlCache_Contains((content_ + "cookie").c_str()));
    // Of the four entries added, the two content pages are gone, and the foreign page and the
    // cookie remain.
    EXPECT_EQ(UrlCache_Count(), 2u);
}

TEST_F(IETest, WithoutAControlEmbeddingFails) {
    // The class is taken away after the successful start but before the window opens, so only the
    // creation of the control fails. The window itself must still come up.
    Com_UnregisterClass(CLSID_WebBrowser);
    SkinWindow *window = OpenWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(WebBrowser_IsEmbedded(window->browser));
    EXPECT_TRUE(gControls.empty());
}

// ---- Embedding and the window site ----

TEST_F(IETest, EmbedMakesTheControlSilentAndBorrowsItsUserAgent) {
    // Emptied first, so that the match further down can only come from the control.
    WebGet_SetUserAgent("");
    SkinWindow *window = OpenWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(gControls.size(), 1u);
    FakeControl *control = gControls[0];
    EXPECT_TRUE(control->silent);
    EXPECT_TRUE(control->registered);
    // The blank page comes first and the skin page last. The search limited to position 0 is a
    // test for a prefix: the window's id follows as a query and differs from run to run.
    ASSERT_GE(control->navigations.size(), 2u);
    EXPECT_EQ(control->navigations[0], "about:blank");
    EXPECT_EQ(control->navigations.back().rfind(content_ + "index.html?window=", 0), 0u) << control->navigations.back();
    EXPECT_EQ(WebGet_GetUserAgent(), kUserAgent);
    EXPECT_EQ(IEWindow_GetBrowser(Instance(window)), static_cast<IOleObject *>(control));
    EXPECT_EQ(WebBrowser_UsesDialogThread(window->browser), 1u);

    // The interface chain: from the document host handler back to the site through the private identifier.
    IDocHostUIHandler *handler = SiteAs<IDocHostUIHandler>(control, IID_IDocHostUIHandler);
    void *site = nullptr;
    // The handler is another interface of the same site, and the private identifier leads back to
    // the site's own pointer. The popup's identifier must be refused with a null output, so that a
    // window site is never taken for a popup site.
    EXPECT_EQ(handler->QueryInterface(IID_IEWindowBrowserSite, &site), S_OK);
    EXPECT_EQ(site, static_cast<void *>(control->Site()));
    EXPECT_EQ(handler->QueryInterface(IID_IEPopupBrowserSite, &site), E_NOINTERFACE);
    EXPECT_EQ(site, nullptr);
    // The structure starts zeroed, so the size and the flags checked here were both written by the
    // handler.
    DOCHOSTUIINFO info{};
    EXPECT_EQ(handler->GetHostInfo(&info), S_OK);
    EXPECT_EQ(info.cbSize, 32u);
    EXPECT_EQ(info.dwFlags, 0x4008000Eu);
    // S_OK tells the control that its host has dealt with the menu, which keeps the control from
    // showing its own.
    EXPECT_EQ(handler->ShowContextMenu(0, nullptr, nullptr, nullptr), S_OK);
    IOleObject *back = nullptr;
    EXPECT_EQ(control->Site()->QueryInterface(IID_IOleObject, reinterpret_cast<void **>(&back)), S_OK);
    EXPECT_EQ(back, static_cast<IOleObject *>(control));
    IAuthenticate *authenticate = nullptr;
    IServiceProvider *services = SiteAs<IServiceProvider>(control, IID_IServiceProvider);
    EXPECT_EQ(services->QueryService(IID_IAuthenticate, IID_IUnknown, reinterpret_cast<void **>(&authenticate)), S_OK);
    EXPECT_NE(authenticate, nullptr);

    // The windows close while the queue is pumped; the control can still be read afterwards
    // through the reference in gControls.
    SkinApp_CloseAllWindows();
    Pump();
    EXPECT_TRUE(control->closed);
}

TEST_F(IETest, CommandsZoomAndSize) {
    SkinWindow *window = OpenWindow();
    ASSERT_NE(window, nullptr);
    FakeControl *control = gControls.at(0);
    // Supported but not enabled: the command must not be run, yet the call still reports success.
    // That is why copy is missing from the list expected below while its row expects true.
    control->status[OLECMDID_COPY] = OLECMDF_SUPPORTED; // disabled
    // Forgets the commands that opening the window may have run, so the list holds only those of
    // the loop.
    control->executed.clear();
    struct Row {
        bool (*run)(WebBrowserInstance *);
        OLECMDID command;
    } rows[] = {{WebBrowser_SimulateUndo, OLECMDID_UNDO},   {WebBrowser_SimulateRedo, OLECMDID_REDO},
                {WebBrowser_SimulateCut, OLECMDID_CUT},     {WebBrowser_SimulateCopy, OLECMDID_COPY},
                {WebBrowser_SimulatePaste, OLECMDID_PASTE}, {WebBrowser_SimulateSelectAll, OLECMDID_SELECTALL}};
    for (const Row &row : rows)
        EXPECT_TRUE(row.run(window->browser)) << row.command;
    EXPECT_EQ(control->executed,
              (std::vector<OLECMDID>{OLECMDID_UNDO, OLECMDID_REDO, OLECMDID_CUT, OLECMDID_PASTE, OLECMDID_SELECTALL}));

    // A zoom set while the window opened is dropped, so that only the three calls count.
    control->document->zooms.clear();
    for (int32_t dpi : {96, 120, 144})
        WebBrowser_SetDpi(window->browser, dpi, dpi);
    // The zoom is a percentage of 96 dpi: 120 / 96 gives 125 and 144 / 96 gives 150.
    EXPECT_EQ(control->document->zooms, (std::vector<LONG>{100, 125, 150}));

    EXPECT_TRUE(WebBrowser_SetSize(window->browser, 640, 480));
    EXPECT_EQ(control->width, 640);
    EXPECT_EQ(control->height, 480);
}

TEST_F(IETest, OnlyTheNavigatedPageGetsNativeInterop) {
    SkinWindow *window = OpenWindow();
    ASSERT_NE(window, nullptr);
    FakeControl *control = gControls.at(0);
    IEWindow *instance = Instance(window);
    // The address is remembered without the "?window=" query that was added for the navigation, so
    // later comparisons work on the page alone.
    EXPECT_STREQ(IEWindow_GetNavigatedUrl(instance), (content_ + "index.html").c_str());

    // Registration: queries and fragments aside, letter case ignored, the length must match.
    struct Row {
        // "index.htm" is a prefix of the page's address and "index.html.bak" has the page's
        // address as its prefix. Comparing only the shorter length would let either of them
        // through.
        std::string url;
        bool registers;
    } rows[] = {{content_ + "index.html", true},      {content_ + "INDEX.HTML?lang=de", true},
                {content_ + "index.html#top", true},  {content_ + "index.htm", false},
                {content_ + "index.html.bak", false}, {"http://elsewhere.test/index.html", false}};
    for (const Row &row : rows)
        EXPECT_EQ(IEWindow_ShouldRegister(instance, row.url.c_str()), row.registers) << row.url;
    EXPECT_FALSE(IEWindow_ShouldRegister(instance, nullptr));
    // An instance that has not navigated yet has no address to compare with, and then every page
    // registers.
    IEWindow *fresh = IEWindow_Create();
    EXPECT_TRUE(IEWindow_ShouldRegister(fresh, "http://anything.test/"));
    IEWindow_Release(&fresh);

    // A frame of another page completes: no object.
    EXPECT_EQ(NavigateComplete(control, "http://elsewhere.test/frame.html"), S_OK);
    EXPECT_EQ(control->document->puts.count("NativeInterop"), 0u);
    // The page itself (another query): the object as a dispatch with the fixed ids, and the view advised.
    EXPECT_EQ(NavigateComplete(control, content_ + "index.html?second"), S_OK);
    ASSERT_EQ(control->document->puts["NativeInterop"], VT_DISPATCH);
    // The pointer is borrowed from the page's map, which keeps the reference, so the test does not
    // release it.
    IDispatch *object = control->document->objects["NativeInterop"];
    // The name is held in a string of its own because GetIDsOfNames takes pointers to characters
    // that are not const.
    std::u16string name = u"invoke";
    char16_t *names[] = {name.data()};
    DISPID id = 0;
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, NATIVEINTEROP_DISPID_INVOKE);
    EXPECT_NE(control->document->advised, nullptr);

    // Before a script of the page's window runs, the window gets it too.
    FakePage *page = new FakePage();
    VARIANT target;
    VariantInit(&target);
    target.vt = VT_DISPATCH;
    // The page has several bases that derive from IDispatch, so the conversion has to name one;
    // IDispatchEx is also the one its QueryInterface answers with.
    target.pdispVal = static_cast<IDispatchEx *>(page);
    EXPECT_EQ(control->Raise(DISPID_BEFORESCRIPTEXECUTE, {target}), S_OK);
    EXPECT_EQ(page->puts["NativeInterop"], VT_DISPATCH);
    // The script's window gets the very object that the document has, not a second one.
    EXPECT_EQ(page->objects["NativeInterop"], object);
    // Once the current page is another one, scripts of its windows get nothing.
    EXPECT_EQ(NavigateComplete(control, "http://elsewhere.test/"), S_OK);
    FakePage *other = new FakePage();
    target.pdispVal = static_cast<IDispatchEx *>(other);
    EXPECT_EQ(control->Raise(DISPID_BEFORESCRIPTEXECUTE, {target}), S_OK);
    EXPECT_EQ(other->puts.count("NativeInterop"), 0u);
    other->Release();
    page->Release();
    // Events that the sink does not handle are answered with an error and not silently accepted.
    EXPECT_EQ(control->Raise(999, {}), DISP_E_MEMBERNOTFOUND);

    // Leaving the window empties the document's property.
    EXPECT_TRUE(WebBrowser_Unembed(window->browser));
    EXPECT_EQ(control->document->puts["NativeInterop"], VT_NULL);
    EXPECT_TRUE(WebBrowser_Unembed(window->browser));
}

TEST_F(IETest, ScriptCallsWalkThePathAndTellNullFromNothing) {
    SkinWindow *window = OpenWindow();
    ASSERT_NE(window, nullptr);
    FakeControl *control = gControls.at(0);
    ScriptObject *script = control->document->script;
    // VT_NULL as a result counts as a failure, while a result left empty counts as success. The
    // table below checks this next to a member that fails and names that are not found.
    script->Add("returnsNull", [](DISPPARAMS *, VARIANT *result) {
        result->vt = VT_NULL;
        return S_OK;
    });
    script->Add("returnsNothing", [](DISPPARAMS *, VARIANT *) { return S_OK; });
    script->Add("fails", [](DISPPARAMS *, VARIANT *) { return DISP_E_MEMBERNOTFOUND; });
    script->Add("DispatchInteropCallback", [](DISPPARAMS *, VARIANT *result) {
        *result = Text("done");
        return S_OK;
    });
    // "navigator.missing" finds its first step and fails at the second, so a failure in the middle
    // of a path has to end the call as well.
    struct Row {
        const char *path;
        bool answer;
    } rows[] = {{"returnsNull", false},
                {"returnsNothing", true},
                {"fails", false},
                {"missing", false},
                {"navigator.missing", false}};
    for (const Row &row : rows) {
        VARIANT result;
        // Each row starts with an empty variant; a value left from an earlier row could otherwise
        // be taken for this row's result.
        VariantInit(&result);
        UINT error = 0;
        EXPECT_EQ(
            IEWindowBrowser_ExecuteScript(IEWindow_GetBrowser(Instance(window)), row.path, nullptr, 0, &result, &error),
            row.answer)
            << row.path;
        VariantClear(&result);
    }
    VARIANT result;
    VariantInit(&result);
    UINT error = 0;
    ASSERT_TRUE(IEWindowBrowser_ExecuteScript(IEWindow_GetBrowser(Instance(window)), "navigator.userAgent", nullptr, 0,
                                              &result, &error));
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(Utf8(result.bstrVal), kUserAgent);
    VariantClear(&result);

    // The text goes from UTF-8 to UTF-16 on its way to the page, so characters outside ASCII show
    // whether it comes back unchanged.
    const std::string json = R"({"name":"Grüße 日本"})";
    // Earlier lookups were recorded as calls as well, "navigator" among them, and would upset the
    // count.
    script->calls.clear();
    EXPECT_TRUE(WebBrowser_DispatchInteropCallback(window->browser, "id-1", json.c_str()));
    ASSERT_EQ(script->calls.size(), 1u);
    EXPECT_EQ(script->calls[0].first, "DispatchInteropCallback");
    // Id first, then the data: the host has to pass them reversed so that the page sees them in
    // this order.
    EXPECT_EQ(script->calls[0].second, (std::vector<std::string>{"id-1", json}));
}

TEST_F(IETest, TitlesOfSecondWindowsOnlyAndNeverAddresses) {
    // Both windows come from the same configuration, so they differ only in which was opened
    // first. The first keeps the title from its configuration.
    SkinWindow *main = OpenWindow();
    SkinWindow *second = OpenWindow();
    ASSERT_NE(main, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(gControls.size(), 2u);
    EXPECT_EQ(gControls[0]->Raise(DISPID_TITLECHANGE, {Text("Page")}), S_OK);
    EXPECT_EQ(NativeUI_GetWindowText(SkinWindow_GetHwnd(main)), "main");
    // The rows build on each other: the two addresses must leave the "Settings" of the first row
    // in place. The upper-case scheme shows that letter case does not help an address through.
    struct Row {
        const char *title;
        const char *shown;
    } rows[] = {
        {"Settings", "Settings"}, {"HTTPS://example.test/", "Settings"}, {"http://x", "Settings"}, {"Über", "Über"}};
    for (const Row &row : rows) {
        EXPECT_EQ(gControls[1]->Raise(DISPID_TITLECHANGE, {Text(row.title)}), S_OK);
        EXPECT_EQ(NativeUI_GetWindowText(SkinWindow_GetHwnd(second)), row.shown) << row.title;
    }
}

TEST_F(IETest, PageMessageBoxesAndScriptErrors) {
    SkinWindow *window = OpenWindow();
    ASSERT_NE(window, nullptr);
    FakeControl *control = gControls.at(0);
    std::vector<std::string> shown;
    HeadlessUI::Responder responder;
    responder.messageBox = [&](const std::string &text, const std::string &, UINT) {
        shown.push_back(text);
        return IDOK;
    };
    ui_->SetResponder(responder);
    IDocHostShowUI *show = SiteAs<IDocHostShowUI>(control, IID_IDocHostShowUI);
    // Yes/no questions are answered with yes and no box appears, whether they have the question or
    // the warning icon. The icon alone is not enough: the OK/Cancel question is shown, as is a
    // plain message.
    struct Row {
        DWORD type;
        LRESULT answer;
        size_t shown;
    } rows[] = {{MB_YESNO | MB_ICONQUESTION, IDYES, 0},
                {MB_YESNO | MB_ICONWARNING, IDYES, 0},
                {MB_OKCANCEL | MB_ICONQUESTION, IDOK, 1},
                {MB_OK, IDOK, 1}};
    for (const Row &row : rows) {
        shown.clear();
        // Starts at 0, which is none of the expected answers, so the handler has to write one.
        LRESULT answer = 0;
        EXPECT_EQ(show->ShowMessage(SkinWindow_GetHwnd(window), u"Sure?", u"Page", row.type, nullptr, 0, &answer),
                  S_OK);
        EXPECT_EQ(answer, row.answer) << row.type;
        EXPECT_EQ(shown.size(), row.shown) << row.type;
    }

    // A script error is read from the page's event and never shows the control's dialog.
    IOleCommandTarget *target = SiteAs<IOleCommandTarget>(control, IID_IOleCommandTarget);
    // The handler starts from the document, asks it for its parent window and that window for its
    // event, whose members describe the error. The page made here plays the window in that chain.
    FakePage *page = new FakePage();
    page->event = new ScriptObject();
    // Only the line number is offered; other names are unknown to the event. The handler must cope
    // with them, and the single recorded call shows that it reads the line once.
    page->event->Add("errorLine", [](DISPPARAMS *, VARIANT *result) {
        result->vt = VT_I4;
        result->lVal = 12;
        return S_OK;
    });
    // The document takes over the creating reference, so the page is released with it and not by
    // the test.
    control->document->parent = page;
    VARIANT in, out;
    VariantInit(&in);
    in.vt = VT_DISPATCH;
    in.pdispVal = static_cast<IDispatchEx *>(control->document);
    EXPECT_EQ(target->Exec(nullptr, OLECMDID_SHOWSCRIPTERROR, 0, &in, &out), S_OK);
    EXPECT_EQ(out.vt, VT_BOOL);
    // A true result tells the control that scripts on the page may go on running after the error.
    EXPECT_EQ(out.boolVal, VARIANT_TRUE);
    EXPECT_EQ(page->event->calls.size(), 1u);
    // Without a place for the result the call fails, and another command without a group is
    // refused, so the control falls back on its own handling.
    EXPECT_EQ(target->Exec(nullptr, OLECMDID_SHOWSCRIPTERROR, 0, &in, nullptr), E_POINTER);
    EXPECT_EQ(target->Exec(nullptr, OLECMDID_COPY, 0, &in, &out), OLECMDERR_E_UNKNOWNGROUP);
}

// ---- Popups ----

TEST_F(IETest, PopupsTakeTheirFrameFollowTheirPageAndCloseWithTheWindow) {
    SkinWindow *window = OpenWindow();
    ASSERT_NE(window, nullptr);
    IEWindow *instance = Instance(window);
    // The event is answered by making a second control in a popup frame and handing back its
    // application object, in which the new page then opens. The cancel flag stays false because
    // the window is wanted.
    auto [cancel, application] = NewWindow(gControls.at(0));
    EXPECT_EQ(cancel, VARIANT_FALSE);
    ASSERT_EQ(gControls.size(), 2u);
    FakeControl *popup = gControls[1];
    EXPECT_EQ(application, static_cast<IDispatch *>(popup->application));
    // The application was handed out with a reference for the receiver, which here is the test.
    application->Release();
    EXPECT_TRUE(popup->silent);
    EXPECT_EQ(IEWindow_CountPopups(instance), 1u);
    // Kept so that the frame can be looked up after it has been destroyed.
    const HWND frame = popup->host;
    int32_t width = 0, height = 0;
    NativeUI_GetClientSize(frame, &width, &height);
    EXPECT_EQ(width, IEPOPUP_WIDTH);
    EXPECT_EQ(height, IEPOPUP_HEIGHT);
    // The style comes from "popupFrame" in the configuration of the window that opened the popup.
    EXPECT_EQ(NativeUI_GetFrameStyle(frame), NativeUI_FrameStyleFromName("Resizable"));
    EXPECT_TRUE(NativeUI_IsVisible(frame));
    // The popup site answers its own identifier, not the window site's.
    void *site = nullptr;
    EXPECT_EQ(popup->Site()->QueryInterface(IID_IEPopupBrowserSite, &site), S_OK);
    EXPECT_EQ(popup->Site()->QueryInterface(IID_IEWindowBrowserSite, &site), E_NOINTERFACE);

    // Titles: character references decoded, addresses ignored.
    EXPECT_EQ(popup->Raise(DISPID_TITLECHANGE, {Text("Terms &amp; Conditions")}), S_OK);
    EXPECT_EQ(NativeUI_GetWindowText(frame), "Terms & Conditions");
    EXPECT_EQ(popup->Raise(DISPID_TITLECHANGE, {Text("https://example.test/")}), S_OK);
    EXPECT_EQ(NativeUI_GetWindowText(frame), "Terms & Conditions");
    // resizeTo gives client sizes.
    VARIANT size;
    VariantInit(&size);
    size.vt = VT_I4;
    // Width and height arrive as separate events. Setting the height to 300 must leave the width
    // at the 500 set before, so both are read only at the end.
    size.lVal = 500;
    EXPECT_EQ(popup->Raise(DISPID_WINDOWSETWIDTH, {size}), S_OK);
    size.lVal = 300;
    EXPECT_EQ(popup->Raise(DISPID_WINDOWSETHEIGHT, {size}), S_OK);
    NativeUI_GetClientSize(frame, &width, &height);
    EXPECT_EQ(width, 500);
    EXPECT_EQ(height, 300);
    // A popup does not listen for completed navigations, unlike the site of a window.
    EXPECT_EQ(popup->Raise(DISPID_NAVIGATECOMPLETE2, {}), DISP_E_MEMBERNOTFOUND);

    // A popup of the popup belongs to the same window.
    auto [cancelInner, inner] = NewWindow(popup);
    EXPECT_EQ(cancelInner, VARIANT_FALSE);
    ASSERT_NE(inner, nullptr);
    inner->Release();
    EXPECT_EQ(IEWindow_CountPopups(instance), 2u);
    ASSERT_EQ(gControls.size(), 3u);

    // Leaving the window closes its popups too. The queue is pumped before the frames are checked,
    // so that any closing work posted to it is done.
    EXPECT_TRUE(WebBrowser_Unembed(window->browser));
    Pump();
    EXPECT_FALSE(IsWindow(frame));
    EXPECT_FALSE(IsWindow(gControls[2]->host));
    EXPECT_TRUE(popup->closed);
    EXPECT_EQ(IEWindow_CountPopups(instance), 0u);
}

TEST_F(IETest, APopupWithoutAControlLeavesTheNewWindowCancelled) {
    SkinWindow *window = OpenWindow();
    ASSERT_NE(window, nullptr);
    // The window already has its control, so only the popup's creation fails. Cancelling then
    // keeps the browser from opening a window of its own outside the skin.
    Com_UnregisterClass(CLSID_WebBrowser);
    auto [cancel, application] = NewWindow(gControls.at(0));
    EXPECT_EQ(cancel, VARIANT_TRUE);
    EXPECT_EQ(application, nullptr);
    EXPECT_EQ(IEWindow_CountPopups(Instance(window)), 0u);
}

// ---- Credentials and URL actions ----

TEST_F(IETest, ProxyCredentialsGoOnlyToTheProxy) {
    SkinWindow *window = OpenWindow();
    ASSERT_NE(window, nullptr);
    IAuthenticateEx *authenticate = SiteAs<IAuthenticateEx>(gControls.at(0), IID_IAuthenticateEx);
    AUTHENTICATEINFO proxy{AUTHENTICATEF_PROXY, 0}, server{0, 0};
    // Both pointers start out non-null so that a refused call can be seen to set them to null.
    // They point to arrays on the stack and must not be freed.
    char16_t userSeed[] = u"x", passwordSeed[] = u"y";
    char16_t *user = userSeed, *password = passwordSeed;
    HWND owner;
    // Nothing answered yet.
    EXPECT_EQ(authenticate->AuthenticateEx(&owner, &user, &password, &proxy), E_ACCESSDENIED);
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(password, nullptr);
    EXPECT_EQ(owner, SkinWindow_GetHwnd(window));
    // A missing output pointer is an error of the caller and gives another code than a refusal.
    EXPECT_EQ(authenticate->AuthenticateEx(&owner, nullptr, &password, &proxy), E_INVALIDARG);

    // The same kind of answer a prompt gives: credentials for the web proxy, sent as a
    // notification. The browser's site has to pick them up from there, as nothing is passed to it
    // directly.
    Dictionary *answer = Dictionary_Create();
    Dictionary_SetStringByKey(answer, CHALLENGE_KEY_FILTER, CHALLENGE_FILTER_WEB_PROXY);
    Dictionary_SetInt64ByKey(answer, CHALLENGE_KEY_TYPE, 1);
    Dictionary_SetStringByKey(answer, CHALLENGE_KEY_HOST, "proxy.test");
    Dictionary_SetStringByKey(answer, CHALLENGE_KEY_REALM, "corp");
    Dictionary_SetStringByKey(answer, CHALLENGE_KEY_USERNAME, "ann");
    Dictionary_SetStringByKey(answer, CHALLENGE_KEY_PASSWORD, "s3cret");
    NotificationCenter_Fire(CHALLENGE_SENDER, CHALLENGE_PROMPT_RESPONSE, nullptr, answer);
    // The test gives up its own reference after firing and pumps the queue before it asks again.
    Dictionary_Release(&answer);
    Pump();

    // A web server asking, by either call, gets nothing.
    EXPECT_EQ(authenticate->AuthenticateEx(&owner, &user, &password, &server), E_ACCESSDENIED);
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(authenticate->Authenticate(&owner, &user, &password), E_ACCESSDENIED);
    EXPECT_EQ(password, nullptr);
    // The proxy gets the answer.
    ASSERT_EQ(authenticate->AuthenticateEx(nullptr, &user, &password, &proxy), S_OK);
    EXPECT_EQ(Utf8(user), "ann");
    EXPECT_EQ(Utf8(password), "s3cret");
    // The strings belong to the caller, who frees them with the COM allocator as IAuthenticate
    // requires.
    CoTaskMemFree(user);
    CoTaskMemFree(password);
}

TEST_F(IETest, UrlActionsAreGrantedToTheContentOriginOnly) {
    SkinWindow *window = OpenWindow();
    ASSERT_NE(window, nullptr);
    IInternetSecurityManager *security =
        SiteAs<IInternetSecurityManager>(gControls.at(0), IID_IInternetSecurityManager);
    // Origin, action and buffer size must each be right. The third row has the right origin but an
    // action that is not granted, and the fourth offers 2 bytes where the policy needs 4. The last
    // host merely begins like a loopback address, which a comparison by prefix could take for the
    // real one.
    struct Row {
        std::string url;
        DWORD action;
        DWORD size;
        HRESULT answer;
    } rows[] = {
        {content_ + "index.html", 0x1400, 4, S_OK},
        {content_ + "sub/page.html?x", 0x1001, 4, S_OK},
        {content_ + "index.html", 0x2000, 4, INET_E_DEFAULT_ACTION},
        {content_ + "index.html", 0x1400, 2, INET_E_DEFAULT_ACTION},
        {"http://elsewhere.test/", 0x1400, 4, INET_E_DEFAULT_ACTION},
        {"https://127.0.0.1.elsewhere.test/", 0x1001, 4, INET_E_DEFAULT_ACTION},
    };
    for (const Row &row : rows) {
        // The filled pattern shows whether the buffer was touched: with the default answer it must
        // come back unchanged.
        DWORD policy = 0xAAAAAAAA;
        const std::u16string url = StrW_ToWide(row.url);
        EXPECT_EQ(security->ProcessUrlAction(url.c_str(), row.action, reinterpret_cast<BYTE *>(&policy), row.size,
                                             nullptr, 0, 0, 0),
                  row.answer)
            << row.url << " " << row.action;
        EXPECT_EQ(policy, row.answer == S_OK ? URLPOLICY_ALLOW : 0xAAAAAAAA) << row.url;
    }
    // Zones are left to the control's default manager; only single actions are decided here.
    DWORD zone = 0;
    EXPECT_EQ(security->MapUrlToZone(u"http://x/", &zone, 0), INET_E_DEFAULT_ACTION);
}

// ---- The message loop and the dialog thread ----

TEST_F(IETest, AnAcceleratorTheControlUsesIsNotDispatched) {
    SkinWindow *window = OpenWindow();
    ASSERT_NE(window, nullptr);
    FakeControl *control = gControls.at(0);
    // Empties the queue, so that messages from opening the window do not enter the counts below.
    Pump();
    PostMessageW(control->window, WM_KEYDOWN, 'C', 0);
    PostMessageW(control->window, WM_KEYDOWN, 'A', 0);
    // The skin window's own messages are not the control's.
    PostMessageW(SkinWindow_GetHwnd(window), WM_KEYDOWN, 'B', 0);
    // The quit message is delivered only when the posted messages have been taken from the queue,
    // so the loop handles the three keys first and then returns.
    PostQuitMessage(0);
    EXPECT_TRUE(WebBrowser_RunLoop());
    // 'C' and 'A' were offered and 'B' was not. 'C' was used up and never reached the window
    // procedure, while 'A' was declined and then dispatched once.
    EXPECT_EQ(control->offered, 2);
    EXPECT_EQ(gDispatchedKeys['C'], 0);
    EXPECT_EQ(gDispatchedKeys['A'], 1);
}

TEST_F(IETest, DialogsOfIEWindowsRunOneAtATimeOnTheDialogThread) {
    struct Seen {
        // The counters are atomic because the dialog thread writes them while the test thread
        // reads them.
        std::atomic<int> open{0}, most{0}, onMain{0}, done{0};
    };
    // Shared with the responder, which the user interface keeps after this function has returned;
    // counters on the stack could be gone by then.
    auto seen = std::make_shared<Seen>();
    const std::thread::id main = std::this_thread::get_id();
    HeadlessUI::Responder responder;
    responder.messageBox = [seen, main](const std::string &, const std::string &, UINT) {
        // The number of boxes open at this moment, this one included. It would reach 2 if the
        // second box appeared before the first was answered.
        const int now = ++seen->open;
        seen->most = std::max(seen->most.load(), now);
        if (std::this_thread::get_id() == main)
            seen->onMain++;
        // Keeps the box open for a while, so that a second one running at the same time would
        // overlap with it and be counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        --seen->open;
        // Raised after open has been lowered, so once two boxes are done neither is still counted
        // as open.
        seen->done++;
        return IDOK;
    };
    ui_->SetResponder(responder);
    SkinWindow *window = OpenWindow();
    ASSERT_NE(window, nullptr);
    // Both boxes are asked for before the queue is pumped again, so the second request does not
    // wait for the test to see the first one finish.
    EXPECT_TRUE(SkinWindowDialog_MessageBox(window->dialog, "first", "c", 0));
    EXPECT_TRUE(SkinWindowDialog_MessageBox(window->dialog, "second", "c", 0));
    // The main thread has to keep pumping while it waits, since part of a dialog's work may come
    // back through its queue.
    xjqtest::Eventually([&] {
        Pump();
        return seen->done.load() >= 2;
    });
    EXPECT_EQ(seen->done.load(), 2);
    EXPECT_EQ(seen->most.load(), 1);
    EXPECT_EQ(seen->onMain.load(), 0);
}

} // namespace
