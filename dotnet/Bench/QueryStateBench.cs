// QueryState() through Kavro.Net against the C call on the same simulated unit, in one
// run: each round makes the same number of state queries three ways, in turn, so that the
// machine's noise falls on all of them:
//   C          a loop of Kavro_QueryState in C (libkavro_net_bench.so), one P/Invoke a round
//   P/Invoke   Native.Kavro_QueryState called from C# directly, buffers allocated once
//   wrapper    CardUnit.QueryState(), as an application calls it
//
//   mono KavroBench.exe SIM [ROUNDS] [CALLS_PER_ROUND]
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Runtime.InteropServices;
using Kavro;

internal static class QueryStateBench
{
    [DllImport("kavro_net_bench", CallingConvention = CallingConvention.Cdecl)]
    private static extern int kavro_bench_query_state(KavroPort port, byte address, int count);

    private static int Main(string[] args)
    {
        if (args.Length < 1)
        {
            Console.Error.WriteLine("usage: KavroBench.exe SIM [ROUNDS] [CALLS_PER_ROUND]");
            return 64;
        }
        int rounds = args.Length > 1 ? int.Parse(args[1]) : 200;
        int calls = args.Length > 2 ? int.Parse(args[2]) : 20;

        var sim = Process.Start(new ProcessStartInfo(args[0], "-q -e")
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
        });
        try
        {
            string path = sim.StandardOutput.ReadLine();
            using (CardUnit unit = CardUnit.Open(path))
            {
                var state = new byte[Native.StateSize];
                var trace = new byte[Native.TraceSize];
                var series = new[]
                {
                    new Series("C", () => Expect(calls, kavro_bench_query_state(unit.Port, 0, calls))),
                    new Series("P/Invoke", () =>
                    {
                        for (int i = 0; i < calls; i++) Expect(0, Native.Kavro_QueryState(unit.Port, 0, state, trace));
                    }),
                    new Series("wrapper", () =>
                    {
                        for (int i = 0; i < calls; i++) unit.QueryState();
                    }),
                };
                for (int warm = 0; warm < 20; warm++)
                    foreach (Series s in series) s.Run();
                foreach (Series s in series) s.Times.Clear();

                for (int r = 0; r < rounds; r++)
                    for (int k = 0; k < series.Length; k++) series[(r + k) % series.Length].Run();

                Console.WriteLine("state query against kavro-sim on a pseudo-terminal, {0} rounds of {1} calls each way",
                    rounds, calls);
                Console.WriteLine("{0,-10} {1,12} {2,12} {3,12}", "", "median us", "min us", "max us");
                foreach (Series s in series)
                {
                    List<double> t = s.PerCall(calls);
                    Console.WriteLine("{0,-10} {1,12:F1} {2,12:F1} {3,12:F1}", s.Name, Median(t), t.Min(), t.Max());
                }
                List<double> c = series[0].PerCall(calls), w = series[2].PerCall(calls), p = series[1].PerCall(calls);
                List<double> ratios = w.Zip(c, (a, b) => a / b).ToList();
                Console.WriteLine("wrapper / C: {0:F3} (median of the medians' ratio; per round {1:F3} to {2:F3}, median {3:F3})",
                    Median(w) / Median(c), ratios.Min(), ratios.Max(), Median(ratios));
                Console.WriteLine("P/Invoke / C: {0:F3}", Median(p) / Median(c));
            }
        }
        finally
        {
            sim.Kill();
            sim.WaitForExit();
        }
        return 0;
    }

    private static void Expect(int expected, int actual)
    {
        if (expected != actual) throw new InvalidOperationException("unexpected result " + actual);
    }

    private static double Median(List<double> values)
    {
        List<double> sorted = values.OrderBy(v => v).ToList();
        int n = sorted.Count;
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }

    private sealed class Series
    {
        public readonly string Name;
        public readonly List<double> Times = new List<double>();
        private readonly Action body;

        public Series(string name, Action body)
        {
            Name = name;
            this.body = body;
        }

        public void Run()
        {
            long start = Stopwatch.GetTimestamp();
            body();
            Times.Add((Stopwatch.GetTimestamp() - start) * 1e6 / Stopwatch.Frequency);
        }

        public List<double> PerCall(int calls)
        {
            return Times.Select(t => t / calls).ToList();
        }
    }
}
