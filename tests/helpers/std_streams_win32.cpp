#include "std_streams.hpp"

#include <windows.h>
#include <winternl.h>

namespace {
// The device type of the handle's volume tells the null device (FILE_DEVICE_NULL) from a console,
// a pipe or a file. NtQueryVolumeInformationFile is exported by ntdll but not declared by the SDK.
constexpr ULONG FILE_DEVICE_NULL_TYPE = 0x15;
constexpr int FILE_FS_DEVICE_INFORMATION_CLASS = 4;
struct DeviceInformation {
    ULONG device_type;
    ULONG characteristics;
};
using QueryVolume = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, int);

std::string kind(DWORD which) {
    HANDLE const h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
    auto const query = reinterpret_cast<QueryVolume>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryVolumeInformationFile")));
    IO_STATUS_BLOCK io{};
    DeviceInformation info{};
    if (query && query(h, &io, &info, sizeof info, FILE_FS_DEVICE_INFORMATION_CLASS) >= 0 &&
        info.device_type == FILE_DEVICE_NULL_TYPE)
        return "null";
    return "other";
}
} // namespace

std::string std_stream_kinds() {
    return "in=" + kind(STD_INPUT_HANDLE) + " out=" + kind(STD_OUTPUT_HANDLE) + " err=" + kind(STD_ERROR_HANDLE);
}
