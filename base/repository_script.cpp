// The script class "XJQ.Repository": pages attach to a repository a repository task created, by its instance id, and
// pause or resume it.
#include <cstring>

#include "base/repository_internal.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "net/apigen.h"

namespace {

constexpr const char *kScriptClass = "XJQ.Repository";
constexpr uint32_t kSetActiveHash = 0x527be9ce;

bool ReleaseScriptInstance(void **userContext) {
    Class_Release(reinterpret_cast<Repository **>(userContext));
    return true;
}

bool InvokeScript(void *userContext, Dictionary *call, Dictionary *result) {
    return Repository_InvokeScript(static_cast<Repository *>(userContext), call, result);
}

} // namespace

bool Repository_CreateScriptInstance(const char *className, char *instanceId, int32_t, void *, InteropExecuteFunction,
                                     InteropInvokeFunction *invoke, InteropReleaseFunction *release,
                                     InteropProcessFunction *process, void **userContext) {
    *invoke = nullptr;
    *release = nullptr;
    *process = nullptr;
    *userContext = nullptr;
    if (className == nullptr || strcmp(className, kScriptClass) != 0)
        return false;
    *invoke = InvokeScript;
    *release = ReleaseScriptInstance;
    // The reference is taken under the tracker's lock: an object on its way out is never handed to a page.
    void *object = Class_RetainFromInstanceId(instanceId, REPOSITORY_CLASS_ID, nullptr);
    if (object == nullptr) {
        LOG_DEBUG("Instance %s is not a type of %s", instanceId, className);
        return false;
    }
    *userContext = object;
    return true;
}

bool Repository_InvokeScript(Repository *repository, Dictionary *call, Dictionary *result) {
    Repository_Check(repository);
    const char *method = nullptr;
    if (ApiGen_GetMethod(call, "Repository", &method) != kSetActiveHash)
        return false;
    bool active = false;
    if (!ApiGen_GetBoolParam(call, "Repository", method, "active", true, &active))
        return false;
    Dictionary_SetBooleanByKey(result, "returnValue", Repository_SetActive(repository, active));
    return true;
}
