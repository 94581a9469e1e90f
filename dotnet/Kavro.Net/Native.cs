// The library's 17 exported functions, declared once. CallingConvention.Winapi
// is stdcall on 32-bit Windows and the platform's default elsewhere, so the
// same declarations serve the x86 and x64 DLLs and libKavro_DLL.so. Byte
// arrays are blittable: the marshaller pins them and the library writes into
// the managed array itself, with no copy on the way in or out.
using System;
using System.Runtime.InteropServices;

namespace Kavro
{
    internal static class Native
    {
        // Mono and .NET probe "Kavro_DLL.dll" on Windows and "libKavro_DLL.so" on Linux.
        internal const string Library = "Kavro_DLL";

        // Room for the longest trace of any command, NUL included.
        internal const int TraceSize = 205;
        internal const int VersionSize = 16;
        internal const int StateSize = 6;
        internal const int ResetInfoSize = 16;

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi,
            BestFitMapping = false, ThrowOnUnmappableChar = true, ExactSpelling = true,
            SetLastError = true)]
        internal static extern KavroPort Kavro_CommOpen(string port);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi,
            BestFitMapping = false, ThrowOnUnmappableChar = true, ExactSpelling = true,
            SetLastError = true)]
        internal static extern KavroPort Kavro_CommOpenWithBaud(string port, uint baud);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true,
            SetLastError = true)]
        internal static extern int Kavro_CommClose(IntPtr port);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int Kavro_GetSysVerion(IntPtr unused, [Out] byte[] version);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int Kavro_CaptureCardOut(KavroPort port, byte address, [Out] byte[] trace);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int Kavro_CaptureCardBack(KavroPort port, byte address, [Out] byte[] trace);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int Kavro_EjectCardOut(KavroPort port, byte address, [Out] byte[] trace);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int Kavro_EjectCardFront(KavroPort port, byte address, [Out] byte[] trace);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int Kavro_EnableWork(KavroPort port, byte address, byte param,
            [Out] byte[] trace);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int Kavro_SetAutoEjectTime(KavroPort port, byte address, byte param,
            [Out] byte[] trace);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int Kavro_SetCardTerminationPos(KavroPort port, byte address, byte param,
            [Out] byte[] trace);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int Kavro_SetBaud(KavroPort port, byte address, uint baud, [Out] byte[] trace);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int Kavro_QueryState(KavroPort port, byte address, [Out] byte[] state,
            [Out] byte[] trace);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int Kavro_Reset(KavroPort port, byte address, [Out] byte[] info,
            [Out] byte[] trace);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int Kavro_GetMacAddr(KavroPort port, out byte address, [Out] byte[] trace);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int Kavro_SetMacAddr(KavroPort port, byte address, byte newAddress,
            [Out] byte[] trace);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        internal static extern int Kavro_MacInit(KavroPort port, byte address, byte param1, byte param2,
            [Out] byte[] trace);
    }
}
