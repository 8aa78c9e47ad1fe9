// The bridge requests of pages: each becomes one call of the interop layer. The engine calls the handler on its IO
// thread; every call of the interop layer, also has and release, runs on the main thread as a posted task while the
// engine waits for the handler's open to be continued.
#include "browser/cef/cefinterop.h"

#include <cstring>
#include <mutex>
#include <sstream>
#include <string>

#include "browser/cef/cefruntime.h"
#include "net/url.h"
#include "skin/skinapp.h"
#include "skin/skininterop.h"

namespace {

// The closing slash is part of the prefix, so what follows it is directly the id, up to a query.
constexpr const char *kInstancesPath = "/instances/";
constexpr size_t kBodyLimit = 2147483647;

// Create and Invoke answer with a body, Has and Release with a status alone. Headers and Read both
// depend on this split.
enum InteropKind : uint8_t { Kind_Create = 0, Kind_Has = 1, Kind_Invoke = 2, Kind_Release = 3 };

// The path with its query, after the host.
std::string PathAndQuery(const char *url) {
    const char *host = nullptr;
    if (!URL_SkipToHost(url, &host))
        return {};
    // The path starts at the first of the three marks and ends before a fragment:
    // h/instances/x1?b=2#t gives /instances/x1?b=2, and h?a=1 gives ?a=1. A host with nothing
    // behind it gives an empty string.
    const char *path = host + strcspn(host, "/?#");
    std::string text(path, strcspn(path, "#"));
    return text;
}

// The body when the post data holds exactly one element of bytes, 1 to 2^31 - 1 of them.
bool ReadBody(cef_request_t *request, std::string *body) {
    CefHeld<cef_post_data_t> post(request->get_post_data(request));
    if (!post || post->get_element_count(post.get()) != 1)
        return false;
    // The count goes in as the room in the array, here one pointer, and comes back as the number
    // of elements written.
    size_t count = 1;
    cef_post_data_element_t *element = nullptr;
    post->get_elements(post.get(), &count, &element);
    // Ownership is taken before the checks, so the element is released on the early returns too.
    CefHeld<cef_post_data_element_t> held(element);
    if (count != 1 || !element || element->get_type(element) != PDE_TYPE_BYTES)
        return false;
    const size_t size = element->get_bytes_count(element);
    if (size < 1 || size > kBodyLimit)
        return false;
    body->resize(size);
    // The second resize cuts the string to the bytes that were really copied, in case they are
    // fewer than announced.
    body->resize(element->get_bytes(element, size, body->data()));
    return true;
}

// One object is both the engine's resource handler and the task on the main thread, so both share
// one lifetime. Open stores the callback and posts the task, Execute does the call and continues
// the request, and then Headers and Read deliver the stored result.
class CefInteropHandler : public CefObject<CefInteropHandler, true> {
public:
    CefInterface<cef_resource_handler_t> resource{};
    CefInterface<cef_task_t> task{};
    uint8_t kind = Kind_Create;
    std::string id;
    // For a create this is first the wanted instance id, then whatever the interop layer leaves in
    // it, and at last the response body.
    std::string instanceId;
    // The type name for a create, the request body for an invoke, and empty for the other kinds.
    std::string payload;
    std::string reply;
    size_t readPosition = 0;
    int status = 0;
    // Guards pending alone. The other fields need no lock because they are handed over in
    // sequence: filled before the task is posted, written by Execute, and read after the request
    // is continued.
    std::mutex lock;
    cef_callback_t *pending = nullptr;

    CefInteropHandler() {
        Bind<cef_resource_handler_t, &CefInteropHandler::resource>();
        Bind<cef_task_t, &CefInteropHandler::task>();
        resource.cef.open = [](cef_resource_handler_t *self, cef_request_t *request, int *handle,
                               cef_callback_t *callback) {
            // The request is not needed any more, as CefInteropHandler_Create has already read the
            // method and body from it.
            CefRef_Release(request);
            return Self(self)->Open(handle, callback) ? 1 : 0;
        };
        resource.cef.get_response_headers = [](cef_resource_handler_t *self, cef_response_t *response, int64_t *length,
                                               cef_string_t *) {
            Self(self)->Headers(response, length);
            CefRef_Release(response);
        };
        resource.cef.read = [](cef_resource_handler_t *self, void *data, int count, int *read,
                               cef_resource_read_callback_t *callback) {
            CefRef_Release(callback);
            return Self(self)->Read(data, count, read) ? 1 : 0;
        };
        resource.cef.skip = [](cef_resource_handler_t *, int64_t, int64_t *skipped,
                               cef_resource_skip_callback_t *callback) {
            CefRef_Release(callback);
            *skipped = ERR_REQUEST_RANGE_NOT_SATISFIABLE;
            // Skipping is refused: the result is zero and the error code stands in place of a byte
            // count.
            return 0;
        };
        resource.cef.cancel = [](cef_resource_handler_t *self) { Self(self)->TakePending(); };
        task.cef.execute = [](cef_task_t *self) { From<cef_task_t, &CefInteropHandler::task>(self)->Execute(); };
    }
    // Releases a callback that is still waiting. When Execute has already taken it, TakePending
    // gives null.
    ~CefInteropHandler() { CefRef_Release(TakePending()); }

    static CefInteropHandler *Self(cef_resource_handler_t *cef) {
        return From<cef_resource_handler_t, &CefInteropHandler::resource>(cef);
    }

    // Reading and clearing happen under one lock, so when Execute and a cancel meet on different
    // threads, just one of them gets the callback.
    cef_callback_t *TakePending() {
        std::lock_guard<std::mutex> guard(lock);
        cef_callback_t *callback = pending;
        pending = nullptr;
        return callback;
    }

