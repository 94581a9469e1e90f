// Tests of Kavro.Net against kavro-sim processes on real pseudo-terminals, with the
// library's own tables (kavro_catalogue_json) as the reference for names and sizes.
//
//   mono Kavro.Net.Tests.exe SIM CATALOGUE_JSON EXPORTS_TXT [PREFIX]
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using System.Threading;
using System.Threading.Tasks;
using System.Xml;

namespace Kavro.Tests
{
    internal static class WrapperTests
    {
        private static Catalogue catalogue;
        private static string exportsFile;

        private static int Main(string[] args)
        {
            if (args.Length < 3)
            {
                Console.Error.WriteLine("usage: Kavro.Net.Tests.exe SIM CATALOGUE_JSON EXPORTS_TXT [PREFIX]");
                return 64;
            }
            SimUnit.Program = args[0];
            catalogue = Catalogue.Load(args[1]);
            exportsFile = args[2];

            var runner = new Runner();
            runner.Add("catalogue: result codes and names", ResultsMatchLibrary);
            runner.Add("catalogue: the 17 declarations", DeclarationsMatchExports);
            runner.Add("catalogue: one method and one async variant per command", MethodsMatchCatalogue);
            runner.Add("catalogue: sizes, rates and the highest address", SizesMatchLibrary);
            runner.Add("catalogue: each command's documentation names its frame", DocumentationMatchesCatalogue);
            foreach (CommandCase c in Commands())
            {
                CommandCase captured = c;
                runner.Add("command " + c.Name, () => RunCommandCase(captured, false));
                runner.Add("command " + c.Name + " async", () => RunCommandCase(captured, true));
            }
            runner.Add("arguments: rejected before anything is sent", ArgumentsRejected);
            runner.Add("open: the system's reason", OpenFailures);
            runner.Add("handle: dispose twice, finaliser after dispose", DisposeTwice);
            runner.Add("handle: a forgotten unit is closed by the finaliser", FinaliserCloses);
            runner.Add("handle: dispose while a command runs", DisposeDuringCommand);
            runner.Add("async: returns before the unit answers", AsyncDoesNotBlock);
            runner.Add("threads: commands on one unit never interleave", ThreadsDoNotInterleave);
            return runner.Run(args.Length > 3 ? args[3] : null);
        }

        // ---- the library's tables

        private static void ResultsMatchLibrary()
        {
            var members = Enum.GetValues(typeof(KavroResult)).Cast<KavroResult>().ToList();
            Check.Equal(catalogue.Results.Length, members.Count, "KavroResult members");
            foreach (CatalogueResult r in catalogue.Results)
            {
                Check.True(Enum.IsDefined(typeof(KavroResult), r.Code), "KavroResult has " + r.Name);
                Check.Equal(r.Name, KavroResults.Name(r.Code), "name of " + r.Code);
                Check.False(KavroResults.IsUnitCode(r.Code), r.Name + " is not a unit code");
            }
            Check.Equal("UNIT_CODE", KavroResults.Name(0x45), "a unit code byte");
            Check.Equal("UNIT_CODE", KavroResults.Name(255), "the highest unit code byte");
            Check.Equal("UNKNOWN", KavroResults.Name(256), "above a byte");
            Check.Equal("UNKNOWN", KavroResults.Name(-5), "an unknown negative code");
        }

        private static void DeclarationsMatchExports()
        {
            var expected = File.ReadAllLines(exportsFile)
                .Select(l => l.Trim()).Where(l => l.Length > 0 && !l.StartsWith("#"))
                .Select(l => l.Split('@')).ToDictionary(p => p[0], p => int.Parse(p[1]));
            Check.Equal(17, expected.Count, "exports in the export list");
            MethodInfo[] declared = typeof(Native).GetMethods(BindingFlags.Static | BindingFlags.NonPublic |
                                                              BindingFlags.Public | BindingFlags.DeclaredOnly)
                .Where(m => (m.Attributes & MethodAttributes.PinvokeImpl) != 0).ToArray();
            Check.Equal(expected.Count, declared.Length, "P/Invoke declarations");
            foreach (MethodInfo m in declared)
            {
                Check.True(expected.ContainsKey(m.Name), m.Name + " is an export");
                var import = (DllImportAttribute)m.GetCustomAttributes(typeof(DllImportAttribute), false).Single();
                Check.Equal("Kavro_DLL", import.Value, m.Name + " library");
                Check.Equal(CallingConvention.Winapi, import.CallingConvention, m.Name + " calling convention");
                // 32-bit stdcall: every argument takes one 4-byte slot.
                Check.Equal(expected[m.Name], 4 * m.GetParameters().Length, m.Name + " argument bytes");
                foreach (ParameterInfo p in m.GetParameters())
                {
                    Type t = p.ParameterType.IsByRef ? p.ParameterType.GetElementType() : p.ParameterType;
                    Check.True(t == typeof(IntPtr) || t == typeof(KavroPort) || t == typeof(byte) ||
                               t == typeof(uint) || t == typeof(string) || t == typeof(byte[]),
                        m.Name + " argument " + p.Name + " is a one-slot type");
                }
            }
            foreach (CatalogueCommand c in catalogue.Commands)
                Check.True(declared.Any(m => m.Name == c.Export), "declaration of " + c.Export);
        }

