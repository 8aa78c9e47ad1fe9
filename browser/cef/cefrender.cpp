// The render-process half of the page bridge and the browser-side sender of page events.
#include "browser/cef/cefrender.h"

#include <chrono>
#include <thread>
#include <vector>

#include "browser/cef/cefapp.h"
#include "browser/cef/cefruntime.h"
#include "core/asyncfile.h"
#include "core/asyncsocket.h"
#include "core/cmdline.h"
#include "core/json.h"
#include "core/log.h"
#include "net/url.h"
#include "net/webget.h"

namespace {

// Carries calls both ways between a page and the program. A page's NativeInterop call reaches
// Execute, which checks the arguments, and SendRequest, which evaluates a blocking XMLHttpRequest
// in the calling page and turns its status and body into the return value. The other way,
// CEFScriptTask_Run sends a message from the browser process, CefApp_OnRenderProcessMessage
// dispatches it, and the page function's string answer travels back as a message of the same name.
// The extension has to be registered before pages can use the natives, and gAsyncIoStarted pairs
// the start of the I/O services with their stop.
constexpr const char *kScript =
    "var NativeInterop;if (!NativeInterop)   NativeInterop = {};(() => {   NativeInterop.createInstance = (typeName, "
    "instanceId) => {       native function createInstance();       return createInstance(window.instanceId, "
    "typeName, instanceId);   };   NativeInterop.hasInstance = (instanceId) => {       native function "
    "hasInstance();       return hasInstance(instanceId);   };   NativeInterop.releaseInstance = (instanceId) => "
    "{       native function releaseInstance();       return releaseInstance(instanceId);   };   "
    "NativeInterop.invoke = (instanceId, methodBinding) => {       native function invoke();       return "
    "invoke(instanceId, methodBinding);   };})();";

// True only between a start made by CefApp_RegisterScriptInvoker and the matching stop, so neither
// a second registration nor a stop without a start touches the services.
bool gAsyncIoStarted = false;

// The text of a script string value; false when it is no string.
bool StringArgument(cef_v8value_t *const *arguments, size_t count, size_t index, std::string *text) {
    // The bounds test comes first, so callers may ask for an optional argument that was not
    // passed; text is left as it was on failure.
    if (index >= count || arguments[index] == nullptr || !arguments[index]->is_string(arguments[index]))
        return false;
    *text = CefString_TakeUserFree(arguments[index]->get_string_value(arguments[index]));
    return true;
}

// One handler serves all four natives and tells them apart by name. Its count is not atomic, so
// references to it must be added and dropped on one thread.
class CefScriptInvoker : public CefObject<CefScriptInvoker, false> {
public:
    CefInterface<cef_v8handler_t> handler{};
    // The last request's script, rewritten by each SendRequest that gets past its checks.
    std::string script;

    CefScriptInvoker() {
        Bind<cef_v8handler_t, &CefScriptInvoker::handler>();
        handler.cef.execute = [](cef_v8handler_t *self, const cef_string_t *name, cef_v8value_t *object, size_t count,
                                 cef_v8value_t *const *arguments, cef_v8value_t **retval, cef_string_t *exception) {
            // The call hands over one reference for each argument and one for the object. The
            // copied pointers are used for the work and then released, so Execute must not keep
            // any of them.
            std::vector<cef_v8value_t *> copied(arguments, arguments + count);
            CefScriptInvoker *invoker = From<cef_v8handler_t, &CefScriptInvoker::handler>(self);
            std::string thrown;
            const bool handled = invoker->Execute(CefString_ToUtf8(name), copied, retval, &thrown);
            // The exception string is written only when there is a message; otherwise the page
            // sees a normal return.
            if (!thrown.empty() && exception != nullptr)
                CefString_Assign(exception, thrown);
            for (cef_v8value_t *argument : copied)
                CefRef_Release(argument);
            CefRef_Release(object);
            return handled ? 1 : 0;
        };
    }

