// Credential challenges: the requester's side, which every process can use whether or not it runs the broker.
#include "net/challenge.h"

#include "core/check.h"
#include "core/notification.h"

bool Challenge_Request(Dictionary *request, const char *targetId) {
    CHECK_POINTER(request);
    CHECK_POINTER(targetId);
    return NotificationCenter_FireAfterDelay(CHALLENGE_SENDER, CHALLENGE_REQUEST, targetId, 0, request);
}
