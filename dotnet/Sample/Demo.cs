// A guided session with a card unit through Kavro.Net: reset, state, enable, a card
// cycle, address query. Every step prints its data and the bytes that went over the line.
//
//   KavroDemo PORT [ADDRESS]     e.g. KavroDemo COM3, KavroDemo /dev/ttyUSB0
using System;
using System.Collections.Generic;
using System.Linq;
using Kavro;

internal static class Demo
{
    private static int Main(string[] args)
    {
        if (args.Length < 1 || args.Length > 2)
        {
            Console.Error.WriteLine("usage: KavroDemo PORT [ADDRESS]");
            return 64;
        }
        byte address = args.Length == 2 ? byte.Parse(args[1]) : (byte)0;
        Console.WriteLine("library version: " + CardUnit.LibraryVersion);
        Console.WriteLine();

        CardUnit unit;
        try
        {
            unit = CardUnit.Open(args[0], CardUnit.DefaultBaud, address);
        }
        catch (PortException e)
        {
            Console.Error.WriteLine(e.Message);
            return 2;
        }

        int failures = 0;
        using (unit)
        {
            var steps = new List<KeyValuePair<string, Func<string>>>
            {
                Step("reset the unit and read its 16 bytes of identification",
                    () => Bytes(unit.Reset(), true)),
                Step("query its six state bytes", () => Bytes(unit.QueryState(), false)),
                Step("enable it", () =>
                {
                    unit.Enable((byte)'1');
                    return null;
                }),
                Step("take the card at the front in", () =>
                {
                    unit.CaptureBack();
                    return null;
                }),
                Step("give it back to the front", () =>
                {
                    unit.EjectFront();
                    return null;
                }),
                Step("capture it into the bin", () =>
                {
                    unit.CaptureOut();
                    return null;
                }),
                // The ...Async variants keep a user interface responsive while the unit works.
                Step("query the state again, off this thread",
                    () => Bytes(unit.QueryStateAsync().GetAwaiter().GetResult(), false)),
                Step("ask for the unit's address (sent to the broadcast field 99)",
                    () => "address: " + unit.GetAddress()),
            };
            int n = 0;
            foreach (KeyValuePair<string, Func<string>> step in steps)
            {
                Console.WriteLine(++n + ". " + step.Key);
                try
                {
                    string shown = step.Value();
                    Console.WriteLine("  ok" + (shown == null ? "" : ": " + shown));
                }
                catch (KavroException e)
                {
                    Console.WriteLine("  " + e.Message);
                    failures++;
                }
                foreach (string line in unit.LastTrace) Console.WriteLine("  " + line.TrimEnd());
                Console.WriteLine();
            }
        }
        return failures == 0 ? 0 : 1;
    }

    private static KeyValuePair<string, Func<string>> Step(string what, Func<string> run)
    {
        return new KeyValuePair<string, Func<string>>(what, run);
    }

    private static string Bytes(byte[] data, bool asText)
    {
        string hex = string.Join(" ", data.Select(b => b.ToString("X2")));
        if (!asText) return hex;
        return hex + " \"" + new string(data.Select(b => b >= 0x20 && b < 0x7F ? (char)b : '.').ToArray()) + "\"";
    }
}
