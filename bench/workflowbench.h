// The services a workflow benchmark runs on (object tracker, main thread, main queue, notification center, interop
// and the workflow application), up for the life of the holder.
#pragma once

#include "core/core-class.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/notification.h"
#include "core/thread.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

namespace xjqbench {

class WorkflowServices {
public:
    WorkflowServices() {
        Class_Init();
        Thread_Initialize();
        EventQueue_InitGlobal();
        NotificationCenter_Init();
        Interop_Init();
        WorkflowApp_Init("bench");
    }
    ~WorkflowServices() {
        WorkflowApp_Uninit();
        Interop_Uninit();
        NotificationCenter_Uninit();
        EventQueue_UninitGlobal();
        Thread_Uninitialize();
        Class_Uninit();
    }
    WorkflowServices(const WorkflowServices &) = delete;
    WorkflowServices &operator=(const WorkflowServices &) = delete;
};

} // namespace xjqbench
