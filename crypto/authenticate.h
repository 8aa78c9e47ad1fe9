// The process-wide switch that turns file, library and certificate authentication on or off; every signature and
// certificate check reads it when it runs. On when the process starts.
#pragma once

// Whether authentication is on.
bool Authenticate_Enabled();
// Turns authentication on or off; true.
bool Authenticate_SetEnabled(bool enabled);