        private static void MethodsMatchCatalogue()
        {
            var tested = new HashSet<string>(Commands().Select(c => c.Name));
            var names = new HashSet<string>(catalogue.Commands.Select(c => c.Name));
            Check.True(tested.SetEquals(names), "the test table covers exactly the catalogue's commands");
            var tableMethods = new HashSet<string>(Commands().Select(c => c.Method));
            string[] excluded = { "Dispose" };
            MethodInfo[] methods = typeof(CardUnit).GetMethods(BindingFlags.Instance | BindingFlags.Public |
                                                              BindingFlags.DeclaredOnly)
                .Where(m => !m.IsSpecialName && !excluded.Contains(m.Name)).ToArray();
            var sync = methods.Where(m => !m.Name.EndsWith("Async", StringComparison.Ordinal)).ToArray();
            Check.Equal(catalogue.Commands.Length, sync.Length, "command methods on CardUnit");
            Check.True(tableMethods.SetEquals(sync.Select(m => m.Name)),
                "the test table names every command method: " + string.Join(", ", sync.Select(m => m.Name)));
            foreach (MethodInfo m in sync)
            {
                MethodInfo async = methods.SingleOrDefault(a => a.Name == m.Name + "Async");
                Check.True(async != null, m.Name + "Async exists");
                Check.True(typeof(Task).IsAssignableFrom(async.ReturnType), m.Name + "Async returns a Task");
                Check.Equal(string.Join(",", m.GetParameters().Select(p => p.ParameterType.Name)),
                    string.Join(",", async.GetParameters().Select(p => p.ParameterType.Name)),
                    m.Name + "Async parameters");
            }
        }

        // IntelliSense shows the command a method sends ("(CP1)", "(EN and ..."): the catalogue's
        // summary opens its parenthesis with the same letters.
        private static void DocumentationMatchesCatalogue()
        {
            string xml = Path.ChangeExtension(typeof(CardUnit).Assembly.Location, ".xml");
            var doc = new XmlDocument();
            doc.Load(xml);
            foreach (CommandCase c in Commands())
            {
                CatalogueCommand record = catalogue.Command(c.Name);
                Match frame = Regex.Match(record.Summary, @"\((\w+)");
                Check.True(frame.Success, c.Name + ": the catalogue's summary names the frame");
                XmlNode member = doc.SelectSingleNode(string.Format(
                    "/doc/members/member[starts-with(@name, 'M:Kavro.CardUnit.{0}')" +
                    " and (@name = 'M:Kavro.CardUnit.{0}' or starts-with(@name, 'M:Kavro.CardUnit.{0}('))]",
                    c.Method));
                Check.True(member != null, c.Method + " is documented in " + xml);
                string summary = Regex.Replace(member.SelectSingleNode("summary").InnerText, @"\s+", " ");
                Check.True(summary.Contains("(" + frame.Groups[1].Value),
                    c.Method + " summary \"" + summary.Trim() + "\" names " + frame.Groups[1].Value);
            }
        }