    bool Open(int *handle, cef_callback_t *callback) {
        *handle = 0;
        {
            // The callback is stored before the task is posted, because the main thread may run
            // Execute before cef_post_task has even returned.
            std::lock_guard<std::mutex> guard(lock);
            CefRef_Release(pending);
            pending = callback;
        }
        // The posted task carries its own reference, which keeps the object alive until Execute
        // has run.
        cef_task_t *posted = Share<cef_task_t, &CefInteropHandler::task>();
        if (!CefApi_Get()->cef_post_task(TID_UI, posted)) {
            CefRef_Release(TakePending());
            return false;
        }
        return true;
    }

    void Execute() {
        InteropBridge bridge;
        InteropBridge_Init(&bridge, nullptr);
        bool ok = true;
        switch (kind) {
        case Kind_Create:
            // An empty id fails without a call of the interop layer. The status set next is then
            // not delivered, since a failed call cancels the request.
            ok = !id.empty() && InteropBridge_CreateInstance(&bridge, id.c_str(), payload.c_str(), &instanceId);
            status = 201;
            break;
        case Kind_Has:
            // A missing instance is an answer, not a failure: ok stays true and the page receives
            // 404.
            status = InteropBridge_HasInstance(&bridge, id.c_str()) ? 204 : 404;
            break;
        case Kind_Invoke: {
            std::ostringstream out;
            ok = InteropBridge_Invoke(&bridge, id.c_str(), payload.c_str(), &out);
            reply = out.str();
            status = 200;
            break;
        }
        default:
            status = InteropBridge_ReleaseInstance(&bridge, id.c_str()) ? 204 : 404;
            break;
        }
        // Null here means that the request was cancelled in the meantime. The interop call has
        // still been made, but its result goes nowhere. The status and body must be complete
        // before this point, since cont lets the IO thread read them.
        cef_callback_t *callback = TakePending();
        if (callback != nullptr) {
            if (ok)
                callback->cont(callback);
            else
                callback->cancel(callback);
            CefRef_Release(callback);
        }
    }

    void Headers(cef_response_t *response, int64_t *length) {
        response->set_status(response, status);
        *length = 0;
        if (kind == Kind_Create || kind == Kind_Invoke) {
            CefString mime(kind == Kind_Create ? "text/plain" : "application/json");
            response->set_mime_type(response, mime.Get());
            *length = static_cast<int64_t>(kind == Kind_Create ? instanceId.size() : reply.size());
        }
        // Reading starts at the first byte of the body each time the headers are asked for.
        readPosition = 0;
        CefString name("Access-Control-Allow-Origin");
        CefString value("*");
        response->set_header_by_name(response, name.Get(), value.Get(), 1);
    }

    bool Read(void *data, int count, int *read) {
        *read = 0;
        const std::string *body = kind == Kind_Create ? &instanceId : kind == Kind_Invoke ? &reply : nullptr;
        if (body == nullptr || count <= 0 || readPosition >= body->size())
            return false;
        // Hands out the body in pieces of at most count bytes. A body of 10 bytes read with a
        // count of 4 gives 4, 4 and 2, and the next call returns false with zero bytes, which ends
        // the response.
        const size_t n = std::min(static_cast<size_t>(count), body->size() - readPosition);
        memcpy(data, body->data() + readPosition, n);
        readPosition += n;
        *read = static_cast<int>(n);
        return true;
    }
};

} // namespace

cef_resource_handler_t *CefInteropHandler_Create(const char *url, cef_request_t *request) {
    if (url == nullptr || request == nullptr)
        return nullptr;
    const std::string method = CefString_TakeUserFree(request->get_method(request));
    const std::string path = PathAndQuery(url);
    const bool contentForm = path.rfind(kInstancesPath, 0) == 0;
    const std::string rest = contentForm ? path.substr(strlen(kInstancesPath)) : std::string();
    uint8_t kind;
    bool createFromBody = false;
    std::string id, typeName, instanceId, payload;
    if (method == "POST") {
        // POST to /instances/ or /instances/?x creates from the body, while POST to /instances/x1
        // invokes on x1. Outside that path a POST is an invoke.
        createFromBody = contentForm && (rest.empty() || rest[0] == '?');
        kind = createFromBody ? Kind_Create : Kind_Invoke;
        if (!ReadBody(request, &payload))
            return nullptr;
        if (createFromBody && !SkinApp_ParseCreateRequest(payload.c_str(), &typeName, &id, &instanceId))
            return nullptr;
    } else if (method == "GET") {
        // A GET is a create whose type name and instance id come from the query. A missing value
        // becomes an empty string.
        kind = Kind_Create;
        typeName = URL_GetQueryValue(url, "b").value_or("");
        instanceId = URL_GetQueryValue(url, "c").value_or("");
    } else if (method == "HEAD") {
        kind = Kind_Has;
    } else if (method == "DELETE") {
        kind = Kind_Release;
    } else {
        return nullptr;
    }
    // An id parsed from the create body wins over the URL. Otherwise x1?b=2 after the prefix gives
    // x1, and other paths take the id from the query. It may still be empty here, which Execute
    // turns into a failed create.
    if (id.empty())
        id = contentForm ? rest.substr(0, rest.find('?')) : URL_GetQueryValue(url, "a").value_or("");
    CefInteropHandler *handler = new CefInteropHandler();
    handler->kind = kind;
    handler->id = std::move(id);
    handler->instanceId = std::move(instanceId);
    // A create passes on just the type name, as its body has been fully parsed above.
    handler->payload = kind == Kind_Create ? std::move(typeName) : std::move(payload);
    return &handler->resource.cef;
}