    // Returns false only for an unknown native name. Bad arguments still count as handled, with
    // the reason in thrown, which the callback turns into a script exception.
    bool Execute(const std::string &name, const std::vector<cef_v8value_t *> &arguments, cef_v8value_t **retval,
                 std::string *thrown) {
        cef_v8value_t *const *args = arguments.data();
        const size_t count = arguments.size();
        std::string a, b, c;
        if (name == "invoke") {
            if (count < 2)
                *thrown = "Invoke - Invalid argument count";
            else if (!StringArgument(args, count, 0, &a))
                *thrown = "Invoke - Invalid argument type (instanceId)";
            else if (!StringArgument(args, count, 1, &b))
                *thrown = "Invoke - Invalid argument type (method)";
            else
                SendRequest("POST", a, "", "", b, retval, thrown);
        } else if (name == "createInstance") {
            // The extension script puts window.instanceId ahead of the page's own two arguments,
            // so index 0 is the window's id, 1 the type name and 2 the new instance's id.
            if (count < 2)
                *thrown = "CreateInstance - Invalid argument count";
            else if (!StringArgument(args, count, 0, &a))
                *thrown = "CreateInstance - Invalid argument type (window instance id)";
            else if (!StringArgument(args, count, 1, &b))
                *thrown = "CreateInstance - Invalid argument type (type name)";
            else {
                // The result is ignored on purpose: a missing or non-string instance id leaves c
                // empty, and the request carries "&c=" with no value.
                StringArgument(args, count, 2, &c);
                SendRequest("GET", a, b, c, "", retval, thrown);
            }
        } else if (name == "releaseInstance" || name == "hasInstance") {
            // Both natives take a single id and differ only in verb: DELETE releases, HEAD asks.
            const bool release = name == "releaseInstance";
            const char *native = release ? "ReleaseInstance" : "HasInstance";
            if (count < 1)
                *thrown = std::string(native) + " - Invalid argument count";
            else if (!StringArgument(args, count, 0, &a))
                *thrown = std::string(native) + " - Invalid argument type (instance id)";
            else
                SendRequest(release ? "DELETE" : "HEAD", a, "", "", "", retval, thrown);
        } else {
            return false;
        }
        return true;
    }

