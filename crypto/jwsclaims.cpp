// Claim validators of signed documents. Times are seconds since 1970 as doubles, compared without leeway.
#include "crypto/jwsclaims.h"

#include <deque>

#include "core/check.h"
#include "core/clocks.h"
#include "core/dictionary.h"
#include "core/log.h"

namespace {

constexpr uint32_t kClaimsTag = 0xc5e50a47;

} // namespace

struct JWSClaims {
    uint32_t tag = kClaimsTag;
    std::deque<JWSClaimValidator> validators; // a deque keeps handed-out validators where they are
};

namespace {

JWSClaims *Checked(JWSClaims *list) {
    CHECK_POINTER(list);
    CHECK_TAG(list, kClaimsTag, list->tag);
    return list;
}

// The claim as a number in *value; false when absent or not a number.
bool ReadTime(Dictionary *claims, const char *name, double *value) {
    return claims != nullptr && Dictionary_GetFloat64ByKey(claims, name, value);
}

// What a claim that cannot be read answers: absent passes when optional; present but not a number never passes,
// so that a malformed time cannot stand in for a missing one.
bool Unreadable(Dictionary *claims, const char *name, const JWSClaimValidator *validator) {
    if (claims != nullptr && Dictionary_HasKey(claims, name))
        return false;
    return validator->options.optional || validator->options.secondOptional;
}

// A time claim: "exp" (notAfter) fails from its time on, "nbf" fails before its time.
bool ValidateTime(Dictionary *claims, JWSClaimValidator *validator, const char *name, bool notAfter) {
    CHECK_POINTER(validator);
    double value = 0;
    if (!ReadTime(claims, name, &value))
        return Unreadable(claims, name, validator);
    double now = Time_GetWallClock();
    if (notAfter && now >= value) {
        LOG_DEBUG("JWS claim exp failed validation (%.0f >= %.0f)", now, value);
        return false;
    }
    if (!notAfter && now < value) {
        LOG_DEBUG("JWS claim nbf failed validation (%.0f < %.0f)", now, value);
        return false;
    }
    return true;
}

} // namespace

JWSClaims *JWSClaims_Create() {
    return new JWSClaims();
}

bool JWSClaims_Release(JWSClaims **list) {
    CHECK_POINTER(list);
    if (*list != nullptr)
        delete Checked(*list);
    *list = nullptr;
    return true;
}

JWSClaimValidator *JWSClaims_AddValidator(JWSClaims *list, JWSClaimFunction validate, JWSClaimOptions options) {
    Checked(list);
    CHECK_POINTER(validate);
    list->validators.push_back(JWSClaimValidator{options, validate});
    return &list->validators.back();
}

bool JWSClaims_Validate(JWSClaims *list, Dictionary *claims) {
    for (JWSClaimValidator &validator : Checked(list)->validators)
        if (!validator.validate(claims, &validator))
            return false;
    return true;
}

bool JWSClaims_ValidateExp(Dictionary *claims, JWSClaimValidator *validator) {
    return ValidateTime(claims, validator, "exp", true);
}

bool JWSClaims_ValidateNbf(Dictionary *claims, JWSClaimValidator *validator) {
    return ValidateTime(claims, validator, "nbf", false);
}
