// What the core needs of the crypto tier, handed down through the core's slots before main runs: reading the
// version data of executables, the version, hash and HMAC macro functions, and the authentication switch.
#pragma once

// Defined with the initialiser that fills the slots; the build makes every program that links this tier keep it
// (an upward call cannot be an include, and nothing else names this file).
extern "C" const int XjqCrypto_CoreSlots;