    // Runs one request and fills either retval or thrown. On the early returns it sets neither, so
    // the page gets no value and no exception.
    void SendRequest(const char *method, const std::string &a, const std::string &b, const std::string &c,
                     const std::string &binding, cef_v8value_t **retval, std::string *thrown) {
        // Only the ids and the type name are held to this; the binding is JSON and may well
        // contain single quotes.
        for (const std::string *value : {&a, &b, &c})
            if (value->find('\'') != std::string::npos)
                return;
        if (a.empty())
            return;
        // The current context is that of the page whose script is calling, so the request is made
        // by that page's own XMLHttpRequest.
        CefHeld<cef_v8context_t> context(CefApi_Get()->cef_v8context_get_current_context());
        if (!context)
            return;
        // An empty binding in an invoke falls to the first form, which sends a POST with empty b
        // and c and a null body.
        script = binding.empty() ? CefScriptInvoker_BuildRequest(method, a, b, c, "")
                                 : CefScriptInvoker_BuildRequest("POST", a, "", "", binding);
        CefString code(script);
        cef_v8value_t *result = nullptr;
        cef_v8exception_t *exception = nullptr;
        // This blocks until the response is in, because the script opens the request as
        // synchronous. Either result or exception may come back null, and both are held so that
        // each path below drops them.
        context->eval(context.get(), code.Get(), nullptr, 1, &result, &exception);
        CefHeld<cef_v8value_t> heldResult(result);
        CefHeld<cef_v8exception_t> heldException(exception);
        if (exception != nullptr) {
            *thrown = CefString_TakeUserFree(exception->get_message(exception));
            return;
        }
        // The script yields [status, responseText], read by index below.
        if (result == nullptr || !result->is_array(result))
            return;
        CefHeld<cef_v8value_t> status(result->get_value_byindex(result, 0));
        CefHeld<cef_v8value_t> text(result->get_value_byindex(result, 1));
        // A missing status counts as 0 and so ends as false. For example, 204 with no body gives
        // true, 201 with the body "abc" gives the string "abc", and 404 gives false whatever its
        // body says.
        const int code200 = status ? status->get_int_value(status.get()) : 0;
        if (code200 == 200 || code200 == 201 || code200 == 204) {
            const std::string body =
                text && text->is_string(text.get()) ? CefString_TakeUserFree(text->get_string_value(text.get())) : "";
            // A success without text, as any HEAD answer is, still has to look true to the page,
            // and an empty string would be falsy in script.
            if (body.empty()) {
                *retval = CefApi_Get()->cef_v8value_create_bool(1);
            } else {
                CefString value(body);
                *retval = CefApi_Get()->cef_v8value_create_string(value.Get());
            }
        } else {
            *retval = CefApi_Get()->cef_v8value_create_bool(0);
        }
    }
};

std::string MessageName(cef_process_message_t *message) {
    return CefString_TakeUserFree(message->get_name(message));
}

// Calls the page's DispatchInteropCallback and sends its string answer back; true when a reply went.
bool DispatchInteropCallback(cef_frame_t *frame, cef_process_message_t *message) {
    // The list must hold exactly the id and the JSON text that CEFScriptTask_Run puts in; anything
    // else is left unhandled.
    CefHeld<cef_list_value_t> arguments(message->get_argument_list(message));
    if (!arguments || arguments->get_size(arguments.get()) != 2)
        return false;
    CefHeld<cef_v8context_t> context(frame->get_v8context(frame));
    if (!context || !context->is_valid(context.get()))
        return false;
    bool replied = false;
    // Script values can only be created and functions called inside an entered context. Nothing
    // between here and the exit may return early, or the context would stay entered.
    context->enter(context.get());
    CefHeld<cef_v8value_t> global(context->get_global(context.get()));
    CefString name("DispatchInteropCallback");
    CefHeld<cef_v8value_t> function(global ? global->get_value_bykey(global.get(), name.Get()) : nullptr);
    // A page that defines no such function is normal and simply gives no reply.
    if (function && function->is_function(function.get())) {
        CefString id(CefString_TakeUserFree(arguments->get_string(arguments.get(), 0)));
        CefString json(CefString_TakeUserFree(arguments->get_string(arguments.get(), 1)));
        cef_v8value_t *values[2] = {CefApi_Get()->cef_v8value_create_string(id.Get()),
                                    CefApi_Get()->cef_v8value_create_string(json.Get())};
        CefHeld<cef_v8value_t> result(
            function->execute_function_with_context(function.get(), context.get(), global.get(), 2, values));
        CefRef_Release(values[0], values[1]);
        if (result && result->is_string(result.get())) {
            CefString answer(CefString_TakeUserFree(result->get_string_value(result.get())));
            // The copy keeps the message name and the id at index 0, so the browser side can match
            // the answer to its request; only the JSON at index 1 is replaced.
            cef_process_message_t *copy = message->copy(message);
            CefHeld<cef_list_value_t> copyArguments(copy->get_argument_list(copy));
            copyArguments->set_size(copyArguments.get(), 2);
            copyArguments->set_string(copyArguments.get(), 1, answer.Get());
            // Sending passes on the reference to the copy, so it is not released here.
            frame->send_process_message(frame, PID_BROWSER, copy);
            replied = true;
        }
    }
    context->exit(context.get());
    return replied;
}

void AnswerContentSize(cef_frame_t *frame) {
    // A width of -1 means there was no measurement, and then no message is sent at all.
    const std::pair<int, int> size = CefApp_MeasureContent(frame);
    if (size.first == -1)
        return;
    CefString name(CEF_MESSAGE_CONTENT_SIZE);
    cef_process_message_t *message = CefApi_Get()->cef_process_message_create(name.Get());
    CefHeld<cef_list_value_t> arguments(message->get_argument_list(message));
    arguments->set_int(arguments.get(), 0, size.first);
    arguments->set_int(arguments.get(), 1, size.second);
    frame->send_process_message(frame, PID_BROWSER, message);
}

} // namespace

const char *CefScriptInvoker_GetScript() {
    return kScript;
}

std::string CefScriptInvoker_BuildRequest(std::string_view method, std::string_view a, std::string_view b,
                                          std::string_view c, std::string_view methodBinding) {
    std::string url = std::string("https://") + CEF_INTEROP_HOST + "/?a=" + URL_QueryEncode(a);
    if (methodBinding.empty())
        url += "&b=" + URL_QueryEncode(b) + "&c=" + URL_QueryEncode(c);
    // The false passed to open makes the request synchronous, which is why the script can read the
    // status right after send.
    std::string script = "(() => {   const req = new XMLHttpRequest();   req.open(";
    Json_AppendQuoted(&script, method);
    script += ", ";
    Json_AppendQuoted(&script, url);
    script += ", false);   req.send(";
    if (methodBinding.empty()) {
        script += "null";
    } else {
        // Malformed JSON throws in JSON.parse before send runs, so no request goes out and
        // SendRequest reports the parser's message to the page.
        script += "JSON.stringify(JSON.parse(";
        Json_AppendQuoted(&script, methodBinding);
        script += "))";
    }
    script += ");   return [req.status, req.responseText];})()";
    return script;
}

// The new object starts with a count of one, and that reference belongs to the caller.
cef_v8handler_t *CefScriptInvoker_Create() {
    CefScriptInvoker *invoker = new CefScriptInvoker();
    return &invoker->handler.cef;
}

