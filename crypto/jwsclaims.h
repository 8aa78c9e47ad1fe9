// Claim validators of signed documents: an ordered list of checks run over a JWS payload after its signature held,
// with the two time claims "exp" and "nbf" (no leeway).
#pragma once

#include <cstdint>

struct Dictionary;
struct JWSClaimValidator;

// Checks one claim of the payload; true when it passes.
typedef bool (*JWSClaimFunction)(Dictionary *claims, JWSClaimValidator *validator);

// An absent claim passes when either optional flag is set.
struct JWSClaimOptions {
    bool optional = false;
    bool secondOptional = false;
};

struct JWSClaimValidator {
    JWSClaimOptions options;
    JWSClaimFunction validate = nullptr;
};

// An ordered list of validators, used by one thread at a time. A null list is fatal in every operation.
struct JWSClaims;

// A new empty list.
JWSClaims *JWSClaims_Create();
// Frees the list and clears the variable; true (also for an empty variable).
bool JWSClaims_Release(JWSClaims **list);
// Appends a validator (null function is fatal); the validator, owned by the list and valid as long as it lives.
JWSClaimValidator *JWSClaims_AddValidator(JWSClaims *list, JWSClaimFunction validate, JWSClaimOptions options);
// Runs the validators in order; false at the first that fails; true otherwise (also for an empty list).
bool JWSClaims_Validate(JWSClaims *list, Dictionary *claims);
// "exp" (a number): fails when now is at or after it; absent passes only when optional.
bool JWSClaims_ValidateExp(Dictionary *claims, JWSClaimValidator *validator);
// "nbf" (a number): fails when now is before it; absent passes only when optional.
bool JWSClaims_ValidateNbf(Dictionary *claims, JWSClaimValidator *validator);
