// The library's 17 exported functions, declared once. CallingConvention.Winapi
// is stdcall on 32-bit Windows and the platform's default elsewhere, so the
// same declarations serve the x86 and x64 DLLs and libKavro_DLL.so. Byte
// arrays are blittable: the marshaller pins them and the library writes into
// the managed array itself, with no copy on the way in or out.
using System;
using System.Runtime.InteropServices;

namespace Kavro
{
    /// <summary>
    /// The library's exported functions as they are, for applications that call the library
    /// themselves (<see cref="CardUnit"/> does all of this for you). Each returns the result
    /// codes of <see cref="KavroResult"/>, or a unit's code byte from a negative reply; the
    /// trace is NUL-terminated ASCII text, one <c>"TX: ..."</c> or <c>"RX: ..."</c> line per
    /// frame, each ending in <c>"\r\n"</c>. Pass arrays of at least the sizes below: the library
    /// never writes past them.
    /// </summary>
    public static class Native
    {
        /// <summary>The library's name: Mono and .NET load <c>Kavro_DLL.dll</c> on Windows
        /// and <c>libKavro_DLL.so</c> on Linux.</summary>
        public const string Library = "Kavro_DLL";

        // An application that calls these itself gets the DLL that fits its width too.
        static Native()
        {
            NativeLoader.EnsureLoaded();
        }

        /// <summary>Bytes of a trace buffer that holds the trace of any command, NUL
        /// included.</summary>
        public const int TraceSize = 205;

        /// <summary>Bytes of the version buffer of <see cref="Kavro_GetSysVerion"/>.</summary>
        public const int VersionSize = 16;

        /// <summary>Bytes of the state area of <see cref="Kavro_QueryState"/>.</summary>
        public const int StateSize = 6;

        /// <summary>Bytes of the information area of <see cref="Kavro_Reset"/>.</summary>
        public const int ResetInfoSize = 16;

