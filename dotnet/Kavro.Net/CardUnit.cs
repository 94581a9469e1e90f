using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace Kavro
{
    /// <summary>
    /// A card capture and eject unit on a serial port: one method per unit command, each
    /// returning when the unit has answered (at most about 24 s, 8.4 s for
    /// <see cref="Reset"/>). Failures throw <see cref="KavroException"/>; a negative reply
    /// throws its subclass <see cref="UnitRefusedException"/>.
    /// </summary>
    /// <remarks>
    /// One unit runs one command at a time: a call from a second thread waits until the
    /// first has finished. The <c>...Async</c> variants run the command on a thread-pool
    /// thread, so that a user interface thread does not freeze while the unit answers;
    /// waiting for an earlier command holds no thread.
    /// </remarks>
    public sealed class CardUnit : IDisposable
    {
        /// <summary>The line rate of <see cref="Open"/> when none is given.</summary>
        public const int DefaultBaud = 9600;

        /// <summary>The highest unit address; addresses are 0 to 15.</summary>
        public const byte MaxAddress = 15;

        private static readonly ReadOnlyCollection<int> Rates =
            new ReadOnlyCollection<int>(new[] { 1200, 2400, 4800, 9600, 19200, 38400 });

        private static readonly ReadOnlyCollection<string> NoTrace =
            new ReadOnlyCollection<string>(new string[0]);

        private readonly KavroPort port;
        private readonly string portName;
        private readonly SemaphoreSlim gate = new SemaphoreSlim(1, 1);
        private readonly byte[] trace = new byte[Native.TraceSize];
        private volatile ReadOnlyCollection<string> lastTrace = NoTrace;
        private int address;

        private CardUnit(KavroPort port, string portName, byte address)
        {
            this.port = port;
            this.portName = portName;
            this.address = address;
        }

        /// <summary>
        /// Opens the serial port of a unit: raw 8N1, no flow control, held exclusively until
        /// <see cref="Dispose"/>.
        /// </summary>
        /// <param name="port">The port: <c>"COM3"</c> on Windows, <c>"/dev/ttyUSB0"</c> on
        /// Linux.</param>
        /// <param name="baud">The line rate, one of <see cref="SupportedBaudRates"/>. At the
        /// default 9600 the library's plain open (<c>Kavro_CommOpen</c>) is used, otherwise
        /// <c>Kavro_CommOpenWithBaud</c>.</param>
        /// <param name="address">The unit's address, 0 to <see cref="MaxAddress"/>, to which
        /// the commands go.</param>
        /// <returns>The open unit.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="port"/> is null.</exception>
        /// <exception cref="ArgumentException"><paramref name="port"/> contains a NUL
        /// character.</exception>
        /// <exception cref="ArgumentOutOfRangeException">The rate is not supported or the
        /// address is above 15; nothing was opened.</exception>
        /// <exception cref="PortException">The port did not open; the message gives the
        /// system's reason.</exception>
        /// <exception cref="DllNotFoundException">The library was not found (see the
        /// README for where it goes).</exception>
        public static CardUnit Open(string port, int baud = DefaultBaud, byte address = 0)
        {
            if (port == null) throw new ArgumentNullException("port");
            // The library would see only the part before a NUL: another port.
            if (port.IndexOf('\0') >= 0)
                throw new ArgumentException("a port name cannot contain a NUL character", "port");
            CheckRate(baud, "baud");
            CheckAddress(address, "address");
            return new CardUnit(KavroPort.Open(port, baud), port, address);
        }

        /// <summary>The line rates the library and the unit support, in baud.</summary>
        public static IReadOnlyList<int> SupportedBaudRates
        {
            get { return Rates; }
        }

        /// <summary>The library's version text, e.g. <c>"Kavro_DLL_V3.05"</c>; needs no
        /// port.</summary>
        public static string LibraryVersion
        {
            get
            {
                NativeLoader.EnsureLoaded();
                var version = new byte[Native.VersionSize];
                Native.Kavro_GetSysVerion(IntPtr.Zero, version);
                int end = Array.IndexOf(version, (byte)0);
                return Encoding.ASCII.GetString(version, 0, end < 0 ? version.Length : end);
            }
        }

        /// <summary>The port name given to <see cref="Open"/>.</summary>
        public string PortName
        {
            get { return portName; }
        }

        /// <summary>
        /// The address the commands go to. <see cref="SetAddress"/> and
        /// <see cref="InitAddress"/> change it when the unit accepts the new address.
        /// </summary>
        public byte Address
        {
            get { return (byte)Volatile.Read(ref address); }
        }

        /// <summary>The open port, for calls of your own into the library.</summary>
        public KavroPort Port
        {
            get { return port; }
        }

        /// <summary>
        /// The trace of the last command on this unit: one line per frame, <c>"TX: "</c> for
        /// what was sent and <c>"RX: "</c> for what was received, then the bytes in hex
        /// (<c>"TX: 02 30 30 30 33 41 50 30 03 21 "</c>), without line ends. Empty before the
        /// first command.
        /// </summary>
        public IReadOnlyList<string> LastTrace
        {
            get { return lastTrace; }
        }

        /// <summary>True once <see cref="Dispose"/> has been called.</summary>
        public bool IsDisposed
        {
            get { return port.IsClosed; }
        }

        /// <summary>
        /// Closes the port. A command running on another thread finishes first; later
        /// commands throw <see cref="ObjectDisposedException"/>. Calling it again does nothing.
        /// </summary>
        public void Dispose()
        {
            port.Dispose();
        }

        /// <summary>Resets the unit (RS0) and reads its 16 bytes of identification.</summary>
        /// <returns>The 16 bytes the unit sent.</returns>
        /// <exception cref="KavroException">The command failed.</exception>
        /// <exception cref="UnitRefusedException">The unit answered negatively.</exception>
        /// <exception cref="ObjectDisposedException">The unit was disposed.</exception>
        public byte[] Reset()
        {
            Enter();
            try
            {
                return ResetCore();
            }
            finally
            {
                gate.Release();
            }
        }

        /// <summary>Runs <see cref="Reset"/> on a thread-pool thread.</summary>
        /// <returns>The 16 bytes the unit sent.</returns>
        public Task<byte[]> ResetAsync()
        {
            return RunAsync(ResetCore);
        }

        /// <summary>Queries the unit's six state bytes (AP0).</summary>
        /// <returns>The six state bytes; their meaning is the unit maker's.</returns>
        /// <exception cref="KavroException">The command failed.</exception>
        /// <exception cref="UnitRefusedException">The unit answered negatively.</exception>
        /// <exception cref="ObjectDisposedException">The unit was disposed.</exception>
        public byte[] QueryState()
        {
            Enter();
            try
            {
                return QueryStateCore();
            }
            finally
            {
                gate.Release();
            }
        }

        /// <summary>Runs <see cref="QueryState"/> on a thread-pool thread.</summary>
        /// <returns>The six state bytes.</returns>
        public Task<byte[]> QueryStateAsync()
        {
            return RunAsync(QueryStateCore);
        }

        /// <summary>Captures the card into the bin (CP1).</summary>
        /// <exception cref="KavroException">The command failed.</exception>
        /// <exception cref="UnitRefusedException">The unit answered negatively, e.g. no card
        /// in the path.</exception>
        /// <exception cref="ObjectDisposedException">The unit was disposed.</exception>
        public void CaptureOut()
        {
            Run(CaptureOutCore);
        }

        /// <summary>Runs <see cref="CaptureOut"/> on a thread-pool thread.</summary>
        /// <returns>The running command.</returns>
        public Task CaptureOutAsync()
        {
            return RunAsync(CaptureOutCore);
        }

        /// <summary>Takes the card at the front back into the unit (CP0).</summary>
        /// <exception cref="KavroException">The command failed.</exception>
        /// <exception cref="UnitRefusedException">The unit answered negatively.</exception>
        /// <exception cref="ObjectDisposedException">The unit was disposed.</exception>
        public void CaptureBack()
        {
            Run(CaptureBackCore);
        }

        /// <summary>Runs <see cref="CaptureBack"/> on a thread-pool thread.</summary>
        /// <returns>The running command.</returns>
        public Task CaptureBackAsync()
        {
            return RunAsync(CaptureBackCore);
        }

        /// <summary>Ejects the card out of the unit (DC1).</summary>
        /// <exception cref="KavroException">The command failed.</exception>
        /// <exception cref="UnitRefusedException">The unit answered negatively.</exception>
        /// <exception cref="ObjectDisposedException">The unit was disposed.</exception>
        public void EjectOut()
        {
            Run(EjectOutCore);
        }

        /// <summary>Runs <see cref="EjectOut"/> on a thread-pool thread.</summary>
        /// <returns>The running command.</returns>
        public Task EjectOutAsync()
        {
            return RunAsync(EjectOutCore);
        }

        /// <summary>Ejects the card to the front and holds it there (DC0).</summary>
        /// <exception cref="KavroException">The command failed.</exception>
        /// <exception cref="UnitRefusedException">The unit answered negatively.</exception>
        /// <exception cref="ObjectDisposedException">The unit was disposed.</exception>
        public void EjectFront()
        {
            Run(EjectFrontCore);
        }

        /// <summary>Runs <see cref="EjectFront"/> on a thread-pool thread.</summary>
        /// <returns>The running command.</returns>
        public Task EjectFrontAsync()
        {
            return RunAsync(EjectFrontCore);
        }

        /// <summary>Enables or disables the unit (EN and the parameter byte, sent
        /// unchanged).</summary>
        /// <param name="parameter">The parameter byte, e.g. <c>(byte)'1'</c>.</param>
        /// <exception cref="KavroException">The command failed.</exception>
        /// <exception cref="UnitRefusedException">The unit answered negatively.</exception>
        /// <exception cref="ObjectDisposedException">The unit was disposed.</exception>
        public void Enable(byte parameter)
        {
            Run(() => EnableCore(parameter));
        }

        /// <summary>Runs <see cref="Enable"/> on a thread-pool thread.</summary>
        /// <param name="parameter">The parameter byte.</param>
        /// <returns>The running command.</returns>
        public Task EnableAsync(byte parameter)
        {
            return RunAsync(() => EnableCore(parameter));
        }

        /// <summary>Sets the automatic eject time (ST and the byte, sent unchanged).</summary>
        /// <param name="time">The time byte; its meaning is the unit maker's.</param>
        /// <exception cref="KavroException">The command failed.</exception>
        /// <exception cref="UnitRefusedException">The unit answered negatively.</exception>
        /// <exception cref="ObjectDisposedException">The unit was disposed.</exception>
        public void SetAutoEjectTime(byte time)
        {
            Run(() => SetAutoEjectTimeCore(time));
        }

        /// <summary>Runs <see cref="SetAutoEjectTime"/> on a thread-pool thread.</summary>
        /// <param name="time">The time byte.</param>
        /// <returns>The running command.</returns>
        public Task SetAutoEjectTimeAsync(byte time)
        {
            return RunAsync(() => SetAutoEjectTimeCore(time));
        }

        /// <summary>Sets the card termination position (SP and the byte, sent
        /// unchanged).</summary>
        /// <param name="position">The position byte; its meaning is the unit maker's.</param>
        /// <exception cref="KavroException">The command failed.</exception>
        /// <exception cref="UnitRefusedException">The unit answered negatively.</exception>
        /// <exception cref="ObjectDisposedException">The unit was disposed.</exception>
        public void SetTerminationPosition(byte position)
        {
            Run(() => SetTerminationPositionCore(position));
        }

        /// <summary>Runs <see cref="SetTerminationPosition"/> on a thread-pool thread.</summary>
        /// <param name="position">The position byte.</param>
        /// <returns>The running command.</returns>
        public Task SetTerminationPositionAsync(byte position)
        {
            return RunAsync(() => SetTerminationPositionCore(position));
        }

        /// <summary>
        /// Changes the unit's line rate (SB and the rate digit). The host port keeps its own
        /// rate: dispose this unit and open it again at the new rate.
        /// </summary>
        /// <param name="baud">One of <see cref="SupportedBaudRates"/>.</param>
        /// <exception cref="ArgumentOutOfRangeException">The rate is not supported; nothing
        /// was sent.</exception>
        /// <exception cref="KavroException">The command failed.</exception>
        /// <exception cref="UnitRefusedException">The unit answered negatively.</exception>
        /// <exception cref="ObjectDisposedException">The unit was disposed.</exception>
        public void SetBaud(int baud)
        {
            CheckRate(baud, "baud");
            Run(() => SetBaudCore(baud));
        }

        /// <summary>Runs <see cref="SetBaud"/> on a thread-pool thread.</summary>
        /// <param name="baud">One of <see cref="SupportedBaudRates"/>.</param>
        /// <returns>The running command.</returns>
        /// <exception cref="ArgumentOutOfRangeException">The rate is not supported; thrown
        /// at once, nothing was sent.</exception>
        public Task SetBaudAsync(int baud)
        {
            CheckRate(baud, "baud");
            return RunAsync(() => SetBaudCore(baud));
        }

        /// <summary>
        /// Asks for the unit's address (GA0, sent to the broadcast field "99", so it reaches
        /// the unit whatever its address). Use it with one unit on the line.
        /// </summary>
        /// <returns>The address the unit reports.</returns>
        /// <exception cref="KavroException">The command failed.</exception>
        /// <exception cref="UnitRefusedException">The unit answered negatively.</exception>
        /// <exception cref="ObjectDisposedException">The unit was disposed.</exception>
        public byte GetAddress()
        {
            Enter();
            try
            {
                return GetAddressCore();
            }
            finally
            {
                gate.Release();
            }
        }

        /// <summary>Runs <see cref="GetAddress"/> on a thread-pool thread.</summary>
        /// <returns>The address the unit reports.</returns>
        public Task<byte> GetAddressAsync()
        {
            return RunAsync(GetAddressCore);
        }

        /// <summary>
        /// Changes the unit's address (SA0 and the new address). On success
        /// <see cref="Address"/> becomes the new address.
        /// </summary>
        /// <param name="newAddress">The new address, 0 to <see cref="MaxAddress"/>.</param>
        /// <exception cref="ArgumentOutOfRangeException">The new address is above 15;
        /// nothing was sent.</exception>
        /// <exception cref="KavroException">The command failed.</exception>
        /// <exception cref="UnitRefusedException">The unit answered negatively.</exception>
        /// <exception cref="ObjectDisposedException">The unit was disposed.</exception>
        public void SetAddress(byte newAddress)
        {
            CheckAddress(newAddress, "newAddress");
            Run(() => SetAddressCore(newAddress));
        }

        /// <summary>Runs <see cref="SetAddress"/> on a thread-pool thread.</summary>
        /// <param name="newAddress">The new address, 0 to <see cref="MaxAddress"/>.</param>
        /// <returns>The running command.</returns>
        /// <exception cref="ArgumentOutOfRangeException">The new address is above 15;
        /// thrown at once, nothing was sent.</exception>
        public Task SetAddressAsync(byte newAddress)
        {
            CheckAddress(newAddress, "newAddress");
            return RunAsync(() => SetAddressCore(newAddress));
        }

        /// <summary>
        /// Initialises a unit's address through the broadcast field (DI0, the address, two
        /// parameter bytes sent unchanged). On success <see cref="Address"/> becomes
        /// <paramref name="newAddress"/>.
        /// </summary>
        /// <param name="newAddress">The address to give the unit, 0 to
        /// <see cref="MaxAddress"/>.</param>
        /// <param name="parameter1">The first parameter byte.</param>
        /// <param name="parameter2">The second parameter byte.</param>
        /// <exception cref="ArgumentOutOfRangeException">The address is above 15; nothing
        /// was sent.</exception>
        /// <exception cref="KavroException">The command failed.</exception>
        /// <exception cref="UnitRefusedException">The unit answered negatively.</exception>
        /// <exception cref="ObjectDisposedException">The unit was disposed.</exception>
        public void InitAddress(byte newAddress, byte parameter1, byte parameter2)
        {
            CheckAddress(newAddress, "newAddress");
            Run(() => InitAddressCore(newAddress, parameter1, parameter2));
        }

        /// <summary>Runs <see cref="InitAddress"/> on a thread-pool thread.</summary>
        /// <param name="newAddress">The address to give the unit, 0 to
        /// <see cref="MaxAddress"/>.</param>
        /// <param name="parameter1">The first parameter byte.</param>
        /// <param name="parameter2">The second parameter byte.</param>
        /// <returns>The running command.</returns>
        /// <exception cref="ArgumentOutOfRangeException">The address is above 15; thrown at
        /// once, nothing was sent.</exception>
        public Task InitAddressAsync(byte newAddress, byte parameter1, byte parameter2)
        {
            CheckAddress(newAddress, "newAddress");
            return RunAsync(() => InitAddressCore(newAddress, parameter1, parameter2));
        }

        // The commands themselves; each runs with the gate held.

        private byte[] ResetCore()
        {
            var info = new byte[Native.ResetInfoSize];
            Finish(nameof(Native.Kavro_Reset), Native.Kavro_Reset(Begin(), Address, info, trace));
            return info;
        }

        private byte[] QueryStateCore()
        {
            var state = new byte[Native.StateSize];
            Finish(nameof(Native.Kavro_QueryState),
                Native.Kavro_QueryState(Begin(), Address, state, trace));
            return state;
        }

        private void CaptureOutCore()
        {
            Finish(nameof(Native.Kavro_CaptureCardOut),
                Native.Kavro_CaptureCardOut(Begin(), Address, trace));
        }

        private void CaptureBackCore()
        {
            Finish(nameof(Native.Kavro_CaptureCardBack),
                Native.Kavro_CaptureCardBack(Begin(), Address, trace));
        }

        private void EjectOutCore()
        {
            Finish(nameof(Native.Kavro_EjectCardOut),
                Native.Kavro_EjectCardOut(Begin(), Address, trace));
        }

        private void EjectFrontCore()
        {
            Finish(nameof(Native.Kavro_EjectCardFront),
                Native.Kavro_EjectCardFront(Begin(), Address, trace));
        }

        private void EnableCore(byte parameter)
        {
            Finish(nameof(Native.Kavro_EnableWork),
                Native.Kavro_EnableWork(Begin(), Address, parameter, trace));
        }

        private void SetAutoEjectTimeCore(byte time)
        {
            Finish(nameof(Native.Kavro_SetAutoEjectTime),
                Native.Kavro_SetAutoEjectTime(Begin(), Address, time, trace));
        }

        private void SetTerminationPositionCore(byte position)
        {
            Finish(nameof(Native.Kavro_SetCardTerminationPos),
                Native.Kavro_SetCardTerminationPos(Begin(), Address, position, trace));
        }

        private void SetBaudCore(int baud)
        {
            Finish(nameof(Native.Kavro_SetBaud),
                Native.Kavro_SetBaud(Begin(), Address, (uint)baud, trace));
        }

        private byte GetAddressCore()
        {
            byte reported;
            Finish(nameof(Native.Kavro_GetMacAddr),
                Native.Kavro_GetMacAddr(Begin(), out reported, trace));
            return reported;
        }

        private void SetAddressCore(byte newAddress)
        {
            Finish(nameof(Native.Kavro_SetMacAddr),
                Native.Kavro_SetMacAddr(Begin(), Address, newAddress, trace));
            Volatile.Write(ref address, newAddress);
        }

        private void InitAddressCore(byte newAddress, byte parameter1, byte parameter2)
        {
            Finish(nameof(Native.Kavro_MacInit),
                Native.Kavro_MacInit(Begin(), newAddress, parameter1, parameter2, trace));
            Volatile.Write(ref address, newAddress);
        }

        // Plumbing.

        private void Enter()
        {
            if (port.IsClosed) throw new ObjectDisposedException(GetType().Name);
            gate.Wait();
        }

        private void Run(Action core)
        {
            Enter();
            try
            {
                core();
            }
            finally
            {
                gate.Release();
            }
        }

        private async Task<T> RunAsync<T>(Func<T> core)
        {
            await gate.WaitAsync().ConfigureAwait(false);
            try
            {
                return await Task.Run(core).ConfigureAwait(false);
            }
            finally
            {
                gate.Release();
            }
        }

        private Task RunAsync(Action core)
        {
            return RunAsync(() =>
            {
                core();
                return true;
            });
        }

        // The port for the next call, with the trace buffer emptied so that a command that
        // sends nothing leaves no stale lines.
        private KavroPort Begin()
        {
            if (port.IsClosed) throw new ObjectDisposedException(GetType().Name);
            trace[0] = 0;
            return port;
        }

        private void Finish(string command, int result)
        {
            ReadOnlyCollection<string> lines = DecodeTrace(trace);
            lastTrace = lines;
            if (result != (int)KavroResult.Ok) throw KavroException.ForResult(command, result, lines);
        }

        // The NUL-terminated trace text as lines without their "\r\n".
        private static ReadOnlyCollection<string> DecodeTrace(byte[] text)
        {
            int end = Array.IndexOf(text, (byte)0);
            if (end < 0) end = text.Length;
            if (end == 0) return NoTrace;
            var lines = new List<string>(4);
            int start = 0;
            while (start < end)
            {
                int stop = start;
                while (stop < end && text[stop] != (byte)'\r' && text[stop] != (byte)'\n') stop++;
                if (stop > start) lines.Add(Encoding.ASCII.GetString(text, start, stop - start));
                start = stop + 1;
            }
            return new ReadOnlyCollection<string>(lines);
        }

        private static void CheckRate(int baud, string name)
        {
            if (!Rates.Contains(baud))
                throw new ArgumentOutOfRangeException(name, baud,
                    "the line rate must be one of " + string.Join(", ", Rates));
        }

        private static void CheckAddress(byte value, string name)
        {
            if (value > MaxAddress)
                throw new ArgumentOutOfRangeException(name, value, "a unit address is 0 to " + MaxAddress);
        }
    }
}
