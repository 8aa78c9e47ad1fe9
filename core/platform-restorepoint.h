// System restore points: one call that opens, closes or cancels a restore point around an installation, in the form
// the restore-point task asks for it (event type, restore point type, sequence number, description; a status code
// and the sequence number back).
//
// On this system a restore point is a pair of snapper snapshots of the "root" configuration. snapper is run from
// its fixed system paths only (never looked up in PATH), with its arguments handed over one by one, never through a
// shell:
//   begin:  snapper --config root create --type pre --print-number --cleanup-algorithm number
//                   --description NAME --userdata operation=install|uninstall
//   end:    snapper --config root create --type post --pre-number N --description NAME
//   cancel: snapper --config root delete N   (an end whose restore point type is 13, the cancelled operation)
// A missing "root" configuration answers PLATFORM_RESTORE_SERVICE_DISABLED. The call blocks until snapper ends.
#pragma once

#include <cstdint>
#include <string>

// Event types.
constexpr uint32_t PLATFORM_RESTORE_BEGIN = 100;
constexpr uint32_t PLATFORM_RESTORE_END = 101;
constexpr uint32_t PLATFORM_RESTORE_NESTED_BEGIN = 102;
constexpr uint32_t PLATFORM_RESTORE_NESTED_END = 103;
// Restore point types.
constexpr uint32_t PLATFORM_RESTORE_INSTALL = 0;
constexpr uint32_t PLATFORM_RESTORE_UNINSTALL = 1;
constexpr uint32_t PLATFORM_RESTORE_CANCELLED = 13;
// The status code of a machine where restore points are switched off.
constexpr uint32_t PLATFORM_RESTORE_SERVICE_DISABLED = 1058;

struct PlatformRestorePointInfo {
    uint32_t eventType = PLATFORM_RESTORE_BEGIN;
    uint32_t restorePointType = PLATFORM_RESTORE_INSTALL;
    int64_t sequenceNumber = 0; // of the restore point an end closes
    std::string description;    // UTF-8
};

struct PlatformRestorePointStatus {
    uint32_t status = 0;        // 0, or why the call failed
    int64_t sequenceNumber = 0; // of the restore point a begin opened
};

enum PlatformRestorePointResult : int32_t {
    PlatformRestorePoint_Done = 0,
    PlatformRestorePoint_Failed = 1,       // the status says why
    PlatformRestorePoint_NotInstalled = 2, // no restore-point program on this machine
    PlatformRestorePoint_NotFound = 3,     // the program is there but cannot be run
};

// Opens, closes or cancels a restore point as the info says; the status is cleared first.
PlatformRestorePointResult Platform_SetRestorePoint(const PlatformRestorePointInfo &info,
                                                    PlatformRestorePointStatus *status);

// For tests: the program to run in place of snapper (null or empty: the fixed system paths again).
void Platform_SetRestorePointProgramForTesting(const char *path);
