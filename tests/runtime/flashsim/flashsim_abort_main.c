/* Breaks the NOR rule on a device in its default mode: the run must stop
 * with a message naming the block and the offset (checked by
 * expect_violation.cmake). */
#include "flashsim.h"

#include <stdio.h>

int main(void)
{
    flashsim_t sim;
    flashsim_config_t cfg = {FLASHSIM_NOR, 256, 4, 0, 1, false, false};
    if (flashsim_init(&sim, &cfg) != FLASHSIM_OK)
    {
        return 2;
    }
    uint8_t v = 0x00;
    (void)flashsim_write(3, 77, &v, 1, &sim);
    v = 0x01;
    (void)flashsim_write(3, 77, &v, 1, &sim);
    printf("the violation did not stop the run\n");
    flashsim_destroy(&sim);
    return 0;
}