        private static void SizesMatchLibrary()
        {
            Check.Equal(catalogue.TraceSizeMax, Native.TraceSize, "trace buffer");
            foreach (CatalogueCommand c in catalogue.Commands)
                Check.True(c.TraceSize <= Native.TraceSize, c.Name + " trace fits");
            Check.Equal(catalogue.Command("state").DataSize, Native.StateSize, "state area");
            Check.Equal(catalogue.Command("reset").DataSize, Native.ResetInfoSize, "reset area");
            Check.Equal(string.Join(",", catalogue.Rates.Select(r => r.Baud)),
                string.Join(",", CardUnit.SupportedBaudRates), "line rates");
            Check.True(Regex.IsMatch(CardUnit.LibraryVersion, @"^Kavro_DLL_V\d\.\d\d$"),
                "version text " + CardUnit.LibraryVersion);

            // The library itself rejects the address above MaxAddress and no lower one.
            using (var sim = new SimUnit("-a", CardUnit.MaxAddress.ToString()))
            using (CardUnit unit = CardUnit.Open(sim.Path, CardUnit.DefaultBaud, CardUnit.MaxAddress))
            {
                var state = new byte[Native.StateSize];
                var trace = new byte[Native.TraceSize];
                Check.Equal((int)KavroResult.ErrParam,
                    Native.Kavro_QueryState(unit.Port, CardUnit.MaxAddress + 1, state, trace), "address 16");
                Check.Equal((int)KavroResult.Ok,
                    Native.Kavro_QueryState(unit.Port, CardUnit.MaxAddress, state, trace), "address 15");
            }
        }

        // ---- every command: its data, its effect, its failures

        private sealed class CommandCase
        {
            public string Name;
            public string Method; // the CardUnit method, and Method + "Async"
            public string[] Sim = new string[0];
            public Func<CardUnit, byte[]> Sync;
            public Func<CardUnit, Task> Async;
            public string Data; // hex of what the method returns, or null for nothing
            public string State; // the state bytes afterwards, as text, or null
            public Action<CardUnit> After = u => { };
        }

        // The unit is at address 3, enabled, with the card at the front unless Sim says else.
        private static IEnumerable<CommandCase> Commands()
        {
            // The unit's own rate: after a change to another it would no longer hear this host.
            string rate9600 = ((char)catalogue.RateDigit(9600)).ToString();
            return new[]
            {
                new CommandCase { Name = "capture out", Method = "CaptureOut",
                    Sync = u => { u.CaptureOut(); return null; }, Async = u => u.CaptureOutAsync(),
                    State = "310031" },
                new CommandCase { Name = "capture back", Method = "CaptureBack",
                    Sync = u => { u.CaptureBack(); return null; }, Async = u => u.CaptureBackAsync(),
                    State = "210030" },
                new CommandCase { Name = "eject out", Method = "EjectOut",
                    Sync = u => { u.EjectOut(); return null; }, Async = u => u.EjectOutAsync(),
                    State = "010030" },
                new CommandCase { Name = "eject front", Method = "EjectFront", Sim = new[] { "-c", "inside" },
                    Sync = u => { u.EjectFront(); return null; }, Async = u => u.EjectFrontAsync(),
                    State = "110030" },
                new CommandCase { Name = "enable", Method = "Enable",
                    Sync = u => { u.Enable((byte)'0'); return null; }, Async = u => u.EnableAsync((byte)'0'),
                    State = "100030" },
                new CommandCase { Name = "auto-eject-time", Method = "SetAutoEjectTime",
                    Sync = u => { u.SetAutoEjectTime((byte)'7'); return null; },
                    Async = u => u.SetAutoEjectTimeAsync((byte)'7'), State = "117030" },
                new CommandCase { Name = "termination-pos", Method = "SetTerminationPosition",
                    Sync = u => { u.SetTerminationPosition((byte)'2'); return null; },
                    Async = u => u.SetTerminationPositionAsync((byte)'2'), State = "110230" },
                new CommandCase { Name = "baud", Method = "SetBaud",
                    Sync = u => { u.SetBaud(9600); return null; }, Async = u => u.SetBaudAsync(9600),
                    State = "1100" + rate9600 + "0" },
                new CommandCase { Name = "state", Method = "QueryState",
                    Sync = u => u.QueryState(), Async = u => u.QueryStateAsync(),
                    Data = Check.Ascii("110030") },
                new CommandCase { Name = "reset", Method = "Reset",
                    Sync = u => u.Reset(), Async = u => u.ResetAsync(),
                    Data = Check.Ascii("KAVRO-SIM  V1.00"), State = "110030" },
                new CommandCase { Name = "get-address", Method = "GetAddress",
                    Sync = u => new[] { u.GetAddress() }, Async = u => u.GetAddressAsync(),
                    Data = "03" },
                new CommandCase { Name = "set-address", Method = "SetAddress",
                    Sync = u => { u.SetAddress(7); return null; }, Async = u => u.SetAddressAsync(7),
                    State = "110030", After = u =>
                    {
                        Check.Equal((byte)7, u.Address, "Address after the change");
                        Check.Equal((byte)7, u.GetAddress(), "the unit's address");
                    } },
                new CommandCase { Name = "init", Method = "InitAddress",
                    Sync = u => { u.InitAddress(9, (byte)'a', (byte)'b'); return null; },
                    Async = u => u.InitAddressAsync(9, (byte)'a', (byte)'b'), State = "110030", After = u =>
                    {
                        Check.Equal((byte)9, u.Address, "Address after the initialisation");
                        Check.Equal((byte)9, u.GetAddress(), "the unit's address");
                    } },
            };
        }