        /// <summary>Opens a serial port at 9600 baud, raw 8N1, held exclusively.</summary>
        /// <param name="port">The port name, e.g. <c>"COM3"</c> or <c>"/dev/ttyUSB0"</c>.</param>
        /// <returns>The open port; <see cref="SafeHandle.IsInvalid"/> when it did not open,
        /// with the system's reason in <see cref="Marshal.GetLastWin32Error"/>.</returns>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi,
            BestFitMapping = false, ThrowOnUnmappableChar = true, ExactSpelling = true,
            SetLastError = true)]
        public static extern KavroPort Kavro_CommOpen(string port);

        /// <summary>Opens a serial port at the given line rate, raw 8N1, held
        /// exclusively.</summary>
        /// <param name="port">The port name.</param>
        /// <param name="baud">One of <see cref="CardUnit.SupportedBaudRates"/>.</param>
        /// <returns>The open port; <see cref="SafeHandle.IsInvalid"/> when it did not
        /// open.</returns>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi,
            BestFitMapping = false, ThrowOnUnmappableChar = true, ExactSpelling = true,
            SetLastError = true)]
        public static extern KavroPort Kavro_CommOpenWithBaud(string port, uint baud);

        /// <summary>Closes a port. Prefer <see cref="SafeHandle.Dispose()"/> on the
        /// <see cref="KavroPort"/>, which calls this once.</summary>
        /// <param name="port">The raw handle.</param>
        /// <returns><see cref="KavroResult.Ok"/> or <see cref="KavroResult.ErrClose"/>.</returns>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true,
            SetLastError = true)]
        public static extern int Kavro_CommClose(IntPtr port);

        /// <summary>Writes the library's NUL-terminated version text.</summary>
        /// <param name="unused">Ignored; pass <see cref="IntPtr.Zero"/>.</param>
        /// <param name="version">At least <see cref="VersionSize"/> bytes.</param>
        /// <returns><see cref="KavroResult.Ok"/>.</returns>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern int Kavro_GetSysVerion(IntPtr unused, [Out] byte[] version);

        /// <summary>See <see cref="CardUnit.CaptureOut"/>.</summary>
        /// <param name="port">The open port.</param>
        /// <param name="address">The unit's address, 0 to 15.</param>
        /// <param name="trace">At least <see cref="TraceSize"/> bytes.</param>
        /// <returns>The result.</returns>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern int Kavro_CaptureCardOut(KavroPort port, byte address, [Out] byte[] trace);

        /// <summary>See <see cref="CardUnit.CaptureBack"/>.</summary>
        /// <param name="port">The open port.</param>
        /// <param name="address">The unit's address, 0 to 15.</param>
        /// <param name="trace">At least <see cref="TraceSize"/> bytes.</param>
        /// <returns>The result.</returns>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern int Kavro_CaptureCardBack(KavroPort port, byte address, [Out] byte[] trace);

        /// <summary>See <see cref="CardUnit.EjectOut"/>.</summary>
        /// <param name="port">The open port.</param>
        /// <param name="address">The unit's address, 0 to 15.</param>
        /// <param name="trace">At least <see cref="TraceSize"/> bytes.</param>
        /// <returns>The result.</returns>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern int Kavro_EjectCardOut(KavroPort port, byte address, [Out] byte[] trace);

        /// <summary>See <see cref="CardUnit.EjectFront"/>.</summary>
        /// <param name="port">The open port.</param>
        /// <param name="address">The unit's address, 0 to 15.</param>
        /// <param name="trace">At least <see cref="TraceSize"/> bytes.</param>
        /// <returns>The result.</returns>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern int Kavro_EjectCardFront(KavroPort port, byte address, [Out] byte[] trace);

        /// <summary>See <see cref="CardUnit.Enable"/>.</summary>
        /// <param name="port">The open port.</param>
        /// <param name="address">The unit's address, 0 to 15.</param>
        /// <param name="param">The parameter byte, sent unchanged.</param>
        /// <param name="trace">At least <see cref="TraceSize"/> bytes.</param>
        /// <returns>The result.</returns>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern int Kavro_EnableWork(KavroPort port, byte address, byte param,
            [Out] byte[] trace);

        /// <summary>See <see cref="CardUnit.SetAutoEjectTime"/>.</summary>
        /// <param name="port">The open port.</param>
        /// <param name="address">The unit's address, 0 to 15.</param>
        /// <param name="param">The time byte, sent unchanged.</param>
        /// <param name="trace">At least <see cref="TraceSize"/> bytes.</param>
        /// <returns>The result.</returns>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern int Kavro_SetAutoEjectTime(KavroPort port, byte address, byte param,
            [Out] byte[] trace);

        /// <summary>See <see cref="CardUnit.SetTerminationPosition"/>.</summary>
        /// <param name="port">The open port.</param>
        /// <param name="address">The unit's address, 0 to 15.</param>
        /// <param name="param">The position byte, sent unchanged.</param>
        /// <param name="trace">At least <see cref="TraceSize"/> bytes.</param>
        /// <returns>The result.</returns>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern int Kavro_SetCardTerminationPos(KavroPort port, byte address, byte param,
            [Out] byte[] trace);

        /// <summary>See <see cref="CardUnit.SetBaud"/>.</summary>
        /// <param name="port">The open port.</param>
        /// <param name="address">The unit's address, 0 to 15.</param>
        /// <param name="baud">One of <see cref="CardUnit.SupportedBaudRates"/>.</param>
        /// <param name="trace">At least <see cref="TraceSize"/> bytes.</param>
        /// <returns>The result.</returns>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern int Kavro_SetBaud(KavroPort port, byte address, uint baud, [Out] byte[] trace);

        /// <summary>See <see cref="CardUnit.QueryState"/>.</summary>
        /// <param name="port">The open port.</param>
        /// <param name="address">The unit's address, 0 to 15.</param>
        /// <param name="state">At least <see cref="StateSize"/> bytes.</param>
        /// <param name="trace">At least <see cref="TraceSize"/> bytes.</param>
        /// <returns>The result.</returns>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern int Kavro_QueryState(KavroPort port, byte address, [Out] byte[] state,
            [Out] byte[] trace);

        /// <summary>See <see cref="CardUnit.Reset"/>.</summary>
        /// <param name="port">The open port.</param>
        /// <param name="address">The unit's address, 0 to 15.</param>
        /// <param name="info">At least <see cref="ResetInfoSize"/> bytes.</param>
        /// <param name="trace">At least <see cref="TraceSize"/> bytes.</param>
        /// <returns>The result.</returns>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern int Kavro_Reset(KavroPort port, byte address, [Out] byte[] info,
            [Out] byte[] trace);

        /// <summary>See <see cref="CardUnit.GetAddress"/>.</summary>
        /// <param name="port">The open port.</param>
        /// <param name="address">Receives the address the unit reports.</param>
        /// <param name="trace">At least <see cref="TraceSize"/> bytes.</param>
        /// <returns>The result.</returns>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern int Kavro_GetMacAddr(KavroPort port, out byte address, [Out] byte[] trace);

        /// <summary>See <see cref="CardUnit.SetAddress"/>.</summary>
        /// <param name="port">The open port.</param>
        /// <param name="address">The unit's address, 0 to 15.</param>
        /// <param name="newAddress">The new address, 0 to 15.</param>
        /// <param name="trace">At least <see cref="TraceSize"/> bytes.</param>
        /// <returns>The result.</returns>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern int Kavro_SetMacAddr(KavroPort port, byte address, byte newAddress,
            [Out] byte[] trace);

        /// <summary>See <see cref="CardUnit.InitAddress"/>.</summary>
        /// <param name="port">The open port.</param>
        /// <param name="address">The address to give the unit, 0 to 15.</param>
        /// <param name="param1">The first parameter byte, sent unchanged.</param>
        /// <param name="param2">The second parameter byte, sent unchanged.</param>
        /// <param name="trace">At least <see cref="TraceSize"/> bytes.</param>
        /// <returns>The result.</returns>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern int Kavro_MacInit(KavroPort port, byte address, byte param1, byte param2,
            [Out] byte[] trace);
    }
}
