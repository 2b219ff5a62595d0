#include "desktop/folder_picker.hpp"

#include <chrono>
#include <exception>
#include <string_view>

#include "core/log.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"

namespace klipsor {
namespace {
// The child's contract: status 0 with "ok" (compile-only), the chosen path, or nothing after a
// cancel; no line end. Everything else (a compile error, a COM error, a dialog result other than
// success and cancel) ends the script with a non-zero status, because of the "Stop" preference.
//
// The interfaces declare only what is called and what precedes it: a COM interface declared from
// C# is a vtable read by slot position, so the methods up to GetResult stand in the order the
// shell's interface reference publishes them, and the slots after it are left out. IFileDialog
// is declared on IUnknown directly, although the shell derives it from IModalWindow, whose only
// method is Show: declaring Show first gives the same layout. Show keeps its HRESULT
// ([PreserveSig]) so that a cancel can be told apart; every other method turns a failure into an
// exception. The display name comes back as a raw pointer, freed here with the COM task allocator.
constexpr std::string_view SCRIPT = R"PS($ErrorActionPreference = 'Stop'
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
Add-Type -TypeDefinition @'
using System;
using System.Runtime.InteropServices;

namespace Klipsor
{
    [Flags]
    public enum FileOpenOptions : uint
    {
        PickFolders = 0x00000020,
        ForceFileSystem = 0x00000040,
        PathMustExist = 0x00000800,
        DontAddToRecent = 0x02000000
    }

    public enum ShellDisplayName : uint
    {
        FileSystemPath = 0x80058000
    }

    [ComImport]
    [Guid("DC1C5A9C-E88A-4DDE-A5A1-60F82A20AEF7")]
    public class FileOpenDialogComObject
    {
    }

    [ComImport]
    [Guid("42F85136-DB7E-439C-85F1-E4075D135FC8")]
    [InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
    public interface IFileDialog
    {
        [PreserveSig]
        int Show(IntPtr owner);
        void SetFileTypes(uint count, IntPtr filterSpecs);
        void SetFileTypeIndex(uint index);
        void GetFileTypeIndex(out uint index);
        void Advise(IntPtr events, out uint cookie);
        void Unadvise(uint cookie);
        void SetOptions(FileOpenOptions options);
        void GetOptions(out FileOpenOptions options);
        void SetDefaultFolder(IShellItem folder);
        void SetFolder(IShellItem folder);
        void GetFolder(out IShellItem folder);
        void GetCurrentSelection(out IShellItem item);
        void SetFileName([MarshalAs(UnmanagedType.LPWStr)] string name);
        void GetFileName([MarshalAs(UnmanagedType.LPWStr)] out string name);
        void SetTitle([MarshalAs(UnmanagedType.LPWStr)] string title);
        void SetOkButtonLabel([MarshalAs(UnmanagedType.LPWStr)] string text);
        void SetFileNameLabel([MarshalAs(UnmanagedType.LPWStr)] string label);
        void GetResult(out IShellItem item);
    }

    [ComImport]
    [Guid("43826D1E-E718-42EE-BC55-A1E261C37BFE")]
    [InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
    public interface IShellItem
    {
        void BindToHandler(IntPtr bindContext, ref Guid handler, ref Guid iid, out IntPtr result);
        void GetParent(out IShellItem parent);
        void GetDisplayName(ShellDisplayName kind, out IntPtr name);
        void GetAttributes(uint mask, out uint attributes);
        void Compare(IShellItem other, uint hint, out int order);
    }

    public static class NativeFolderPicker
    {
        public const int Cancelled = unchecked((int)0x800704C7);

        [DllImport("user32.dll")]
        public static extern IntPtr GetForegroundWindow();

        public static string Pick()
        {
            IFileDialog dialog = null;
            IShellItem item = null;
            try
            {
                dialog = (IFileDialog)new FileOpenDialogComObject();
                FileOpenOptions options;
                dialog.GetOptions(out options);
                dialog.SetOptions(options | FileOpenOptions.PickFolders | FileOpenOptions.ForceFileSystem
                                  | FileOpenOptions.PathMustExist | FileOpenOptions.DontAddToRecent);
                dialog.SetTitle("Выберите папку с видео");
                dialog.SetOkButtonLabel("Выбрать папку");
                int result = dialog.Show(GetForegroundWindow());
                if (result == Cancelled)
                {
                    return "";
                }
                if (result != 0)
                {
                    throw new COMException("IFileDialog.Show", result);
                }
                dialog.GetResult(out item);
                IntPtr name;
                item.GetDisplayName(ShellDisplayName.FileSystemPath, out name);
                try
                {
                    return Marshal.PtrToStringUni(name) ?? "";
                }
                finally
                {
                    Marshal.FreeCoTaskMem(name);
                }
            }
            finally
            {
                if (item != null)
                {
                    Marshal.FinalReleaseComObject(item);
                }
                if (dialog != null)
                {
                    Marshal.FinalReleaseComObject(dialog);
                }
            }
        }
    }
}
'@
if ($env:KL_FOLDER_PICKER_COMPILE_ONLY -eq '1') {
    [Console]::Out.Write('ok')
} else {
    [Console]::Out.Write([Klipsor.NativeFolderPicker]::Pick())
}
)PS";

constexpr auto CHECK_TIMEOUT = std::chrono::seconds(120);
constexpr auto PICK_TIMEOUT = std::chrono::seconds(600);

// The child writes UTF-8; a stray invalid byte becomes U+FFFD rather than reaching JSON as is.
std::string utf8_output(std::string const& bytes) {
    if (valid_utf8(bytes)) return bytes;
    return narrow(widen(bytes));
}
} // namespace

std::string const& folder_picker_script() {
    static std::string const script(SCRIPT);
    return script;
}

Launch folder_picker_launch() {
    Launch launch;
    launch.argv = {"powershell.exe", "-NoProfile", "-NonInteractive", "-STA", "-Command", folder_picker_script()};
    return launch;
}

bool folder_picker_compiles(Launch launch) {
    try {
        launch.env_set.emplace("KL_FOLDER_PICKER_COMPILE_ONLY", "1");
        Captured const c = run_captured(launch, CHECK_TIMEOUT);
        if (!c.ran) {
            logline("Проверка системного диалога не удалась: " + c.error);
            return false;
        }
        return c.exit_status == 0 && trim_space(utf8_output(c.out)) == "ok";
    } catch (std::exception const& e) {
        logline(std::string("Проверка системного диалога не удалась: ") + e.what());
        return false;
    }
}

std::string folder_picker_answer(Launch const& launch) {
    try {
        Captured const c = run_captured(launch, PICK_TIMEOUT);
        if (!c.ran) {
            logline("Диалог выбора папки не открылся: " + c.error);
            return "";
        }
        if (c.exit_status != 0) return "";
        return trim_space(utf8_output(c.out));
    } catch (std::exception const& e) {
        logline(std::string("Диалог выбора папки не открылся: ") + e.what());
        return "";
    }
}
} // namespace klipsor
