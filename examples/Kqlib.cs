// kqlib's nine functions and its event record for C# (P/Invoke), on 32- and
// 64-bit Windows (kqlib.dll) and on Linux (libkqlib.so): the same file on
// all three. Copy it into a project; the program finds kqlib.dll beside
// itself (Windows) or libkqlib.so through the loader (Linux:
// LD_LIBRARY_PATH, or installed). docs/hosts.md says which names each
// platform resolves.
using System.Runtime.InteropServices;

namespace Kq
{
    // The record Get_Event fills: code at offset 0, value at 4, 8 bytes.
    [StructLayout(LayoutKind.Sequential)]
    public struct KQEvent
    {
        public uint Code;
        public uint Data;
    }

    public static class Kqlib
    {
        // "kqlib": kqlib.dll on Windows, libkqlib.so on Linux.
        const string Library = "kqlib";
        // The 32-bit DLL is stdcall throughout; on 64 bits there is one
        // convention and this is ignored.
        const CallingConvention Convention = CallingConvention.StdCall;

        public const ushort EventOk = 0;        // Get_Event wrote an event
        public const ushort NoEvent = 0x8004;   // Get_Event: nothing pending, record zeroed
        public const ushort RxEvent = 2;        // RX_data: the byte completed an event frame

        // The results of Get_Event, InitBoxes and RX_data are 16 bits wide:
        // declared ushort, so that "nothing pending" reads 0x8004 and not
        // whatever the upper half of the register holds.
        [DllImport(Library, CallingConvention = Convention)]
        public static extern ushort Get_Event(out KQEvent record);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern uint Get_TStamp(uint box);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern uint Get_TXDat(uint ignored);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern ushort InitBoxes();

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int KQLongAdd(int a, int b);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int KQLongSub(int a, int b);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern uint OpenBox(uint box, uint ignored);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern ushort RX_data(uint box, uint data);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern uint Timeout_Check();

        // An event code's parts, as kq_event_box, _kind and _line in kqlib.h.
        public static uint EventBox(uint code) { return (code >> 2) & 3; }
        public static uint EventKind(uint code) { return (code >> 8) & 7; }
        public static uint EventLine(uint code) { return code & 3; }
    }
}