        // Waits for the task and hands back its data like the blocking method would.
        private static byte[] Await(Task task)
        {
            task.GetAwaiter().GetResult();
            var bytes = task as Task<byte[]>;
            if (bytes != null) return bytes.Result;
            var one = task as Task<byte>;
            return one != null ? new[] { one.Result } : null;
        }

        private static void RunCommandCase(CommandCase c, bool async)
        {
            CatalogueCommand record = catalogue.Command(c.Name);
            Func<CardUnit, byte[]> call = async ? (Func<CardUnit, byte[]>)(u => Await(c.Async(u))) : c.Sync;
            // A normal exchange first, then three failing ones that leave the model as it is.
            var simArgs = new List<string> { "-a", "3", "-e", "-f", "none", "-f", "nak", "-f", "bad-bcc",
                "-f", "negative=E" };
            simArgs.AddRange(c.Sim);
            using (var sim = new SimUnit(simArgs.ToArray()))
            using (CardUnit unit = CardUnit.Open(sim.Path, CardUnit.DefaultBaud, 3))
            {
                byte[] data = call(unit);
                Check.Equal(c.Data, data == null ? null : Check.Hex(data), "data");
                if (data != null) Check.Equal(record.DataSize, data.Length, "data size");
                Check.Equal(4, unit.LastTrace.Count, "trace lines");
                byte[] frame = Check.TraceBytes(unit.LastTrace[0]);
                Check.True(unit.LastTrace[0].StartsWith("TX: ") && unit.LastTrace[1].StartsWith("RX: ") &&
                           unit.LastTrace[2].StartsWith("TX: ") && unit.LastTrace[3].StartsWith("RX: "),
                    "trace directions");
                Check.Equal(record.Broadcast ? "39 39" : "30 33", Check.Hex(frame.Skip(1).Take(2)), "address field");
                Check.Equal(Check.Ascii(record.Letters), Check.Hex(frame.Skip(5).Take(2)), "command letters");
                Check.True(unit.LastTrace.Sum(l => l.Length + 2) < record.TraceSize, "trace within its size");
                string unitField = Check.Ascii(unit.Address.ToString("00")); // the unit answers from there

                KavroException e = Check.Throws<KavroException>(() => call(unit), "refused frame");
                Check.Equal(KavroResult.ErrProtocol, e.Result, "refused frame result");
                Check.Equal("KV_ERR_PROTOCOL", e.Name, "refused frame name");
                Check.Equal(record.Export, e.Command, "the failing export");
                Check.Equal(2, e.Trace.Count, "refused frame trace lines");
                Check.Equal("RX: 15 " + unitField + " ", e.Trace[1], "the refusal is traced");
                Check.True(unit.LastTrace.SequenceEqual(e.Trace), "LastTrace is the exception's trace");

                e = Check.Throws<KavroException>(() => call(unit), "bad block check");
                Check.Equal(KavroResult.ErrBcc, e.Result, "bad block check result");
                Check.Equal("KV_ERR_BCC", e.Name, "bad block check name");
                Check.Equal(4, e.Trace.Count, "bad block check trace lines");

                UnitRefusedException refused = Check.Throws<UnitRefusedException>(() => call(unit), "negative");
                Check.Equal((byte)'E', refused.UnitCode, "unit code");
                Check.Equal((KavroResult)'E', refused.Result, "result of a negative reply");
                Check.Equal("UNIT_CODE", refused.Name, "name of a negative reply");
                Check.Equal(record.Export, refused.Command, "the refused export");

                c.After(unit);
                if (c.State != null) Check.Bytes(Check.Ascii(c.State), unit.QueryState(), "state afterwards");
            }
        }

        // ---- arguments that .NET checks