void CefApp_RegisterScriptInvoker() {
    // With single-process the flag stays false, so CefApp_StopRenderServices leaves the services
    // alone too.
    if (!CmdLine_HasOption(nullptr, "single-process") && !gAsyncIoStarted) {
        AsyncFile_Initialize();
        AsyncSocket_Initialize();
        gAsyncIoStarted = true;
    }
    cef_v8handler_t *handler = CefScriptInvoker_Create();
    CefString name(CEF_SCRIPT_INVOKER_NAME);
    CefString code(kScript);
    // The registration takes one reference with it, so a second is added first; the release at the
    // end drops this function's own and leaves the handler to the engine.
    CefRef_Add(handler);
    if (!CefApi_Get()->cef_register_extension(name.Get(), code.Get(), handler))
        LOG_ERROR("Failed to register cef script invoker");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CefRef_Release(handler);
}

void CefApp_StopRenderServices() {
    if (!gAsyncIoStarted)
        return;
    // Stopped in the reverse of the order they were started.
    AsyncSocket_Shutdown();
    AsyncFile_Shutdown();
    gAsyncIoStarted = false;
}

void CefApp_OnBrowserCreated(cef_browser_t *browser) {
    // Held before any test, so the early returns drop the browser reference as well.
    CefHeld<cef_browser_t> held(browser);
    if (browser == nullptr || !WebGet_GetUserAgent().empty())
        return;
    CefHeld<cef_frame_t> frame(browser->get_main_frame(browser));
    if (!frame)
        return;
    CefHeld<cef_v8context_t> context(frame->get_v8context(frame.get()));
    if (!context)
        return;
    context->enter(context.get());
    CefString code("navigator.userAgent");
    cef_v8value_t *result = nullptr;
    cef_v8exception_t *exception = nullptr;
    // The user agent is read by evaluating script in the main frame's context. If that fails the
    // result is no string, the exception is just dropped and nothing is sent.
    context->eval(context.get(), code.Get(), nullptr, 1, &result, &exception);
    CefHeld<cef_v8value_t> heldResult(result);
    CefRef_Release(exception);
    if (result != nullptr && result->is_string(result)) {
        CefString agent(CefString_TakeUserFree(result->get_string_value(result)));
        CefString name(CEF_MESSAGE_USER_AGENT);
        cef_process_message_t *message = CefApi_Get()->cef_process_message_create(name.Get());
        CefHeld<cef_list_value_t> arguments(message->get_argument_list(message));
        arguments->set_string(arguments.get(), 0, agent.Get());
        frame->send_process_message(frame.get(), PID_BROWSER, message);
    }
    context->exit(context.get());
}

bool CefApp_OnRenderProcessMessage(cef_browser_t *browser, cef_frame_t *frame, cef_process_message_t *message) {
    // All three references are taken over before the null test, so every return drops them.
    CefHeld<cef_browser_t> heldBrowser(browser);
    CefHeld<cef_frame_t> heldFrame(frame);
    CefHeld<cef_process_message_t> heldMessage(message);
    if (frame == nullptr || message == nullptr)
        return false;
    const std::string name = MessageName(message);
    // True here means that an answer was sent. A page function that ran but returned no string
    // gives false.
    if (name == CEF_MESSAGE_SCRIPT_TASK)
        return DispatchInteropCallback(frame, message);
    if (name == CEF_MESSAGE_CONTENT_SIZE) {
        AnswerContentSize(frame);
        return true;
    }
    return false;
}

// The browser reference stays with the caller. True means the message was sent, not that the page
// has answered; an answer comes later as a separate message.
bool CEFScriptTask_Run(cef_browser_t *browser, const char *instanceId, const char *json) {
    if (browser == nullptr)
        return false;
    CefHeld<cef_frame_t> frame(browser->get_main_frame(browser));
    if (!frame)
        return false;
    CefString name(CEF_MESSAGE_SCRIPT_TASK);
    cef_process_message_t *message = CefApi_Get()->cef_process_message_create(name.Get());
    CefHeld<cef_list_value_t> arguments(message->get_argument_list(message));
    // A null id or text goes as an empty string, so the list always has the two entries the
    // receiver insists on.
    CefString id(instanceId != nullptr ? instanceId : "");
    CefString text(json != nullptr ? json : "");
    arguments->set_string(arguments.get(), 0, id.Get());
    arguments->set_string(arguments.get(), 1, text.Get());
    frame->send_process_message(frame.get(), PID_RENDERER, message);
    return true;
}
