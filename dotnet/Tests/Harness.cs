// The test runner, its checks, the simulated unit as a child process and the library's
// catalogue as JSON.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Runtime.Serialization;
using System.Runtime.Serialization.Json;
using System.Text;
using System.Threading;

namespace Kavro.Tests
{
    internal sealed class CheckFailed : Exception
    {
        public CheckFailed(string message) : base(message) { }
    }

    internal static class Check
    {
        public static void True(bool condition, string what)
        {
            if (!condition) throw new CheckFailed(what);
        }

        public static void False(bool condition, string what)
        {
            if (condition) throw new CheckFailed(what);
        }

        public static void Equal<T>(T expected, T actual, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
                throw new CheckFailed(string.Format("{0}: expected {1}, got {2}", what, expected, actual));
        }

        public static void Bytes(string expectedHex, byte[] actual, string what)
        {
            Equal(expectedHex, Hex(actual), what);
        }

        // Runs the action and returns the exception of exactly type T that it threw.
        public static T Throws<T>(Action action, string what) where T : Exception
        {
            try
            {
                action();
            }
            catch (T e)
            {
                if (e.GetType() != typeof(T))
                    throw new CheckFailed(string.Format("{0}: expected {1}, got {2}: {3}", what,
                        typeof(T).Name, e.GetType().Name, e.Message));
                return e;
            }
            catch (Exception e)
            {
                throw new CheckFailed(string.Format("{0}: expected {1}, got {2}: {3}", what,
                    typeof(T).Name, e.GetType().Name, e.Message));
            }
            throw new CheckFailed(string.Format("{0}: expected {1}, nothing thrown", what, typeof(T).Name));
        }

        public static string Hex(IEnumerable<byte> bytes)
        {
            return string.Join(" ", bytes.Select(b => b.ToString("X2")));
        }

        public static string Ascii(string text)
        {
            return Hex(Encoding.ASCII.GetBytes(text));
        }

        // "TX: 02 30 30 " -> its bytes.
        public static byte[] TraceBytes(string line)
        {
            return line.Substring(4).Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries)
                .Select(h => Convert.ToByte(h, 16)).ToArray();
        }
    }

    internal sealed class Runner
    {
        private readonly List<KeyValuePair<string, Action>> cases = new List<KeyValuePair<string, Action>>();

        public void Add(string name, Action body)
        {
            cases.Add(new KeyValuePair<string, Action>(name, body));
        }

        public int Run(string filter)
        {
            int passed = 0, failed = 0;
            foreach (KeyValuePair<string, Action> c in cases)
            {
                if (filter != null && !c.Key.StartsWith(filter, StringComparison.Ordinal)) continue;
                var watch = Stopwatch.StartNew();
                try
                {
                    c.Value();
                    passed++;
                    Console.WriteLine("ok   {0} ({1} ms)", c.Key, watch.ElapsedMilliseconds);
                }
                catch (Exception e)
                {
                    failed++;
                    Console.WriteLine("FAIL {0}: {1}", c.Key, e is CheckFailed ? e.Message : e.ToString());
                }
            }
            Console.WriteLine("{0} passed, {1} failed", passed, failed);
            return failed == 0 && passed > 0 ? 0 : 1;
        }
    }

    // kavro-sim as a child process on a new pseudo-terminal, with every byte it receives
    // collected from its monitor output (-v).
    internal sealed class SimUnit : IDisposable
    {
        public static string Program;

        private readonly Process process;
        private readonly Thread reader;
        private readonly List<byte> received = new List<byte>();
        private readonly object sync = new object();

        public SimUnit(params string[] args)
        {
            var start = new ProcessStartInfo(Program, "-q -v " + string.Join(" ", args.Select(Quote)))
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            process = Process.Start(start);
            Path = process.StandardOutput.ReadLine();
            if (string.IsNullOrEmpty(Path)) throw new CheckFailed("kavro-sim printed no path");
            reader = new Thread(ReadMonitor) { IsBackground = true };
            reader.Start();
        }

        public string Path { get; private set; }

        private static string Quote(string arg)
        {
            return arg.IndexOf(' ') < 0 ? arg : "\"" + arg + "\"";
        }

        private void ReadMonitor()
        {
            string line;
            while ((line = process.StandardError.ReadLine()) != null)
            {
                int at = line.IndexOf("rx:", StringComparison.Ordinal); // after the time stamp
                if (at < 0) continue;
                byte[] bytes = line.Substring(at + 3).Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries)
                    .Select(h => Convert.ToByte(h, 16)).ToArray();
                lock (sync)
                {
                    received.AddRange(bytes);
                    Monitor.PulseAll(sync);
                }
            }
        }

        // Waits until at least count bytes have arrived at the unit.
        public void WaitForReceived(int count)
        {
            lock (sync)
            {
                while (received.Count < count)
                    if (!Monitor.Wait(sync, 10000)) throw new CheckFailed("the unit received nothing");
            }
        }

        // Ends the unit and returns every byte it received.
        public byte[] Stop()
        {
            if (!process.HasExited) process.Kill();
            process.WaitForExit();
            reader.Join();
            lock (sync) return received.ToArray();
        }

        public void Dispose()
        {
            Stop();
            process.Dispose();
        }
    }

    [DataContract]
    internal sealed class CatalogueCommand
    {
        [DataMember(Name = "name")] public string Name;
        [DataMember(Name = "export")] public string Export;
        [DataMember(Name = "letters")] public string Letters;
        [DataMember(Name = "param")] public string Param;
        [DataMember(Name = "summary")] public string Summary;
        [DataMember(Name = "takesAddress")] public bool TakesAddress;
        [DataMember(Name = "broadcast")] public bool Broadcast;
        [DataMember(Name = "traceSize")] public int TraceSize;
        [DataMember(Name = "dataSize")] public int DataSize;
    }

    [DataContract]
    internal sealed class CatalogueResult
    {
        [DataMember(Name = "code")] public int Code;
        [DataMember(Name = "name")] public string Name;
    }

    [DataContract]
    internal sealed class CatalogueRate
    {
        [DataMember(Name = "baud")] public int Baud;
        [DataMember(Name = "digit")] public string Digit;
    }

    // What the build's kavro_catalogue_json prints: the library's own tables.
    [DataContract]
    internal sealed class Catalogue
    {
        [DataMember(Name = "commands")] public CatalogueCommand[] Commands;
        [DataMember(Name = "results")] public CatalogueResult[] Results;
        [DataMember(Name = "rates")] public CatalogueRate[] Rates;
        [DataMember(Name = "traceSizeMax")] public int TraceSizeMax;

        public static Catalogue Load(string program)
        {
            var start = new ProcessStartInfo(program)
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
            };
            using (Process p = Process.Start(start))
            {
                string json = p.StandardOutput.ReadToEnd();
                p.WaitForExit();
                if (p.ExitCode != 0) throw new CheckFailed(program + " failed");
                var serializer = new DataContractJsonSerializer(typeof(Catalogue));
                using (var stream = new MemoryStream(Encoding.UTF8.GetBytes(json)))
                    return (Catalogue)serializer.ReadObject(stream);
            }
        }

        public CatalogueCommand Command(string name)
        {
            CatalogueCommand c = Commands.FirstOrDefault(x => x.Name == name);
            if (c == null) throw new CheckFailed("no command \"" + name + "\" in the catalogue");
            return c;
        }

        public byte RateDigit(int baud)
        {
            return (byte)Rates.Single(r => r.Baud == baud).Digit[0];
        }
    }
}
