// SPDX-License-Identifier: Apache-2.0
/* consumer.c - a program that uses the installed module like any library. */
#include <plc_module.h>
#include <stdio.h>

int main(void)
{
    uint32_t word = 7;
    if (AtomicCompareExchange(&word, 7, 8) != 7 || word != 8)
        return 1;
    printf("base period %llu ns\n", (unsigned long long)common_ticktime__);
    return 0;
}