        private static void ArgumentsRejected()
        {
            using (var sim = new SimUnit("-e"))
            {
                var cases = new List<KeyValuePair<string, Action<CardUnit>>>();
                Action<string, Action<CardUnit>> add =
                    (param, a) => cases.Add(new KeyValuePair<string, Action<CardUnit>>(param, a));
                add("baud", u => CardUnit.Open(sim.Path, 9601));
                add("baud", u => CardUnit.Open(sim.Path, 0));
                add("address", u => CardUnit.Open(sim.Path, 9600, 16));
                add("baud", u => u.SetBaud(9601));
                add("baud", u => u.SetBaud(-9600));
                add("baud", u => u.SetBaudAsync(115200));
                add("newAddress", u => u.SetAddress(16));
                add("newAddress", u => u.SetAddressAsync(255));
                add("newAddress", u => u.InitAddress(16, 0, 0));
                add("newAddress", u => u.InitAddressAsync(200, 0, 0));
                using (CardUnit unit = CardUnit.Open(sim.Path))
                {
                    foreach (KeyValuePair<string, Action<CardUnit>> c in cases)
                    {
                        ArgumentOutOfRangeException e = Check.Throws<ArgumentOutOfRangeException>(
                            () => c.Value(unit), "argument " + c.Key);
                        Check.Equal(c.Key, e.ParamName, "parameter name");
                    }
                    Check.Equal(0, unit.LastTrace.Count, "no trace");
                    Check.Throws<ArgumentNullException>(() => CardUnit.Open(null), "no port name");
                    // The unit's own path before the NUL: opening it would find the port busy.
                    Check.Equal("port", Check.Throws<ArgumentException>(
                        () => CardUnit.Open(sim.Path + "\0/dev/null"), "a NUL in the port name").ParamName,
                        "parameter name");
                }
                Check.Equal("", Check.Hex(sim.Stop()), "bytes on the line");
            }
        }

        // ---- opening

        private static void OpenFailures()
        {
            // A unit at 19200: it hears only a host at its own rate.
            using (var sim = new SimUnit("--unit", "0:rate=19200"))
            {
                // Linux errno values; the text is the C library's.
                var cases = new[]
                {
                    new { Port = "/nonexistent/tty", Error = 2, Text = "No such file or directory" },
                    new { Port = "/dev/null", Error = 25, Text = "Inappropriate ioctl for device" },
                    new { Port = sim.Path, Error = 11, Text = "Resource temporarily unavailable" },
                };
                using (CardUnit.Open(sim.Path)) // holds the port: the third case finds it busy
                {
                    foreach (var c in cases)
                    {
                        PortException e = Check.Throws<PortException>(() => CardUnit.Open(c.Port), c.Port);
                        Check.Equal(c.Port, e.PortName, "port name");
                        Check.Equal(c.Error, e.SystemError, c.Port + " system error");
                        Check.True(e.Message.Contains(c.Text), c.Port + ": " + e.Message);
                    }
                }
                using (CardUnit unit = CardUnit.Open(sim.Path, 19200))
                    Check.Equal(6, unit.QueryState().Length, "a unit opened at 19200");
            }
        }

        // ---- the handle

        // The port is free when another open succeeds (the library holds it exclusively).
        private static bool PortFree(string path)
        {
            try
            {
                CardUnit.Open(path).Dispose();
                return true;
            }
            catch (PortException e)
            {
                if (e.SystemError != 11) throw;
                return false;
            }
        }

        private static void CollectGarbage()
        {
            for (int i = 0; i < 3; i++)
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
            }
        }

