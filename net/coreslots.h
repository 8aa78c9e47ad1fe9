// What the core needs of the web tier, handed down through the core's slots before main runs: the URL parsing of
// redaction and the URL macro functions. The analytics client, below the request layer, gets its sender here too.
#pragma once

// Defined with the initialiser that fills the slots; the build makes every program that links this tier keep it
// (an upward call cannot be an include, and nothing else names this file).
extern "C" const int XjqNet_CoreSlots;
