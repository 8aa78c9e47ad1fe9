// The factories of the skin's script objects XJQ.DirectorySize, XJQ.HttpRequest, XJQ.TextFileReader and
// XJQ.TextFileWriter, in the interop layer's form, and their registration in the skin's class table.
#pragma once

// Fills the four classes' slots of the skin's class factory (SkinInterop_SetClassFactory); true when all were taken.
bool SkinObjects_Register();
// Empties them again; true.
bool SkinObjects_Unregister();