        private static void DisposeTwice()
        {
            using (var sim = new SimUnit("-e"))
            {
                CardUnit first = CardUnit.Open(sim.Path);
                first.QueryState();
                first.Dispose();
                first.Dispose();
                first.Port.Dispose();
                Check.True(first.IsDisposed, "disposed");
                Check.Throws<ObjectDisposedException>(() => first.QueryState(), "a command after Dispose");
                Check.Throws<ObjectDisposedException>(() => first.QueryStateAsync().GetAwaiter().GetResult(),
                    "an async command after Dispose");

                // A second close of the first handle, now or from its finaliser, would close the
                // port that the next open gets (same descriptor number, same memory).
                using (CardUnit second = CardUnit.Open(sim.Path))
                {
                    first = null;
                    CollectGarbage();
                    Check.Equal(6, second.QueryState().Length, "the next unit still works");
                    Check.False(PortFree(sim.Path), "the next unit still holds the port");
                }
                Check.True(PortFree(sim.Path), "the port is free at the end");
            }
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        private static void OpenAndForget(string path)
        {
            // On a thread of its own, so that no stack slot of the test keeps the unit alive.
            var t = new Thread(() => CardUnit.Open(path).QueryState());
            t.Start();
            t.Join();
        }

        private static void FinaliserCloses()
        {
            using (var sim = new SimUnit("-e"))
            {
                OpenAndForget(sim.Path);
                Check.False(PortFree(sim.Path), "the forgotten unit holds the port");
                CollectGarbage();
                Check.True(PortFree(sim.Path), "the finaliser closed the port");
            }
        }

        private static void DisposeDuringCommand()
        {
            using (var sim = new SimUnit("-e", "-f", "reply-delay=400"))
            {
                CardUnit unit = CardUnit.Open(sim.Path);
                Task<byte[]> running = unit.QueryStateAsync();
                sim.WaitForReceived(10); // the command frame is out: the call is in the library
                unit.Dispose();
                Check.Bytes(Check.Ascii("110030"), running.GetAwaiter().GetResult(), "the running command");
                Check.True(unit.IsDisposed, "disposed");
                Check.Throws<ObjectDisposedException>(() => unit.GetAddress(), "the next command");
                Check.True(PortFree(sim.Path), "closed once the command had finished");
            }
        }

        // ---- async and threads

        private static void AsyncDoesNotBlock()
        {
            using (var sim = new SimUnit("-e", "-f", "reply-delay=300", "-f", "reply-delay=300 negative=D"))
            using (CardUnit unit = CardUnit.Open(sim.Path))
            {
                Task<byte[]> state = unit.QueryStateAsync();
                Task refused = unit.CaptureOutAsync();
                Check.False(state.IsCompleted, "the call returned before the unit answered");
                Check.Bytes(Check.Ascii("110030"), state.GetAwaiter().GetResult(), "state");
                UnitRefusedException e = Check.Throws<UnitRefusedException>(
                    () => refused.GetAwaiter().GetResult(), "the queued command's refusal");
                Check.Equal((byte)'D', e.UnitCode, "unit code");
                Check.Equal("Kavro_CaptureCardOut", e.Command, "the refused export");
            }
        }

        private static void ThreadsDoNotInterleave()
        {
            const int rounds = 40;
            using (var sim = new SimUnit("-e"))
            using (CardUnit unit = CardUnit.Open(sim.Path))
            {
                // What one command of each kind puts on the line: its frame and its enquiry.
                Func<Action, byte[]> sent = run =>
                {
                    run();
                    return Check.TraceBytes(unit.LastTrace[0]).Concat(Check.TraceBytes(unit.LastTrace[2])).ToArray();
                };
                var blocks = new[]
                {
                    sent(() => unit.QueryState()),
                    sent(() => unit.GetAddress()),
                    sent(() => unit.SetAutoEjectTime((byte)'5')),
                };
                var start = new Barrier(3);
                var failures = new List<Exception>();
                Action<Action> loop = command =>
                {
                    try
                    {
                        start.SignalAndWait();
                        for (int i = 0; i < rounds; i++) command();
                    }
                    catch (Exception e)
                    {
                        lock (failures) failures.Add(e);
                    }
                };
                var threads = new[]
                {
                    new Thread(() => loop(() => unit.QueryState())),
                    new Thread(() => loop(() => unit.GetAddress())),
                    new Thread(() => loop(() => unit.SetAutoEjectTimeAsync((byte)'5').Wait())),
                };
                foreach (Thread t in threads) t.Start();
                foreach (Thread t in threads) t.Join();
                Check.Equal(0, failures.Count, "failed commands" + (failures.Count > 0 ? ": " + failures[0] : ""));

                // The line must be whole commands one after another: each frame followed by its
                // own enquiry before the next frame starts.
                byte[] line = sim.Stop();
                var counts = new int[blocks.Length];
                int at = 0;
                while (at < line.Length)
                {
                    int kind = Array.FindIndex(blocks, b => at + b.Length <= line.Length &&
                                                            line.Skip(at).Take(b.Length).SequenceEqual(b));
                    Check.True(kind >= 0, "a whole command at byte " + at + ": " +
                                          Check.Hex(line.Skip(at).Take(24)));
                    counts[kind]++;
                    at += blocks[kind].Length;
                }
                Check.Equal(string.Join(",", Enumerable.Repeat(rounds + 1, blocks.Length)),
                    string.Join(",", counts), "commands of each kind on the line");
            }
        }
    }
}
