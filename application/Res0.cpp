// Res0.cpp - the resource RES0, its task and the program QUORVALIN.
#include "application/quorvalin.h"

extern "C" {

PLC_API QUORVALIN RES0__INSTANCE0;
PLC_API PLC_BOOL TASK0 = 0;

PLC_API void QUORVALIN_init__(QUORVALIN *, PLC_BOOL) {}
PLC_API void QUORVALIN_body__(QUORVALIN *) {}

PLC_API void RES0_init__(void)
{
    TASK0 = 0;
    QUORVALIN_init__(&RES0__INSTANCE0, 0);
}

PLC_API void RES0_run__(uint32_t)
{
    TASK0 = 1;
    QUORVALIN_body__(&RES0__INSTANCE0);
}

} // extern "C"
