/* The host linked against the library: on Windows through an import
 * library made from the documented table (by name, or by ordinal only);
 * elsewhere against libkqlib.so. */
#include "host.h"

#if defined(_WIN32)
#  define IMPORTED __declspec(dllimport)
#else
#  define IMPORTED
#endif
#if defined(_WIN32) && defined(__i386__)
#  define STDCALL __stdcall
#else
#  define STDCALL
#endif

IMPORTED uint16_t STDCALL Get_Event(void *record);
IMPORTED uint32_t STDCALL Get_TStamp(uint32_t box);
IMPORTED uint32_t STDCALL Get_TXDat(uint32_t ignored);
IMPORTED uint16_t STDCALL InitBoxes(void);
IMPORTED int32_t STDCALL KQLongAdd(int32_t a, int32_t b);
IMPORTED int32_t STDCALL KQLongSub(int32_t a, int32_t b);
IMPORTED uint32_t STDCALL OpenBox(uint32_t box, uint32_t ignored);
IMPORTED uint16_t STDCALL RX_data(uint32_t box, uint32_t byte);
IMPORTED uint32_t STDCALL Timeout_Check(void);

int resolve_exports(void)
{
    export_address[GET_EVENT] = (void *)Get_Event;
    export_address[GET_TSTAMP] = (void *)Get_TStamp;
    export_address[GET_TXDAT] = (void *)Get_TXDat;
    export_address[INIT_BOXES] = (void *)InitBoxes;
    export_address[KQ_LONG_ADD] = (void *)KQLongAdd;
    export_address[KQ_LONG_SUB] = (void *)KQLongSub;
    export_address[OPEN_BOX] = (void *)OpenBox;
    export_address[RX_DATA] = (void *)RX_data;
    export_address[TIMEOUT_CHECK] = (void *)Timeout_Check;
    return 1;
}
