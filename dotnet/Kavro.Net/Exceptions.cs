using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.ComponentModel;
using System.IO;
using System.Runtime.InteropServices;

namespace Kavro
{
    /// <summary>
    /// A unit command did not succeed: the library returned a result other than
    /// <see cref="KavroResult.Ok"/>. <see cref="Trace"/> holds every byte that went over the
    /// line, which is usually what tells the cause.
    /// </summary>
    public class KavroException : Exception
    {
        private static readonly ReadOnlyCollection<string> NoTrace =
            new ReadOnlyCollection<string>(new string[0]);

        private readonly ReadOnlyCollection<string> trace;

        internal KavroException(string command, int code, ReadOnlyCollection<string> trace, string message)
            : base(message)
        {
            Command = command;
            Code = code;
            this.trace = trace ?? NoTrace;
        }

        /// <summary>The library function that failed, e.g. <c>"Kavro_QueryState"</c>.</summary>
        public string Command { get; private set; }

        /// <summary>The result as the library returned it.</summary>
        public int Code { get; private set; }

        /// <summary>
        /// The result as an enum value. For a <see cref="UnitRefusedException"/> this is the
        /// unit's code byte, which is not a named member.
        /// </summary>
        public KavroResult Result
        {
            get { return (KavroResult)Code; }
        }

        /// <summary>
        /// The library's name of the result: <c>"KV_ERR_PROTOCOL"</c>, <c>"KV_ERR_BCC"</c>,
        /// ..., or <c>"UNIT_CODE"</c> for a negative reply.
        /// </summary>
        public string Name
        {
            get { return KavroResults.Name(Code); }
        }

        /// <summary>
        /// The trace lines of the failed command (<c>"TX: 02 30 ..."</c>, <c>"RX: 06 30 30"</c>),
        /// without line ends; empty when nothing was sent.
        /// </summary>
        public IReadOnlyList<string> Trace
        {
            get { return trace; }
        }

        internal static KavroException ForResult(string command, int code, ReadOnlyCollection<string> trace)
        {
            if (KavroResults.IsUnitCode(code))
                return new UnitRefusedException(command, code, trace);
            return new KavroException(command, code, trace,
                string.Format("{0} failed: {1} ({2})", command, KavroResults.Name(code), code));
        }
    }

    /// <summary>
    /// The unit answered a command with a negative reply; <see cref="UnitCode"/> is its code
    /// byte, whose meaning is the unit maker's.
    /// </summary>
    public class UnitRefusedException : KavroException
    {
        internal UnitRefusedException(string command, int code, ReadOnlyCollection<string> trace)
            : base(command, code, trace, string.Format(
                "{0}: the unit refused the command with code 0x{1:X2}{2}", command, code,
                code >= 0x20 && code < 0x7F ? " ('" + (char)code + "')" : ""))
        {
        }

        /// <summary>The unit's code byte from its negative reply.</summary>
        public byte UnitCode
        {
            get { return (byte)Code; }
        }
    }

    /// <summary>
    /// The serial port did not open. <see cref="SystemError"/> is the operating system's error
    /// number (a Win32 error code on Windows, <c>errno</c> on Linux) and the message gives its
    /// text.
    /// </summary>
    public class PortException : IOException
    {
        internal PortException(string portName, int systemError)
            : base(string.Format("cannot open {0}: {1} (system error {2})", portName,
                SystemErrorText(systemError), systemError))
        {
            PortName = portName;
            SystemError = systemError;
        }

        /// <summary>The port name as given to <see cref="CardUnit.Open"/>.</summary>
        public string PortName { get; private set; }

        /// <summary>
        /// The system's error number from the failed open: a Win32 error code on Windows,
        /// <c>errno</c> on Linux; 0 when the port opened but its line settings could not be
        /// applied.
        /// </summary>
        public int SystemError { get; private set; }

        // Mono's Win32Exception knows only Windows codes; on Linux the number is errno, so ask
        // the C library. .NET on Linux and any runtime on Windows get the right text from
        // Win32Exception.
        private static string SystemErrorText(int code)
        {
            if (code == 0) return "no reason given by the system";
            bool monoOnUnix = Type.GetType("Mono.Runtime") != null &&
                              Environment.OSVersion.Platform == PlatformID.Unix;
            if (monoOnUnix)
            {
                try
                {
                    IntPtr text = strerror(code);
                    if (text != IntPtr.Zero) return Marshal.PtrToStringAnsi(text);
                }
                catch (DllNotFoundException)
                {
                }
                catch (EntryPointNotFoundException)
                {
                }
            }
            return new Win32Exception(code).Message;
        }

        [DllImport("libc", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        private static extern IntPtr strerror(int errnum);
    }
}
