using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Threading;

namespace Kavro
{
    /// <summary>
    /// An open serial port of the library. Closing it (<see cref="SafeHandle.Dispose()"/>, or the
    /// finaliser when the application forgets) calls <c>Kavro_CommClose</c> exactly once, and
    /// never while a command on it is still running.
    /// </summary>
    public sealed class KavroPort : SafeHandle
    {
        // Called by the marshaller for the open functions' return value.
        private KavroPort()
            : base(IntPtr.Zero, true)
        {
        }

        /// <summary>True when the port did not open (the library returned null).</summary>
        public override bool IsInvalid
        {
            get { return handle == IntPtr.Zero; }
        }

        /// <summary>Closes the port through <c>Kavro_CommClose</c>.</summary>
        /// <returns>True when the library closed it without error.</returns>
        protected override bool ReleaseHandle()
        {
            return Native.Kavro_CommClose(handle) == (int)KavroResult.Ok;
        }

        // Opens the port at 9600 baud through Kavro_CommOpen, or at another rate through
        // Kavro_CommOpenWithBaud. The caller has checked the rate.
        internal static KavroPort Open(string portName, int baud)
        {
            NativeLoader.EnsureLoaded();
            KavroPort port = baud == CardUnit.DefaultBaud
                ? Native.Kavro_CommOpen(portName)
                : Native.Kavro_CommOpenWithBaud(portName, (uint)baud);
            int systemError = Marshal.GetLastWin32Error();
            if (port.IsInvalid)
            {
                port.Dispose();
                throw new PortException(portName, systemError);
            }
            return port;
        }
    }

    // On Windows, an application built for AnyCPU runs as a 32-bit or a 64-bit process and
    // needs the DLL of that width. When there is no Kavro_DLL.dll next to the application but
    // there are x86\ and x64\ folders, the one that fits is loaded first, so that
    // DllImport("Kavro_DLL") finds it already in the process.
    internal static class NativeLoader
    {
        private static int loaded;

        internal static void EnsureLoaded()
        {
            if (Interlocked.Exchange(ref loaded, 1) != 0) return;
            if (Environment.OSVersion.Platform != PlatformID.Win32NT) return;
            string baseDir = AppDomain.CurrentDomain.BaseDirectory ?? "";
            const string file = Native.Library + ".dll";
            if (File.Exists(Path.Combine(baseDir, file))) return;
            string path = Path.Combine(Path.Combine(baseDir, IntPtr.Size == 8 ? "x64" : "x86"), file);
            // A failure here shows as DllNotFoundException at the first call.
            if (File.Exists(path)) LoadLibraryW(path);
        }

        [DllImport("kernel32", CharSet = CharSet.Unicode, ExactSpelling = true, SetLastError = true)]
        private static extern IntPtr LoadLibraryW(string path);
    }
}
