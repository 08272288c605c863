// The README's walk-through from C#, through examples/Kqlib.cs as a host
// copies it: a box opened, a time-stamp frame and an event frame handed to
// it byte by byte, the start notice and the event polled, then "nothing
// pending", the time stamp, the arithmetic's wrap, and what the
// Marshal sees of the record. Exits 1 naming each check that failed.
using System;
using System.Runtime.InteropServices;
using Kq;

static class WalkThrough
{
    static int failures;

    static void Expect<T>(string what, T got, T want)
    {
        if (!got.Equals(want)) {
            Console.WriteLine("FAIL {0}: got 0x{1:X}, want 0x{2:X}", what, got, want);
            ++failures;
        }
    }

    // Hands a frame to a box; every byte but the last returns 0.
    static ushort Send(uint box, byte start, uint value)
    {
        Expect("RX_data of a start byte", Kqlib.RX_data(box, start), (ushort)0);
        for (int i = 0; i < 3; ++i)
            Expect("RX_data inside a frame", Kqlib.RX_data(box, (value >> (8 * i)) & 0xFF), (ushort)0);
        return Kqlib.RX_data(box, value >> 24);
    }

    static void ExpectEvent(string what, ushort result, uint code, uint data)
    {
        KQEvent record;
        Expect(what + ": Get_Event", Kqlib.Get_Event(out record), result);
        Expect(what + ": Code", record.Code, code);
        Expect(what + ": Data", record.Data, data);
    }

    static int Main()
    {
        Expect("the record's size", Marshal.SizeOf(typeof(KQEvent)), 8);
        Expect("InitBoxes", Kqlib.InitBoxes(), (ushort)0x100);
        Expect("OpenBox(2)", Kqlib.OpenBox(2, 0), 0u);
        Expect("Get_TStamp(2) after OpenBox", Kqlib.Get_TStamp(2), 1000u);
        Expect("a time-stamp frame's last byte", Send(2, 0xFF, 0x12345678), (ushort)0);
        Expect("Get_TStamp(2) after the frame", Kqlib.Get_TStamp(2), 0x12345678u);
        Expect("an event frame's last byte", Send(2, 0xEA, 0x04030201), Kqlib.RxEvent);
        ExpectEvent("the start notice", Kqlib.EventOk, 0x408, 0x12345678);
        ExpectEvent("the event", Kqlib.EventOk, 0x20A, 0x04030201);
        ExpectEvent("nothing pending", Kqlib.NoEvent, 0, 0);
        Expect("the event's box, kind, line", Kqlib.EventBox(0x20A) * 100 + Kqlib.EventKind(0x20A) * 10 +
            Kqlib.EventLine(0x20A), 222u);
        Expect("KQLongAdd wraps", Kqlib.KQLongAdd(int.MaxValue, 1), int.MinValue);
        Expect("KQLongSub wraps", Kqlib.KQLongSub(int.MinValue, 1), int.MaxValue);
        Expect("KQLongSub below zero", Kqlib.KQLongSub(0, 1), -1);
        Expect("Get_TXDat", Kqlib.Get_TXDat(0xFFFFFFFF), 0u);
        Expect("Timeout_Check", Kqlib.Timeout_Check(), 0u);
        Expect("Get_TStamp of box 5, no box", Kqlib.Get_TStamp(5), 0u);
        Expect("RX_data to box 5, no box", Kqlib.RX_data(5, 0xFF), (ushort)0);
        if (failures > 0)
            return 1;
        Console.WriteLine("csharp: the walk-through passed");
        return 0;
    }
}
